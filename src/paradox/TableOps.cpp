// Table changes as whole-table rewrites (see TableOps.h).
#include "paradox/TableOps.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "paradox/Bytes.h"
#include "paradox/CodePage.h"
#include "paradox/Errors.h"
#include "paradox/FileReplacement.h"
#include "paradox/FileSystem.h"
#include "paradox/IndexFiles.h"
#include "paradox/Locking.h"
#include "paradox/SortOrder.h"
#include "paradox/Table.h"
#include "paradox/Value.h"

namespace paradox {

namespace {

std::string upperAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

std::string finalNameFor(FileSystem& fs, const TableLocation& t, const std::string& ext) {
  auto found = findFile(fs, t.dir, t.base + "." + ext);
  return found ? *found : t.base + "." + ext;
}

// The records of a table in one buffer.
struct RecordBuffer {
  std::size_t recordSize = 0;
  std::vector<std::uint8_t> bytes;
  std::size_t count() const { return recordSize ? bytes.size() / recordSize : 0; }
  std::uint8_t* at(std::size_t i) { return bytes.data() + i * recordSize; }
  const std::uint8_t* at(std::size_t i) const { return bytes.data() + i * recordSize; }
};

std::string keyText(const TableHeader& h, const std::uint8_t* record) {
  const auto offsets = h.fieldOffsets();
  std::string out;
  for (std::size_t i = 0; i < h.keyFields; ++i) {
    if (i) out += ", ";
    out += formatField(h.fields[i], record + offsets[i], h.codePage, nullptr);
  }
  return out;
}

// Sorts the records by the primary key; duplicates throw.
std::vector<std::size_t> keyOrder(const TableHeader& h, const RecordBuffer& records,
                                  const std::string& tableName) {
  const std::size_t n = records.count();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (h.keyFields == 0) return order;
  std::vector<std::string> keys(n);
  for (std::size_t r = 0; r < n; ++r) keys[r] = primaryKeyOf(h, records.at(r));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  for (std::size_t i = 1; i < n; ++i) {
    if (keys[order[i]] == keys[order[i - 1]])
      throw EDBEngineError("Key violation in table " + tableName + ": the key (" +
                           keyText(h, records.at(order[i])) + ") occurs more than once");
  }
  return order;
}

std::vector<IndexField> indexFields(const TableHeader& h, std::size_t count) {
  std::vector<IndexField> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({h.fields[i].type, h.fields[i].descSize});
  return out;
}

// Writes the .X/.Y pair of `index` over `entries` into the replacement,
// keeping the stored names of files that exist.
void writeIndexPair(FileReplacement& rep, FileSystem& fs, const TableLocation& t,
                    const TableHeader& h, const SecondaryIndexFiles& index,
                    const std::vector<IndexedRecord>& entries) {
  auto nameOf = [&](const std::string& stored, bool y) {
    return stored.empty() ? finalNameFor(fs, t, secondaryIndexExtension(index.def, index.slot, y))
                          : stored;
  };
  auto x = rep.create(nameOf(index.xName, false));
  auto y = rep.create(nameOf(index.yName, true));
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  writeSecondaryIndex(*x, *y, secondaryIndexTableOf(h, t.base), index.def, index.slot, entries, so);
}

// Writes the .PX over the blocks a TableWriter wrote.
void writePrimaryIndexFor(FileReplacement& rep, const TableHeader& h,
                          const std::vector<WrittenBlock>& blocks, const std::string& pxName) {
  std::vector<IndexBlockEntry> entries;
  entries.reserve(blocks.size());
  for (const auto& b : blocks) entries.push_back({b.firstKey, b.number, b.count});
  PrimaryIndexLayout px;
  px.keyFields = indexFields(h, h.keyFields);
  px.versionId = h.versionId;
  px.sortOrder = h.sortOrder;
  px.tableName = pxName;
  if (h.raw.size() >= 0x2E) {
    px.sequence = static_cast<std::uint16_t>(le16(h.raw.data() + 0x12) + 1);
    px.tableChangeCount = h.raw[0x2D];
  }
  auto out = rep.create(pxName);
  writePrimaryIndex(*out, px, entries);
}

// Rewrites the table with `layout`, the records in `records` (new layout),
// sorted by key when keyed, with the .PX and every secondary index rebuilt.
void storeTable(FileSystem& fs, const TableLocation& t, TableHeader layout, RecordBuffer& records,
                const std::vector<SecondaryIndexFiles>& secondaries, const ProgressFn& progress) {
  layout.fileType = layout.keyFields > 0 ? FileType::IndexedDB : FileType::NonIndexedDB;
  const std::vector<std::size_t> order = keyOrder(layout, records, t.dbName);
  FileReplacement rep(fs, t.dir, t.base);
  {
    auto db = rep.create(t.dbName);
    TableWriter writer(*db, layout);
    const std::size_t n = order.size();
    for (std::size_t i = 0; i < n; ++i) {
      writer.append(records.at(order[i]));
      if (progress && (i % 65536 == 0 || i + 1 == n)) progress(i + 1, n);
    }
    layout = writer.finish();
    if (layout.keyFields > 0) {
      writePrimaryIndexFor(rep, layout, writer.blocks(), finalNameFor(fs, t, "PX"));
    } else if (auto pxName = findFile(fs, t.dir, t.base + ".PX")) {
      rep.removeOnCommit(*pxName);
    }
  }
  if (!secondaries.empty()) {
    // Record i of the new file lies in block i / perBlock + 1.
    std::vector<IndexedRecord> entries;
    entries.reserve(order.size());
    const std::size_t perBlock = layout.recordsPerBlock();
    for (std::size_t i = 0; i < order.size(); ++i)
      entries.push_back(
          {std::string_view(reinterpret_cast<const char*>(records.at(order[i])), layout.recordSize),
           static_cast<std::uint16_t>(i / perBlock + 1)});
    for (const auto& s : secondaries) writeIndexPair(rep, fs, t, layout, s, entries);
  }
  rep.commit();
}

// Reads every record of the table into the new layout through `convert`.
RecordBuffer loadRecords(const TableReader& reader, std::size_t newSize,
                         const std::function<void(const std::uint8_t*, std::uint8_t*)>& convert,
                         std::size_t extra = 0) {
  RecordBuffer buf;
  buf.recordSize = newSize;
  buf.bytes.reserve((std::size_t{reader.header().numRecords} + extra) * newSize);
  reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
    const std::size_t at = buf.bytes.size();
    buf.bytes.resize(at + newSize, 0);
    convert(rec, buf.bytes.data() + at);
  });
  return buf;
}

std::unique_ptr<TableLock> lockForRewrite(const TableLocation& t) {
  return TableLock::acquire(t.dbPath(), LockMode::Exclusive);
}

void copySame(const TableHeader& h, const std::uint8_t* from, std::uint8_t* to) {
  std::memcpy(to, from, h.recordSize);
}

}  // namespace

std::vector<SecondaryIndexFiles> listSecondaryIndexes(FileSystem& fs, const TableLocation& t) {
  std::vector<SecondaryIndexFiles> out;
  const auto files = familyFiles(fs, t.dir, t.base);
  for (const auto& name : files) {
    const std::string ext = upperAscii(name.substr(t.base.size() + 1));
    if (ext[0] != 'X' || !isSecondaryIndexExtension(ext)) continue;
    auto file = fs.openRead(t.dir + "/" + name);
    SecondaryIndexFiles e;
    e.def = readSecondaryIndexDef(*file);
    e.xName = name;
    e.slot = ext[1] == 'G' ? hexDigit(ext[2]) : hexDigit(ext[1]) * 16 + hexDigit(ext[2]);
    const std::string yExt = "Y" + ext.substr(1);
    for (const auto& other : files)
      if (equalsIgnoreCase(other.substr(t.base.size() + 1), yExt)) e.yName = other;
    out.push_back(std::move(e));
  }
  return out;
}

SecondaryIndexTable secondaryIndexTableOf(const TableHeader& h, const std::string& base) {
  SecondaryIndexTable t;
  for (const auto& f : h.fields) t.fields.push_back({f.name, {f.type, f.descSize}});
  t.keyFieldCount = h.keyFields;
  t.blockSizeKiB = h.maxTableSize;
  t.versionId = std::max<std::uint8_t>(h.versionId, 5);
  t.sortOrder = h.sortOrder;
  t.sortOrderName = h.sortOrderName;
  t.codePage = h.codePage;
  if (h.raw.size() >= 0x2F) {
    t.sequence = le16(h.raw.data() + 0x12);
    t.changeCount1 = h.raw[0x2D];
    t.changeCount2 = h.raw[0x2E];
  }
  t.baseName = base;
  return t;
}

std::string primaryKeyOf(const TableHeader& h, const std::uint8_t* rec) {
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  std::string k;
  std::size_t at = 0;
  for (std::size_t i = 0; i < h.keyFields; ++i) {
    const FieldDesc& f = h.fields[i];
    if (f.type == FieldType::Alpha)
      so.sortKey(alphaBytes(f, rec + at), false, k);
    else
      k.append(reinterpret_cast<const char*>(rec + at), f.length());
    at += static_cast<std::size_t>(f.length());
  }
  return k;
}

TableSettings settingsForLanguageDriver(std::string_view name) {
  if (name.empty()) return TableSettings{437, 0, "ascii"};
  if (equalsIgnoreCase(name, "Pdox ANSI Hun. DC")) return TableSettings{};
  throw EDBEngineError("Language driver '" + std::string(name) + "' is not supported");
}

void createTable(FileSystem& fs, const std::string& dir, const std::string& name,
                 std::vector<FieldDesc> fields, std::uint16_t keyFields,
                 const TableSettings& settings) {
  createTableWithRecords(fs, dir, name, std::move(fields), keyFields, settings,
                         [](std::uint8_t*) { return false; });
}

void createTableWithRecords(FileSystem& fs, const std::string& dir, const std::string& name,
                            std::vector<FieldDesc> fields, std::uint16_t keyFields,
                            const TableSettings& settings,
                            const std::function<bool(std::uint8_t* record)>& next) {
  if (locateTable(fs, dir, name))
    throw EDBEngineError("Table " + name + ".DB already exists in " + dir);
  TableHeader h = newTableHeader(name + ".DB", std::move(fields), keyFields, settings.codePage,
                                 settings.sortOrder, settings.sortOrderName);
  h.path = dir + "/" + name + ".DB";
  TableLocation t{dir, name, name + ".DB"};
  FileReplacement rep(fs, t.dir, t.base);
  auto db = rep.create(t.dbName);
  TableWriter writer(*db, h);
  std::vector<std::uint8_t> record(h.recordSize);
  std::string previous;
  bool first = true;
  while (true) {
    std::fill(record.begin(), record.end(), 0);
    if (!next(record.data())) break;
    if (keyFields > 0) {
      std::string key = primaryKeyOf(h, record.data());
      if (!first && !(previous < key))
        throw EDBEngineError("Records for table " + t.dbName + " are not in key order at (" +
                             keyText(h, record.data()) + ")");
      previous = std::move(key);
      first = false;
    }
    writer.append(record.data());
  }
  h = writer.finish();
  if (keyFields > 0) writePrimaryIndexFor(rep, h, writer.blocks(), t.base + ".PX");
  rep.commit();
}

void insertRecords(FileSystem& fs, const TableLocation& t, const std::vector<RecordFiller>& fill,
                   const ProgressFn& progress) {
  auto lock = lockForRewrite(t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  RecordBuffer buf = loadRecords(
      reader, h.recordSize, [&](const std::uint8_t* a, std::uint8_t* b) { copySame(h, a, b); },
      fill.size());
  for (const auto& f : fill) {
    const std::size_t at = buf.bytes.size();
    buf.bytes.resize(at + h.recordSize, 0);
    f(h, buf.bytes.data() + at);
  }
  storeTable(fs, t, h, buf, listSecondaryIndexes(fs, t), progress);
}

void updateAllRecords(FileSystem& fs, const TableLocation& t, const RecordFiller& change,
                      const ProgressFn& progress) {
  auto lock = lockForRewrite(t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  RecordBuffer buf = loadRecords(reader, h.recordSize, [&](const std::uint8_t* a, std::uint8_t* b) {
    copySame(h, a, b);
    change(h, b);
  });
  storeTable(fs, t, h, buf, listSecondaryIndexes(fs, t), progress);
}

void addFields(FileSystem& fs, const TableLocation& t, const std::vector<FieldDesc>& fields,
               const ProgressFn& progress) {
  auto lock = lockForRewrite(t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& old = reader.header();
  TableHeader layout = old;
  for (const auto& f : fields) {
    if (layout.fieldIndex(f.name) >= 0)
      throw EDBEngineError("Field " + f.name + " already exists in table " + t.dbName);
    layout.fields.push_back(f);
    layout.fieldNumbers.push_back(static_cast<std::uint16_t>(layout.fields.size()));
  }
  if (layout.fields.size() > 255)
    throw EDBEngineError("Table " + t.dbName + " would have more than 255 fields");
  layout.computeRecordSize();
  if (layout.recordSize + 6u > layout.blockSize())
    throw EDBEngineError("Records of table " + t.dbName + " would no longer fit its " +
                         std::to_string(layout.blockSize() / 1024) + " KiB blocks");
  const std::size_t oldSize = old.recordSize;
  RecordBuffer buf =
      loadRecords(reader, layout.recordSize,
                  [&](const std::uint8_t* a, std::uint8_t* b) { std::memcpy(b, a, oldSize); });
  storeTable(fs, t, layout, buf, listSecondaryIndexes(fs, t), progress);
}

void widenAlphaField(FileSystem& fs, const TableLocation& t, std::string_view field, int newSize,
                     const ProgressFn& progress) {
  auto lock = lockForRewrite(t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& old = reader.header();
  const int index = old.fieldIndex(field);
  if (index < 0)
    throw EDBEngineError("Field " + std::string(field) + " does not exist in table " + t.dbName);
  if (old.fields[index].type != FieldType::Alpha)
    throw EDBEngineError("Field " + std::string(field) + " of table " + t.dbName +
                         " is not a CHAR field");
  if (newSize < old.fields[index].descSize)
    throw EDBEngineError("Field " + std::string(field) + " cannot be made narrower");
  TableHeader layout = old;
  layout.fields[index].descSize = descriptorSize(FieldType::Alpha, newSize);
  layout.computeRecordSize();
  if (layout.recordSize + 6u > layout.blockSize())
    throw EDBEngineError("Records of table " + t.dbName + " would no longer fit its blocks");
  const auto oldOffsets = old.fieldOffsets();
  const std::size_t before = oldOffsets[index];
  const std::size_t oldLen = old.fields[index].descSize;
  const std::size_t grow = static_cast<std::size_t>(newSize) - oldLen;
  RecordBuffer buf =
      loadRecords(reader, layout.recordSize, [&](const std::uint8_t* a, std::uint8_t* b) {
        std::memcpy(b, a, before + oldLen);
        std::memcpy(b + before + oldLen + grow, a + before + oldLen,
                    old.recordSize - before - oldLen);
      });
  storeTable(fs, t, layout, buf, listSecondaryIndexes(fs, t), progress);
}

void setPrimaryKey(FileSystem& fs, const TableLocation& t, const std::vector<std::string>& names,
                   const ProgressFn& progress) {
  auto lock = lockForRewrite(t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& old = reader.header();
  if (names.empty()) throw EDBEngineError("A primary index needs at least one field");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int index = old.fieldIndex(names[i]);
    if (index < 0)
      throw EDBEngineError("Field " + names[i] + " does not exist in table " + t.dbName);
    if (index != static_cast<int>(i))
      throw EDBEngineError("The primary index of table " + t.dbName +
                           " must be on the first fields of the record, in order (" + names[i] +
                           " is field " + std::to_string(index + 1) + ")");
    if (isBlob(old.fields[i].type) || old.fields[i].type == FieldType::Logical ||
        old.fields[i].type == FieldType::Bytes)
      throw EDBEngineError("Field " + names[i] + " cannot be part of a primary index");
  }
  TableHeader layout = old;
  layout.keyFields = static_cast<std::uint16_t>(names.size());
  RecordBuffer buf = loadRecords(
      reader, old.recordSize, [&](const std::uint8_t* a, std::uint8_t* b) { copySame(old, a, b); });
  storeTable(fs, t, layout, buf, listSecondaryIndexes(fs, t), progress);
}

void addSecondaryIndex(FileSystem& fs, const TableLocation& t, const std::string& name,
                       const std::vector<std::string>& fieldNames, bool caseInsensitive) {
  auto lock = lockForRewrite(t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  if (name.empty()) throw EDBEngineError("A secondary index needs a name");
  if (fieldNames.empty()) throw EDBEngineError("Index " + name + " names no field");
  SecondaryIndexDef def;
  def.name = name;
  def.composite = true;
  def.maintained = true;
  def.caseInsensitive = caseInsensitive;
  for (const auto& f : fieldNames) {
    const int index = h.fieldIndex(f);
    if (index < 0) throw EDBEngineError("Field " + f + " does not exist in table " + t.dbName);
    if (isBlob(h.fields[index].type)) throw EDBEngineError("Field " + f + " cannot be indexed");
    def.fieldNumbers.push_back(index + 1);
  }
  auto existing = listSecondaryIndexes(fs, t);
  SecondaryIndexFiles target;
  target.def = def;
  int next = 0;
  bool replaced = false;
  for (auto& e : existing) {
    if (e.def.composite) next = std::max(next, e.slot + 1);
    if (equalsIgnoreCase(e.def.name, name)) {
      target.slot = e.slot;
      target.xName = e.xName;
      target.yName = e.yName;
      replaced = true;
    }
  }
  if (!replaced) {
    if (next > 15) throw EDBEngineError("Table " + t.dbName + " has too many secondary indexes");
    target.slot = next;
  }
  // The index points into the blocks as stored now.
  RecordBuffer buf;
  buf.recordSize = h.recordSize;
  std::vector<std::uint16_t> blocks;
  reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t block) {
    buf.bytes.insert(buf.bytes.end(), rec, rec + h.recordSize);
    blocks.push_back(block);
  });
  std::vector<IndexedRecord> entries;
  entries.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    entries.push_back(
        {std::string_view(reinterpret_cast<const char*>(buf.at(i)), h.recordSize), blocks[i]});
  FileReplacement rep(fs, t.dir, t.base);
  writeIndexPair(rep, fs, t, h, target, entries);
  rep.commit();
}

}  // namespace paradox
