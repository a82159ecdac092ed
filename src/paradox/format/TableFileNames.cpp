// The names of a table's files (see TableFileNames.h).
#include "paradox/format/TableFileNames.h"

#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"

namespace paradox {

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  c = asciiUpper(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int secondaryIndexNumber(std::string_view ext) {
  if (ext.empty()) return -1;
  const char kind = asciiUpper(ext[0]);
  if (kind != 'X' && kind != 'Y') return -1;
  if (ext.size() == 3 && asciiUpper(ext[1]) == 'G') return hexValue(ext[2]);
  if (ext.size() != 3) return -1;
  const int high = hexValue(ext[1]), low = hexValue(ext[2]);
  if (high < 0 || low < 0) return -1;
  const int field = high * 16 + low;
  return field >= 1 ? field : -1;  // fields are numbered from 1
}

bool isSecondaryIndexExtension(std::string_view ext) {
  return secondaryIndexNumber(ext) >= 0;
}

bool isTableFileExtension(std::string_view ext) {
  static const char* const kFixed[] = {"DB", "PX", "MB", "VAL", "TV", "FAM"};
  for (const char* e : kFixed)
    if (equalsIgnoreCase(ext, e)) return true;
  return isSecondaryIndexExtension(ext);
}

std::string compositeIndexExtension(int slot, bool yFile) {
  if (slot < 0 || slot > 15)
    throw EDBEngineError("Too many secondary indexes (slot " + std::to_string(slot) + ")",
                         ErrorKind::Other);
  return std::string(yFile ? "YG" : "XG") + kHexDigits[slot];
}

std::string singleFieldIndexExtension(int fieldNumber, bool yFile) {
  if (fieldNumber < 1 || fieldNumber > 255)
    throw EDBEngineError("Invalid field number for a secondary index", ErrorKind::Other);
  return std::string(1, yFile ? 'Y' : 'X') + kHexDigits[fieldNumber / 16] +
         kHexDigits[fieldNumber % 16];
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name != ".";
}

bool isTableFamilyFile(std::string_view name, std::string_view tableBase) {
  if (!isPlainFileName(tableBase) || !isPlainFileName(name) ||
      name.size() <= tableBase.size() + 1 || name[tableBase.size()] != '.')
    return false;
  return equalsIgnoreCase(name.substr(0, tableBase.size()), tableBase) &&
         isTableFileExtension(name.substr(tableBase.size() + 1));
}

}  // namespace paradox
