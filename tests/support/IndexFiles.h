// What the index tests share: files in memory, a data file read for the
// tests (its blocks in chain order: what an index over it must hold), the
// real tables' index files with what they define, index trees made here
// and small tables to index.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "paradox/index/IndexTree.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Value.h"
#include "support/PxlibReader.h"  // declarations only; calls need KALVON_HAVE_PXLIB
#include "support/TempDir.h"

namespace paradox::indextest {

// ------------------------------------------------------------ in-memory files

class MemReadable final : public ReadableFile {
 public:
  MemReadable(std::string path, std::vector<std::uint8_t> bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
    if (offset > bytes_.size() || n > bytes_.size() - offset)
      throw EDBEngineError("short read in " + path_, paradox::ErrorKind::Damaged);
    std::memcpy(buf, bytes_.data() + offset, n);
  }
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  std::vector<std::uint8_t> bytes_;
};

class MemWritable final : public WritableFile {
 public:
  explicit MemWritable(std::string path) : path_(std::move(path)) {}
  void append(const void* data, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
  }
  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    if (offset + n > bytes.size()) bytes.resize(offset + n);
    std::memcpy(bytes.data() + offset, data, n);
  }
  void sync() override {}
  void close() override {}
  const std::string& path() const override { return path_; }
  std::vector<std::uint8_t> bytes;

 private:
  std::string path_;
};

inline std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spill(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::uint16_t getBe16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(be(reinterpret_cast<const std::uint8_t*>(s.data() + at), 2));
}

inline std::string fixture(const std::string& rel) {
  return kalvon::test::fixturesDir() + "/" + rel;
}

// ------------------------------------------------- a data file, read for tests
// Just enough of a .DB (format 4 and later) to know its blocks in chain order:
// what an index over it must hold.

struct DataFile {
  std::vector<std::uint8_t> bytes;
  std::size_t recordSize = 0, headerSize = 0, blockSize = 0;
  int numFields = 0, keyFields = 0;
  std::vector<IndexField> fields;
  std::vector<std::string> names;
  std::string sortOrderName;
  struct Block {
    std::uint16_t number;
    std::vector<std::string> records;
  };
  std::vector<Block> blocks;  // in chain order

  explicit DataFile(const std::string& path) : bytes(slurp(path)) {
    recordSize = le16(&bytes[0]);
    headerSize = le16(&bytes[2]);
    blockSize = bytes[5] * 1024u;
    numFields = le16(&bytes[0x21]);
    keyFields = le16(&bytes[0x23]);
    for (int i = 0; i < numFields; ++i)
      fields.push_back({static_cast<FieldType>(bytes[0x78 + 2 * i]), bytes[0x79 + 2 * i]});
    std::size_t off = 0x78 + 2 * numFields + 4 + 4 * numFields + (bytes[0x39] >= 0x0C ? 261 : 79);
    auto cstr = [&] {
      std::string v(reinterpret_cast<const char*>(&bytes[off]));
      off += v.size() + 1;
      return v;
    };
    for (int i = 0; i < numFields; ++i) names.push_back(cstr());
    off += 2 * numFields;
    sortOrderName = cstr();
    for (std::uint16_t b = le16(&bytes[0x0E]); b != 0;) {
      const std::uint8_t* p = &bytes[headerSize + (b - 1u) * blockSize];
      Block blk{b, {}};
      const auto last = static_cast<std::int16_t>(le16(p + 4));
      for (int off = 0; off <= last; off += static_cast<int>(recordSize))
        blk.records.emplace_back(reinterpret_cast<const char*>(p + 6 + off), recordSize);
      blocks.push_back(std::move(blk));
      b = le16(p);
    }
  }
  std::size_t keyLength() const {
    std::size_t n = 0;
    for (int i = 0; i < keyFields; ++i) n += static_cast<std::size_t>(fields[i].length());
    return n;
  }
  // One level-1 record per block: first key, block number, record count.
  std::vector<IndexBlockEntry> level1() const {
    std::vector<IndexBlockEntry> out;
    for (const Block& b : blocks)
      out.push_back({b.records.front().substr(0, keyLength()), b.number,
                     static_cast<std::uint16_t>(b.records.size())});
    return out;
  }
};

// ------------------------------------------------------------ primary index

struct PxFixture {
  const char* db;
  const char* px;
};
const PxFixture kPxFixtures[] = {
    {"db/AREACODES.DB", "db/AREACODES.PX"},
    {"db/AREACODE.DB", "db/AREACODE.PX"},
    {"geog/County.DB", "geog/County.PX"},
    {"geog/tblAC.DB", "geog/tblAC.PX"},
    {"geog/tblsttes.DB", "geog/tblsttes.PX"},
    {"joins/fk4.db", "joins/fk4.px"},
    {"joins/C.DB", "joins/C.PX"},
    {"fields/long.db", "fields/long.px"},
    {"fields/memo.db", "fields/memo.px"},
};

// A key of one Long field per data block: keys 10, 20, 30, ...
inline std::vector<IndexBlockEntry> longKeys(int n) {
  std::vector<IndexBlockEntry> v;
  for (int i = 0; i < n; ++i) {
    std::string key(4, '\0');
    putBe(reinterpret_cast<std::uint8_t*>(key.data()), 0x80000000u + 10u * (i + 1), 4);
    v.push_back({key, static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(1 + i % 7)});
  }
  return v;
}

inline IndexTreeLayout longLayout(std::uint8_t kib) {
  IndexTreeLayout l;
  l.keyFields = {{FieldType::Long, 4}};
  l.blockSizeKiB = kib;
  l.sequence = 4;
  l.tableName = "many.PX";
  return l;
}

// The records of an index file as a reader walking its block chain finds
// them (pxlib's way): from the header's first block, each record with the
// block it sits in. Stops at a loop.
inline std::vector<kalvon::test::PxlibIndexEntry> recordsOnChain(
    const std::vector<std::uint8_t>& f) {
  const std::size_t recSize = le16(&f[0]), headerSize = le16(&f[2]), blockSize = f[5] * 1024u;
  const std::size_t blocks = le16(&f[0x0C]);
  std::vector<kalvon::test::PxlibIndexEntry> out;
  std::set<std::uint16_t> seen;
  for (std::uint16_t b = le16(&f[0x0E]); b != 0 && b <= blocks && seen.insert(b).second;) {
    const std::uint8_t* p = &f[headerSize + (b - 1u) * blockSize];
    const auto last = static_cast<std::int16_t>(le16(p + 4));
    for (int off = 0; off <= last; off += static_cast<int>(recSize)) {
      const std::string r(reinterpret_cast<const char*>(p + 6 + off), recSize);
      kalvon::test::PxlibIndexEntry e;
      e.key = r.substr(0, recSize - 6);
      e.block = getBe16(r, recSize - 6) ^ 0x8000;
      e.count = getBe16(r, recSize - 4) ^ 0x8000;
      e.ownBlock = b;
      out.push_back(std::move(e));
    }
    b = le16(p);
  }
  return out;
}

// A table of (kod Alpha `keyWidth`, nev Alpha 30) keyed on kod, with
// `records` records in key order and a case-insensitive index on nev.
inline TableLocation wideKeyTable(const std::string& dir, int keyWidth, int records) {
  const std::vector<FieldDesc> fields = {
      {"kod", FieldType::Alpha, static_cast<std::uint8_t>(keyWidth)},
      {"nev", FieldType::Alpha, 30}};
  int i = 0;
  createTableWithRecords(FileSystem::real(), dir, "t", fields, 1, TableSettings{},
                         [&](std::uint8_t* r) {
                           if (i == records) return false;
                           char kod[16], nev[24];
                           std::snprintf(kod, sizeof kod, "k%07d", i);
                           std::snprintf(nev, sizeof nev, "nev %04d", (i * 7919) % 5000);
                           encodeAlpha(fields[0], kod, r);
                           encodeAlpha(fields[1], nev, r + keyWidth);
                           ++i;
                           return true;
                         });
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  return t;
}

struct SecondaryFixture {
  const char* db;
  const char* x;
  const char* y;
  int slot;
  SecondaryIndexDef def;
};

const SecondaryFixture kSecondaryFixtures[] = {
    {"db/AREACODES.DB",
     "db/AREACODES.XG0",
     "db/AREACODES.YG0",
     0,
     {"ste", {2}, true, true, true, false, false}},
    {"joins/fk4.db",
     "joins/fk4.XG0",
     "joins/fk4.YG0",
     0,
     {"reference", {2, 4}, true, true, false, false, false}},
    {"joins/C.DB", "joins/C.X02", "joins/C.Y02", 0, {"", {2}, false, true, false, false, false}},
    {"joins/C.DB", "joins/C.X03", "joins/C.Y03", 0, {"", {3}, false, true, false, false, false}},
};

// A keyed table of (id Long, nev Alpha 12) for the secondary tests: the
// records in the order given, `perBlock` to a data block.
// A table keyed by its first field, in the Hungarian order, 1 KiB blocks.
inline SecondaryIndexTable hungarianTable(std::string baseName,
                                          std::vector<IndexTableField> fields) {
  SecondaryIndexTable table;
  table.fields = std::move(fields);
  table.keyFieldCount = 1;
  table.blockSizeKiB = 1;
  table.versionId = 0x0C;
  table.sortOrder = kSortOrderHungarian;
  table.sortOrderName = std::string(kSortOrderNameHungarian);
  table.codePage = kCodePageHungarian;
  table.baseName = std::move(baseName);
  return table;
}

struct SmallTable {
  SecondaryIndexTable table;
  std::vector<std::string> rows;
  std::vector<IndexedRecord> records;

  SmallTable(const std::vector<std::pair<int, std::string>>& data, std::size_t perBlock)
      : table(hungarianTable("ugyfel",
                             {{"id", {FieldType::Long, 4}}, {"nev", {FieldType::Alpha, 12}}})) {
    for (const auto& [id, name] : data) {
      std::string r(16, '\0');
      putBe(reinterpret_cast<std::uint8_t*>(r.data()), 0x80000000u + static_cast<std::uint32_t>(id),
            4);
      r.replace(4, name.size(), name);
      rows.push_back(r);
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
      records.push_back({rows[i], static_cast<std::uint16_t>(1 + i / perBlock)});
  }
};

}  // namespace paradox::indextest
