// Parsing and writing the header of Paradox data files.
//
// Layout (offsets in hex): the fixed part 00..57, for format 4 and later the
// part 58..77, then the field descriptors (type, size byte pairs), one
// pointer for the table name and one per field name (run-time values of the
// original engine, kept as found), the table name (79 bytes, 261 from format
// 7), the NUL-terminated field names, the field numbers (16 bits each) and the
// NUL-terminated sort order name.
#include "paradox/format/Header.h"

#include <algorithm>
#include <cstring>

#include "paradox/platform/Ascii.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

namespace paradox {

namespace hf = headerfield;

namespace {

constexpr std::size_t kMaxHeaderSize = 0x8000;
constexpr std::size_t kMaxFields = 255;

bool isDataLike(std::uint8_t fileType) {
  switch (fileType) {
    case 0:
    case 2:
    case 3:
    case 5:
    case 6:
    case 8:
      return true;
    default:
      return false;
  }
}

int fixedLength(FieldType t) {
  switch (t) {
    case FieldType::Date:
    case FieldType::Long:
    case FieldType::Time:
    case FieldType::AutoInc:
      return 4;
    case FieldType::Short:
      return 2;
    case FieldType::Currency:
    case FieldType::Number:
    case FieldType::Timestamp:
      return 8;
    case FieldType::Logical:
      return 1;
    case FieldType::BCD:
      return 17;
    default:
      return 0;  // variable
  }
}

// Checks a descriptor's size byte against its type.
bool sizeFits(FieldType t, std::uint8_t size) {
  if (t == FieldType::Alpha || t == FieldType::Bytes) return size >= 1;
  if (isBlob(t)) return size >= 10 && size <= 250;
  if (t == FieldType::BCD) return size <= 32;
  return size == fixedLength(t);
}

}  // namespace

int declaredSize(const FieldDesc& f) {
  if (f.type == FieldType::Alpha || f.type == FieldType::Bytes || f.type == FieldType::BCD)
    return f.descSize;
  if (isBlob(f.type)) return f.descSize - 10;
  return 0;
}

std::uint8_t descriptorSize(FieldType type, int size) {
  auto bad = [&](const char* range) {
    throw EDBEngineError("Field size " + std::to_string(size) + " is out of range for " +
                             std::string(typeName(type)) + " (" + range + ")",
                         ErrorKind::Other);
  };
  if (type == FieldType::Alpha || type == FieldType::Bytes) {
    if (size < 1 || size > 255) bad("1 to 255");
    return static_cast<std::uint8_t>(size);
  }
  if (isBlob(type)) {
    if (size < 0 || size > 240) bad("0 to 240");
    if (type == FieldType::Memo && size < 1) bad("1 to 240");
    return static_cast<std::uint8_t>(size + 10);
  }
  if (type == FieldType::BCD) {
    if (size < 0 || size > 32) bad("0 to 32");
    return static_cast<std::uint8_t>(size);
  }
  return static_cast<std::uint8_t>(fixedLength(type));
}

FormatVersion TableHeader::version() const {
  if (versionId < kVersionFormat35) return FormatVersion::V3;
  if (versionId < kVersionFormat4) return FormatVersion::V35;
  if (versionId < kVersionFormat5) return FormatVersion::V4;
  if (versionId < kVersionFormat7) return FormatVersion::V5;
  return FormatVersion::V7;
}

std::uint16_t TableHeader::sequence() const {
  return raw.size() >= hf::kSequence + 2 ? le16(raw.data() + hf::kSequence) : 0;
}
std::uint8_t TableHeader::changeCount1() const {
  return raw.size() > hf::kChangeCount1 ? raw[hf::kChangeCount1] : 0;
}
std::uint8_t TableHeader::changeCount2() const {
  return raw.size() > hf::kChangeCount2 ? raw[hf::kChangeCount2] : 0;
}

DataBlockHead readDataBlockHead(const std::uint8_t* block) {
  return {le16(block), le16(block + 2), static_cast<std::int16_t>(le16(block + 4))};
}

void writeDataBlockHead(std::uint8_t* block, std::uint16_t next, std::uint16_t previous,
                        std::size_t count, std::size_t recordSize) {
  putLe16(block, next);
  putLe16(block + 2, previous);
  putLe16(block + 4,
          static_cast<std::uint16_t>((static_cast<int>(count) - 1) * static_cast<int>(recordSize)));
}

std::size_t recordsPerBlock(std::size_t blockSize, std::size_t recordSize) {
  if (recordSize == 0 || blockSize <= kDataBlockHeadSize) return 0;
  return (blockSize - kDataBlockHeadSize) / recordSize;
}

int TableHeader::fieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (equalsIgnoreCase(fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

std::vector<std::size_t> TableHeader::fieldOffsets() const {
  std::vector<std::size_t> out;
  out.reserve(fields.size());
  std::size_t at = 0;
  for (const auto& f : fields) {
    out.push_back(at);
    at += static_cast<std::size_t>(f.length());
  }
  return out;
}

void TableHeader::computeRecordSize() {
  std::size_t total = 0;
  for (const auto& f : fields) total += static_cast<std::size_t>(f.length());
  if (total == 0 || total > 0xFFFF)
    throw EDBEngineError(path + ": record size out of range", ErrorKind::Other);
  recordSize = static_cast<std::uint16_t>(total);
}

bool fieldSizeFits(FieldType type, std::uint8_t size) {
  return sizeFits(type, size);
}

namespace {

TableHeader parseHeaderImpl(const ReadableFile& file, std::vector<std::size_t>* badFields) {
  TableHeader h;
  h.path = file.path();
  const std::uint64_t fileSize = file.size();
  if (fileSize < kFixedPartV3) throwDamaged(h.path, "the file is too short to hold a table header");

  std::uint8_t fixed[kFixedPartV4] = {};
  file.readAt(0, fixed, std::min<std::uint64_t>(fileSize, kFixedPartV4));

  h.recordSize = le16(fixed + hf::kRecordSize);
  h.headerSize = le16(fixed + hf::kHeaderSize);
  const std::uint8_t fileType = fixed[hf::kFileType];
  h.maxTableSize = fixed[hf::kBlockSizeKiB];
  h.numRecords = le32(fixed + hf::kNumRecords);
  h.nextBlock = le16(fixed + hf::kNextBlock);
  h.fileBlocks = le16(fixed + hf::kFileBlocks);
  h.firstBlock = le16(fixed + hf::kFirstBlock);
  h.lastBlock = le16(fixed + hf::kLastBlock);
  h.indexFieldNumber = fixed[hf::kIndexFieldNumber];
  const std::uint16_t numFields = le16(fixed + hf::kNumFields);
  h.keyFields = le16(fixed + hf::kKeyFields);
  const std::uint32_t encryption1 = le32(fixed + hf::kEncryption1);
  h.sortOrder = fixed[hf::kSortOrder];
  h.versionId = fixed[hf::kVersion];
  h.autoInc = le32(fixed + hf::kAutoInc);

  if (!isDataLike(fileType))
    throwDamaged(h.path, "not a Paradox data file (file type " + std::to_string(fileType) + ")");
  h.fileType = static_cast<FileType>(fileType);
  if (h.versionId < kVersionFormat3 || h.versionId > kVersionFormat7)
    throwDamaged(h.path, "unknown table format version byte " + std::to_string(h.versionId));
  const std::size_t fixedPart = h.hasV4Section() ? kFixedPartV4 : kFixedPartV3;
  if (h.headerSize < fixedPart || h.headerSize > kMaxHeaderSize || h.headerSize > fileSize)
    throwDamaged(h.path, "header size " + std::to_string(h.headerSize) + " is out of range");
  if (h.maxTableSize < 1 || h.maxTableSize > 32)
    throwDamaged(h.path, "block size code " + std::to_string(h.maxTableSize) + " is out of range");
  if (numFields < 1 || numFields > kMaxFields)
    throwDamaged(h.path, "field count " + std::to_string(numFields) + " is out of range");
  if (h.keyFields > numFields)
    throwDamaged(h.path,
                 "key field count " + std::to_string(h.keyFields) + " exceeds the field count");
  if (h.recordSize < 1 || h.recordSize + kDataBlockHeadSize > h.blockSize())
    throwDamaged(h.path, "record size " + std::to_string(h.recordSize) + " does not fit a block");

  std::uint32_t encryption = h.hasV4Section() ? le32(fixed + hf::kEncryption2) : encryption1;
  if (h.hasV4Section() && encryption1 != 0xFF00FF00u && encryption1 != 0) encryption = encryption1;
  if (encryption != 0)
    throw EDBEngineError(h.path + ": the table is encrypted (password protected); not supported",
                         ErrorKind::Unsupported);

  if (h.hasV4Section()) {
    h.codePage = le16(fixed + hf::kCodePage);
  } else {
    h.codePage = 437;  // format 3 tables name no code page; DOS US was the default
  }

  h.raw.resize(h.headerSize);
  file.readAt(0, h.raw.data(), h.headerSize);
  const std::uint8_t* p = h.raw.data();
  const std::size_t end = h.headerSize;
  std::size_t at = fixedPart;

  auto need = [&](std::size_t n, const char* what) {
    if (at + n > end) throwDamaged(h.path, std::string("the header is truncated in the ") + what);
  };

  need(std::size_t{numFields} * 2, "field descriptors");
  h.fields.resize(numFields);
  std::size_t total = 0;
  for (std::size_t i = 0; i < numFields; ++i) {
    const std::uint8_t type = p[at + 2 * i];
    const std::uint8_t size = p[at + 2 * i + 1];
    if (badFields && (!isKnownFieldType(type) || !sizeFits(static_cast<FieldType>(type), size))) {
      // Left for the caller to describe; it counts for nothing here.
      badFields->push_back(i);
      h.fields[i].type = FieldType::Alpha;
      h.fields[i].descSize = 0;
      continue;
    }
    if (!isKnownFieldType(type))
      throwDamaged(h.path, "field " + std::to_string(i + 1) + " has unknown type code " +
                               std::to_string(type));
    h.fields[i].type = static_cast<FieldType>(type);
    h.fields[i].descSize = size;
    if (!sizeFits(h.fields[i].type, size))
      throwDamaged(h.path, "field " + std::to_string(i + 1) + " has an impossible size " +
                               std::to_string(size));
    total += static_cast<std::size_t>(h.fields[i].length());
  }
  at += std::size_t{numFields} * 2;
  if (total != h.recordSize && !(badFields && !badFields->empty()))
    throwDamaged(h.path, "the field sizes add up to " + std::to_string(total) +
                             " bytes but the record size is " + std::to_string(h.recordSize));

  // Run-time pointers: one for the table name, one per field name.
  need(4 + std::size_t{numFields} * 4, "name pointers");
  at += 4 + std::size_t{numFields} * 4;

  const std::size_t nameLen = tableNameField(h.versionId);
  need(nameLen, "table name");
  {
    const char* s = reinterpret_cast<const char*>(p + at);
    h.tableName.assign(s, strnlen(s, nameLen));
  }
  at += nameLen;

  auto readString = [&](const char* what) {
    const char* s = reinterpret_cast<const char*>(p + at);
    const std::size_t room = end - at;
    const std::size_t n = strnlen(s, room);
    if (n == room) throwDamaged(h.path, std::string("the header is truncated in the ") + what);
    at += n + 1;
    return std::string(s, n);
  };
  for (std::size_t i = 0; i < numFields; ++i) {
    if (at >= end) throwDamaged(h.path, "the header is truncated in the field names");
    h.fields[i].name = readString("field names");
    if (h.fields[i].name.empty())
      throwDamaged(h.path, "field " + std::to_string(i + 1) + " has an empty name");
  }

  // Field numbers and the sort order name follow; older files may stop short.
  if (at + std::size_t{numFields} * 2 <= end) {
    h.fieldNumbers.resize(numFields);
    for (std::size_t i = 0; i < numFields; ++i) h.fieldNumbers[i] = le16(p + at + 2 * i);
    at += std::size_t{numFields} * 2;
    if (at < end) {
      const char* s = reinterpret_cast<const char*>(p + at);
      h.sortOrderName.assign(s, strnlen(s, std::min<std::size_t>(end - at, 64)));
    }
  }
  return h;
}

}  // namespace

TableHeader parseHeader(const ReadableFile& file) {
  return parseHeaderImpl(file, nullptr);
}

TableHeader parseHeaderWithBadFields(const ReadableFile& file, std::vector<std::size_t>& bad) {
  bad.clear();
  return parseHeaderImpl(file, &bad);
}

HeaderLayout headerLayout(const TableHeader& h, const IndexHeaderParts* index) {
  const std::size_t n = h.fields.size();
  HeaderLayout at;
  at.namePointers = (h.hasV4Section() ? kFixedPartV4 : kFixedPartV3) + n * 2;
  at.tableName = at.namePointers + 4 + n * 4;
  at.fieldNumbers = at.tableName + tableNameField(h.versionId);
  for (const auto& f : h.fields) at.fieldNumbers += f.name.size() + 1;
  at.sortOrderName = at.fieldNumbers + n * 2;
  at.end = at.sortOrderName + h.sortOrderName.size() + 1;
  if (index && index->indexName) {
    at.indexName = at.end;
    at.end += index->indexName->size() + 1;
  }
  return at;
}

std::vector<std::uint8_t> serializeHeader(TableHeader& h, const IndexHeaderParts* index) {
  const std::size_t fixedPart = h.hasV4Section() ? kFixedPartV4 : kFixedPartV3;
  const std::size_t n = h.fields.size();
  if (n < 1 || n > kMaxFields)
    throw EDBEngineError(h.path + ": field count out of range", ErrorKind::Other);
  if (h.fieldNumbers.size() != n) {
    h.fieldNumbers.resize(n);
    for (std::size_t i = 0; i < n; ++i) h.fieldNumbers[i] = static_cast<std::uint16_t>(i + 1);
  }
  const HeaderLayout layout = headerLayout(h, index);
  std::size_t size = std::max<std::size_t>(h.headerSize, 0x800);
  while (size < layout.end) size += 0x800;
  if (size > kMaxHeaderSize)
    throw EDBEngineError(h.path + ": the table header would be too large", ErrorKind::Other);
  h.headerSize = static_cast<std::uint16_t>(size);

  std::vector<std::uint8_t> out(size, 0);
  if (!h.raw.empty()) std::memcpy(out.data(), h.raw.data(), std::min(h.raw.size(), fixedPart));
  std::uint8_t* p = out.data();
  putLe16(p + hf::kRecordSize, h.recordSize);
  putLe16(p + hf::kHeaderSize, h.headerSize);
  p[hf::kFileType] = static_cast<std::uint8_t>(h.fileType);
  p[hf::kBlockSizeKiB] = h.maxTableSize;
  putLe32(p + hf::kNumRecords, h.numRecords);
  putLe16(p + hf::kNextBlock, h.nextBlock);
  putLe16(p + hf::kFileBlocks, h.fileBlocks);
  putLe16(p + hf::kFirstBlock, h.firstBlock);
  putLe16(p + hf::kLastBlock, h.lastBlock);
  p[hf::kModifiedFlags1] = 0;  // the table is consistent
  p[hf::kIndexFieldNumber] = h.indexFieldNumber;
  putLe16(p + hf::kNumFields, static_cast<std::uint16_t>(n));
  putLe16(p + hf::kKeyFields, h.keyFields);
  p[hf::kSortOrder] = h.sortOrder;
  p[hf::kModifiedFlags2] = 0;
  p[hf::kVersion] = h.versionId;
  putLe16(p + hf::kMaxBlocks, h.fileBlocks);
  putLe32(p + hf::kAutoInc, h.autoInc);
  // The first block of the free list (a header read from disk may name
  // one): the blocks are written one after the other, so none is free.
  putLe16(p + hf::kFreeBlock, 0);
  if (h.raw.empty()) {
    // Values the original engine writes into every new table.
    putLe32(p + hf::kEncryption1, h.hasV4Section() ? 0xFF00FF00u : 0);
    p[0x3E] = 0x1F;
    p[0x3F] = 0x0F;
    p[0x56] = 0x20;
    if (h.hasV4Section()) {
      const std::uint16_t id = static_cast<std::uint16_t>(0x0100 | h.versionId);
      putLe16(p + hf::kFileVersion, id);
      putLe16(p + hf::kFileVersion2, id);
      p[0x6C] = 0x01;
      p[0x6D] = 0x01;
    }
  }
  if (h.hasV4Section()) {
    putLe16(p + hf::kHighFieldId, static_cast<std::uint16_t>(n + 1));
    putLe16(p + hf::kCodePage, h.codePage);
  }

  std::size_t at = fixedPart;
  for (const auto& f : h.fields) {
    p[at++] = static_cast<std::uint8_t>(f.type);
    p[at++] = f.descSize;
  }
  // Pointer slots: plausible run-time addresses, as the original engine
  // leaves them in a table; an index file keeps them zero.
  if (!index) {
    const std::uint32_t base = 0x10000000u;
    for (at = layout.namePointers; at < layout.tableName; at += 4)
      putLe32(p + at, base + static_cast<std::uint32_t>(at));
  }
  at = layout.tableName;
  std::memcpy(p + at, h.tableName.data(),
              std::min(h.tableName.size(), tableNameField(h.versionId) - 1));
  at += tableNameField(h.versionId);
  for (const auto& f : h.fields) {
    std::memcpy(p + at, f.name.data(), f.name.size());
    at += f.name.size() + 1;
  }
  for (std::size_t i = 0; i < n; ++i, at += 2) putLe16(p + at, h.fieldNumbers[i]);
  std::memcpy(p + layout.sortOrderName, h.sortOrderName.data(), h.sortOrderName.size());
  if (layout.indexName != 0)
    std::memcpy(p + layout.indexName, index->indexName->data(), index->indexName->size());
  return out;
}

TableHeader newTableHeader(std::string tableName, std::vector<FieldDesc> fields,
                           std::uint16_t keyFields, std::uint16_t codePage, std::uint8_t sortOrder,
                           std::string sortOrderName) {
  TableHeader h;
  h.path = tableName;
  h.tableName = std::move(tableName);
  h.fields = std::move(fields);
  h.keyFields = keyFields;
  h.fileType = keyFields > 0 ? FileType::IndexedDB : FileType::NonIndexedDB;
  h.maxTableSize = 4;
  h.versionId = kVersionFormat7;
  h.codePage = codePage;
  h.sortOrder = sortOrder;
  h.sortOrderName = std::move(sortOrderName);
  h.computeRecordSize();
  if (h.recordSize + kDataBlockHeadSize > h.blockSize()) {
    h.maxTableSize = 16;
    if (h.recordSize + kDataBlockHeadSize > h.blockSize()) h.maxTableSize = 32;
  }
  return h;
}

}  // namespace paradox
