// Reading the definition of a secondary index from its .X header (see
// SecondaryIndexDefinition.h).
#include "paradox/index/SecondaryIndexDefinition.h"

#include <string>
#include <vector>

#include "paradox/format/Format.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/IndexFileBytes.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

namespace paradox {

using namespace indexfile;

namespace {

std::string hexByte(std::uint8_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[v >> 4], kDigits[v & 0x0F]};
}

// A NUL-terminated string at `off`, ending before `end`; advances `off`.
std::string cString(const std::vector<std::uint8_t>& h, std::size_t& off, std::size_t end,
                    const std::string& path, const char* what) {
  const std::size_t start = off;
  while (off < end && h[off] != 0) ++off;
  if (off >= end) damaged(path, std::string("the header ends inside the ") + what);
  std::string s(reinterpret_cast<const char*>(h.data() + start), off - start);
  ++off;
  return s;
}

// The flags byte (xheader::kFlags) of an .X file: independent bits, as the real
// files show (0x01 and 0x21 case-insensitive indexes whose values are stored
// upper-cased, 0x11 a descending one whose values are too; 0x01 in format-4
// and format-5 files as well).
constexpr std::uint8_t kIndexCaseInsensitive = 0x01;
constexpr std::uint8_t kIndexDescending = 0x10;
constexpr std::uint8_t kIndexUnique = 0x20;

}  // namespace

std::uint8_t indexFlagsByte(const SecondaryIndexDef& d) {
  bool descending = false;
  for (std::size_t i = 0; i < d.fieldNumbers.size(); ++i) descending |= d.fieldDescending(i);
  return static_cast<std::uint8_t>((d.caseInsensitive ? kIndexCaseInsensitive : 0) |
                                   (descending ? kIndexDescending : 0) |
                                   (d.unique ? kIndexUnique : 0));
}

SecondaryIndexDef readSecondaryIndexDef(const ReadableFile& xFile, int tableKeyFields) {
  const std::string& path = xFile.path();
  const std::uint64_t size = xFile.size();
  if (size < kFixedPartV4) damaged(path, "the file is too short for a secondary index header");
  std::uint8_t fixed[kFixedPartV4];
  xFile.readAt(0, fixed, sizeof fixed);
  const std::uint16_t headerSize = le16(fixed + headerfield::kHeaderSize);
  if (headerSize < kFixedPartV4 || headerSize > size)
    damaged(path, "invalid header size " + std::to_string(headerSize));
  std::vector<std::uint8_t> h(headerSize);
  xFile.readAt(0, h.data(), h.size());
  const std::uint8_t type = h[headerfield::kFileType];
  SecondaryIndexDef d;
  const auto fileType = static_cast<FileType>(type);
  if (fileType != FileType::SecondaryXnn && fileType != FileType::SecondaryXnnInc &&
      fileType != FileType::SecondaryXGn && fileType != FileType::SecondaryXGnInc)
    damaged(path, "file type " + std::to_string(type) + " is not a secondary index .X file");
  d.composite = fileType == FileType::SecondaryXGn || fileType == FileType::SecondaryXGnInc;
  d.maintained = fileType == FileType::SecondaryXnnInc || fileType == FileType::SecondaryXGnInc;
  d.locator = fileType == FileType::SecondaryXnn;
  const std::uint8_t versionId = h[headerfield::kVersion];
  if (versionId < kVersionFormat4)
    fail(path, "secondary indexes of format 3 tables are not supported", ErrorKind::Unsupported);
  const std::uint16_t nf = le16(&h[headerfield::kNumFields]);
  const std::uint16_t keyed = le16(&h[headerfield::kKeyFields]);
  if (nf < 2 || nf > kMaxIndexFields || keyed + 1u != nf)
    damaged(path, "invalid field counts (" + std::to_string(nf) + " fields, " +
                      std::to_string(keyed) + " key fields)");
  std::size_t off = kFixedPartV4;
  if (off + 2u * nf > h.size()) damaged(path, "the header ends inside the field descriptors");
  std::vector<IndexField> fields;
  for (std::size_t i = 0; i < nf; ++i, off += 2) {
    if (!validKeyField(h[off], h[off + 1]))
      damaged(path, "field " + std::to_string(i + 1) + " has an invalid type or size");
    fields.push_back({static_cast<FieldType>(h[off]), h[off + 1]});
  }
  if (fields.back().type != FieldType::Short)
    damaged(path, "the last field is not the block number");
  off += 4 + 4u * nf + tableNameField(versionId);  // pointers and the stored table name
  if (off > h.size()) damaged(path, "the header ends inside the table name");
  for (std::size_t i = 0; i < nf; ++i) cString(h, off, h.size(), path, "field names");
  if (off + 2u * nf > h.size()) damaged(path, "the header ends inside the field numbers");
  std::vector<int> numbers;
  for (std::size_t i = 0; i < nf; ++i, off += 2) numbers.push_back(le16(&h[off]));
  cString(h, off, h.size(), path, "sort order name");
  if (d.composite) d.name = cString(h, off, h.size(), path, "index name");

  // The numbers list the table's fields for the indexed fields; the primary
  // key fields and the block number that follow carry their own positions in
  // this file (1-based). The indexed fields end where that run starts.
  std::size_t indexed = nf - 1;
  if (tableKeyFields >= 0 && static_cast<std::size_t>(tableKeyFields) + 1 < nf) {
    indexed = nf - 1 - static_cast<std::size_t>(tableKeyFields);
    for (std::size_t i = indexed; i + 1 < nf; ++i)
      if (numbers[i] != static_cast<int>(i + 1))
        damaged(path, "the primary key fields do not follow the indexed fields");
  } else {
    while (indexed > 1 && numbers[indexed - 1] == static_cast<int>(indexed)) --indexed;
  }
  if (!d.composite) indexed = 1;
  bool anyMarked = false;
  for (std::size_t i = 0; i < indexed; ++i) {
    const int number = numbers[i] & ~kDescendingField;
    if (number < 1) damaged(path, "invalid field number " + std::to_string(numbers[i]));
    d.fieldNumbers.push_back(number);
    d.descendingFields.push_back((numbers[i] & kDescendingField) != 0);
    anyMarked |= d.descendingFields.back();
  }
  // Without marked fields, the index's flag (below) says it for all.
  if (!anyMarked) d.descendingFields.clear();
  // The flags hold in every format: the format-4 and format-5 files of
  // case-insensitive indexes carry 0x01 too and store their values
  // upper-cased. A flag this engine does not know would be lost, or the
  // index built in an order its engine does not search by: such an index is
  // refused.
  const std::uint8_t flags = h[xheader::kFlags];
  if ((flags & ~(kIndexCaseInsensitive | kIndexDescending | kIndexUnique)) != 0)
    fail(path, "unknown index flags 0x" + hexByte(flags) + " at offset 0x55",
         ErrorKind::Unsupported);
  d.caseInsensitive = (flags & kIndexCaseInsensitive) != 0;
  d.descending = (flags & kIndexDescending) != 0;
  d.unique = (flags & kIndexUnique) != 0;
  return d;
}

std::string secondaryIndexExtension(const SecondaryIndexDef& def, int slot, bool yFile) {
  if (def.composite) return compositeIndexExtension(slot, yFile);
  return singleFieldIndexExtension(def.fieldNumbers.empty() ? 0 : def.fieldNumbers.front(), yFile);
}

}  // namespace paradox
