// Widening a CHAR field and removing a table's files, for the version change.
#include "upgrade/TableChanges.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <vector>

#include "paradox/FileSystem.h"

namespace kalvon::upgrade {
namespace {

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool allHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

// Whether an upper-cased extension is one of a Paradox table's files.
bool isTableFamilyExtension(std::string_view ext) {
  if (ext == "DB" || ext == "PX" || ext == "MB" || ext == "VAL" || ext == "TV" || ext == "FAM") {
    return true;
  }
  if (ext.size() >= 3 && (ext[0] == 'X' || ext[0] == 'Y') && ext[1] == 'G') {
    return allDigits(ext.substr(2));  // XG0, YG0, XG12, ...
  }
  return ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y') && allHex(ext.substr(1));
}

}  // namespace

std::string WideningStatement(const std::string& table, const std::string& field, int newSize) {
  return "ALTER TABLE " + table + " ALTER COLUMN " + field + " CHAR(" + std::to_string(newSize) +
         ");";
}

void WidenCharField(db::DatabaseSession& s, const std::string& table, const std::string& field,
                    int newSize) {
  s.Tbl.SetActive(false);
  s.Tbl.SetTableName(table + ".DB");
  s.Tbl.WidenField(field, newSize);
}

void RemoveTableFiles(db::DatabaseSession& s, const std::string& dir, const std::string& table) {
  paradox::FileSystem& fs = s.Db1.Fs();
  const std::string stem = upperAscii(table) + ".";
  std::vector<std::string> doomed;
  for (const auto& e : fs.list(dir)) {
    if (e.isDirectory) continue;
    const std::string name = upperAscii(e.name);
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    if (isTableFamilyExtension(std::string_view(name).substr(stem.size()))) {
      doomed.push_back(dir + "/" + e.name);
    }
  }
  // The .DB goes last: a table interrupted half way keeps its data file and
  // loses only files the engine can do without.
  std::stable_partition(doomed.begin(), doomed.end(), [&](const std::string& path) {
    return upperAscii(path.substr(path.size() - 3)) != ".DB";
  });
  for (const auto& path : doomed) fs.remove(path);
  if (!doomed.empty()) fs.syncDir(dir);
}

}  // namespace kalvon::upgrade
