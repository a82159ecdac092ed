// Tests of the index files (.PX, .XGn/.YGn): against the real files of the
// original engine, against pxlib as an independent reader, and against
// hostile files.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "paradox/index/IndexTree.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/TableOps.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/PxlibReader.h"  // declarations only; calls need KALVON_HAVE_PXLIB
#include "support/TempDir.h"

namespace paradox {
namespace {

using kalvon::test::TempDir;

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

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[maybe_unused]] void spill(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::uint16_t getBe16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(be(reinterpret_cast<const std::uint8_t*>(s.data() + at), 2));
}

std::string fixture(const std::string& rel) {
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

TEST(PrimaryIndexFile, RealFilesReadLikeTheirTables) {
  KALVON_REQUIRE_FIXTURES();
  for (const PxFixture& fx : kPxFixtures) {
    SCOPED_TRACE(fx.px);
    const DataFile db(fixture(fx.db));
    MemReadable f(fx.px, slurp(fixture(fx.px)));
    std::vector<IndexBlockEntry> level1;
    const IndexTreeInfo info =
        readIndexTree(f, &level1, static_cast<std::uint32_t>(db.blocks.size()));
    EXPECT_EQ(info.keyLength(), db.keyLength());
    EXPECT_EQ(info.indexedRecords, le32(&db.bytes[6]));
    const std::vector<IndexBlockEntry> expected = db.level1();
    ASSERT_EQ(level1.size(), expected.size());
    for (std::size_t i = 0; i < level1.size(); ++i) {
      EXPECT_EQ(level1[i].key, expected[i].key) << i;
      EXPECT_EQ(level1[i].block, expected[i].block) << i;
      EXPECT_EQ(level1[i].count, expected[i].count) << i;
    }
  }
}

// Header bytes that only held the original engine's memory addresses while it
// ran, and the unexplained 0x49 (docs/index-format.md).
bool isRuntimeByte(std::size_t off, std::size_t namePtr) {
  return (off >= 0x30 && off < 0x38) || (off >= 0x49 && off < 0x4D) ||
         (off >= namePtr && off < namePtr + 4);
}

IndexTreeLayout layoutOf(const IndexTreeInfo& info) {
  IndexTreeLayout l;
  l.fileType = info.fileType;
  l.keyFields = info.keyFields;
  l.blockSizeKiB = static_cast<std::uint8_t>(info.blockSize / 1024);
  l.versionId = info.versionId;
  l.sortOrder = info.sortOrder;
  l.sequence = info.sequence;
  l.tableChangeCount = info.tableChangeCount;
  l.tableName = info.tableName;
  return l;
}

TEST(PrimaryIndexFile, RebuiltFromTheDataMatchesTheOriginalByteForByte) {
  KALVON_REQUIRE_FIXTURES();
  for (const PxFixture& fx : kPxFixtures) {
    SCOPED_TRACE(fx.px);
    const std::vector<std::uint8_t> original = slurp(fixture(fx.px));
    const IndexTreeInfo info = readIndexTree(MemReadable(fx.px, original));
    MemWritable out("rebuilt.PX");
    writeIndexTree(out, layoutOf(info), DataFile(fixture(fx.db)).level1());
    const std::size_t namePtr = 0x58 + 2 * info.keyFields.size();
    // The format-4 engine left the unused tail of the last block out of the
    // file and garbage after the records; compare what both files hold up to
    // the end of the last record.
    const std::size_t used = 0x800 + 6 + info.numRecords * info.recordSize;
    ASSERT_GE(out.bytes.size(), used);
    for (std::size_t i = 0; i < used; ++i) {
      if (isRuntimeByte(i, namePtr)) continue;
      ASSERT_EQ(out.bytes[i], original[i]) << "first difference at offset 0x" << std::hex << i;
    }
    if (info.versionId >= 0x0B) {  // later formats write whole, zero-filled blocks
      EXPECT_EQ(out.bytes.size(), original.size());
      for (std::size_t i = used; i < original.size(); ++i) ASSERT_EQ(original[i], 0) << i;
    }
  }
}

// A key of one Long field per data block: keys 10, 20, 30, ...
std::vector<IndexBlockEntry> longKeys(int n) {
  std::vector<IndexBlockEntry> v;
  for (int i = 0; i < n; ++i) {
    std::string key(4, '\0');
    putBe(reinterpret_cast<std::uint8_t*>(key.data()), 0x80000000u + 10u * (i + 1), 4);
    v.push_back({key, static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(1 + i % 7)});
  }
  return v;
}

IndexTreeLayout longLayout(std::uint8_t kib) {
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
std::vector<kalvon::test::PxlibIndexEntry> recordsOnChain(const std::vector<std::uint8_t>& f) {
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

// The fresh layout of the original engine: the root in block 1, the levels
// below it in order down to level 1, every block on one chain in block
// order, the header naming 1 as first block and root and n as the last (an
// index of nothing names root 1 too, as grille.PX of the real tables).
// Returns the number of blocks of each level, from the root down.
std::vector<std::size_t> expectFreshLayout(const std::vector<std::uint8_t>& f) {
  const std::size_t headerSize = le16(&f[2]), blockSize = f[5] * 1024u;
  const std::size_t n = le16(&f[0x0C]), levels = f[0x20];
  EXPECT_EQ(le16(&f[0x0E]), n ? 1u : 0u) << "first block";
  EXPECT_EQ(le16(&f[0x10]), n) << "last block";
  EXPECT_EQ(le16(&f[0x1E]), 1u) << "root";
  EXPECT_EQ(f.size(), headerSize + n * blockSize);
  for (std::size_t b = 1; b <= n; ++b) {
    const std::uint8_t* p = &f[headerSize + (b - 1) * blockSize];
    EXPECT_EQ(le16(p), b < n ? b + 1 : 0) << "next of block " << b;
    EXPECT_EQ(le16(p + 2), b - 1) << "previous of block " << b;
  }
  // Each level's blocks follow those of the level above: the children of
  // the blocks of one level are the next run of blocks, in order.
  std::vector<std::size_t> perLevel;
  std::size_t from = 1, to = n ? 1 : 0;  // the blocks of the current level
  const std::size_t recSize = le16(&f[0]);
  for (std::size_t level = levels; level > 1; --level) {
    perLevel.push_back(to - from + 1);
    std::size_t expectedChild = to + 1;
    for (std::size_t b = from; b <= to; ++b) {
      const std::uint8_t* p = &f[headerSize + (b - 1) * blockSize];
      const auto last = static_cast<std::int16_t>(le16(p + 4));
      for (int off = 0; off <= last; off += static_cast<int>(recSize)) {
        const std::string r(reinterpret_cast<const char*>(p + 6 + off), recSize);
        EXPECT_EQ(getBe16(r, recSize - 6) ^ 0x8000u, expectedChild) << "a child of block " << b;
        ++expectedChild;
      }
    }
    from = to + 1;
    to = expectedChild - 1;
  }
  if (levels > 0) perLevel.push_back(to - from + 1);
  EXPECT_EQ(to, n) << "level 1 ends the file";
  return perLevel;
}

TEST(PrimaryIndexFile, TreesOfEveryDepthReadBackAndPxlibAgrees) {
  // 1 KiB blocks hold 101 records of a 4-byte key.
  struct Case {
    int dataBlocks;
    int levels;
    int indexBlocks;
  };
  const Case cases[] = {{0, 0, 0},   {1, 1, 1},       {101, 1, 1},
                        {102, 2, 3}, {10201, 2, 102}, {10202, 3, 105}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataBlocks);
    const std::vector<IndexBlockEntry> data = longKeys(c.dataBlocks);
    MemWritable out(dir.file("many.PX"));
    writeIndexTree(out, longLayout(1), data);
    EXPECT_EQ(out.bytes.size(), 0x800u + 1024u * c.indexBlocks);
    expectFreshLayout(out.bytes);
    std::vector<IndexBlockEntry> back;
    const MemReadable file("many.PX", out.bytes);
    const IndexTreeInfo info = readIndexTree(file, &back, 0xFFFF);
    EXPECT_EQ(info.levels, c.levels);
    EXPECT_EQ(info.fileBlocks, c.indexBlocks);
    EXPECT_TRUE(indexChainProblems(file, info).empty());
    std::uint32_t total = 0;
    ASSERT_EQ(back.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(back[i].key, data[i].key);
      EXPECT_EQ(back[i].block, data[i].block);
      EXPECT_EQ(back[i].count, data[i].count);
      total += data[i].count;
    }
    EXPECT_EQ(info.indexedRecords, total);

#ifdef KALVON_HAVE_PXLIB
    // pxlib walks the chain and finds every record of every level where
    // the file holds it. (The installed pxlib crashes on an index without
    // records, and walks the chain from its start for every record: the
    // files of 10,000 records take it seconds. Trees of three levels go
    // through it in IndexLayout.PxlibReads...)
    if (c.levels == 0 || c.indexBlocks > 50) continue;
    spill(dir.file("many.PX"), out.bytes);
    kalvon::test::PxlibHeader h;
    const auto px = kalvon::test::readPxlibPrimaryIndex(dir.file("many.PX"), &h);
    EXPECT_EQ(h.indexLevels, c.levels);
    EXPECT_EQ(h.indexRoot, 1);
    const auto expected = recordsOnChain(out.bytes);
    EXPECT_EQ(expected.size(), le32(&out.bytes[6]));
    ASSERT_EQ(px.size(), expected.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
      EXPECT_EQ(px[i].key, expected[i].key) << i;
      EXPECT_EQ(px[i].block, expected[i].block) << i;
      EXPECT_EQ(px[i].count, expected[i].count) << i;
      EXPECT_EQ(px[i].ownBlock, expected[i].ownBlock) << i;
    }
    // Up to two levels pxlib tells them apart: the records of the root
    // (the first block on the chain) are level 2 and point at the rest.
    if (c.levels > 2) continue;
    std::vector<kalvon::test::PxlibIndexEntry> level1;
    for (const auto& e : px)
      if (e.level == 1) level1.push_back(e);
    ASSERT_EQ(level1.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(level1[i].key, data[i].key) << i;
      EXPECT_EQ(level1[i].block, data[i].block) << i;
      EXPECT_EQ(level1[i].count, data[i].count) << i;
    }
#endif
  }
}

// A valid three-block, two-level file (2 x 101 + 1 records ... 1 KiB blocks)
// to damage in the hostile cases.
std::vector<std::uint8_t> twoLevelFile() {
  MemWritable out("two.PX");
  writeIndexTree(out, longLayout(1), longKeys(150));
  return out.bytes;
}

TEST(PrimaryIndexFile, HostileFilesGiveCleanErrors) {
  const std::size_t root = 0x800, leaf = 0x800 + 1024;  // block 1, the first level-1 block
  const std::size_t rec0 = 6, ptr = 4;                  // first record, its block number
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"truncated header", [](auto& f) { f.resize(0x40); }, "too short"},
      {"truncated blocks", [](auto& f) { f.resize(0x800 + 1024 + 100); }, "end of the file"},
      {"wrong file type", [](auto& f) { f[4] = 2; }, "file type"},
      {"block size code 0", [](auto& f) { f[5] = 0; }, "block size"},
      {"record size lies", [](auto& f) { putLe16(&f[0], 12); }, "record size"},
      {"no key fields", [](auto& f) { putLe16(&f[0x21], 0); }, "key fields"},
      {"field type unknown", [](auto& f) { f[0x58] = 0x0C; }, "key field 1"},
      {"header size beyond file", [](auto& f) { putLe16(&f[2], 0xF000); }, "header size"},
      {"record count too high", [](auto& f) { putLe32(&f[6], 1000); }, "counts 1000"},
      {"record count too low", [](auto& f) { putLe32(&f[6], 1); }, "counts 1"},
      {"root beyond the blocks", [](auto& f) { putLe16(&f[0x1E], 9); }, "outside"},
      {"levels zero", [](auto& f) { f[0x20] = 0; }, "levels"},
      {"levels too many", [](auto& f) { f[0x20] = 40; }, "levels"},
      {"levels one too many", [](auto& f) { f[0x20] = 3; }, "block 1 is reached twice"},
      {"child out of range", [=](auto& f) { putBe(&f[root + rec0 + ptr], 0x8000 + 77, 2); },
       "outside"},
      {"child is the root (cycle)", [=](auto& f) { putBe(&f[root + rec0 + ptr], 0x8000 + 1, 2); },
       "reached twice"},
      {"both children the same", [=](auto& f) { putBe(&f[root + rec0 + 10 + ptr], 0x8000 + 2, 2); },
       "reached twice"},
      {"upper count lies", [=](auto& f) { putBe(&f[root + rec0 + 6], 0x8000 + 5, 2); }, "counts 5"},
      {"offset not a record", [=](auto& f) { putLe16(&f[leaf + 4], 15); }, "multiple"},
      {"offset past the block", [=](auto& f) { putLe16(&f[leaf + 4], 2000); }, "more records"},
      {"empty block in the tree", [=](auto& f) { putLe16(&f[leaf + 4], 0xFFF6); }, "no record"},
      {"data block 0", [=](auto& f) { putBe(&f[leaf + rec0 + ptr], 0x8000, 2); }, "data block 0"},
      {"data block beyond the table",
       [=](auto& f) { putBe(&f[leaf + rec0 + ptr], 0x8000 + 500, 2); }, "data block 500"},
      {"records without blocks",
       [](auto& f) {
         putLe16(&f[0x0C], 0);
         putLe16(&f[0x0E], 0);
         putLe16(&f[0x10], 0);
       },
       "no blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = twoLevelFile();
    c.damage(bytes);
    try {
      readIndexTree(MemReadable("/db/evil.PX", bytes), nullptr, 200);
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find("/db/evil.PX"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Damaged) << e.what();
    }
  }
  // The undamaged file reads.
  EXPECT_EQ(readIndexTree(MemReadable("two.PX", twoLevelFile()), nullptr, 200).levels, 2);
}

TEST(PrimaryIndexFile, WriterRefusesWhatTheFormatCannotHold) {
  struct Case {
    const char* name;
    std::function<void(IndexTreeLayout&, std::vector<IndexBlockEntry>&)> change;
  };
  const Case cases[] = {
      {"no key field", [](auto& l, auto&) { l.keyFields.clear(); }},
      {"blob key",
       [](auto& l, auto&) {
         l.keyFields = {{FieldType::Memo, 10}};
       }},
      {"key too long for a block",
       [](auto& l, auto& d) {
         l.keyFields.assign(3, {FieldType::Alpha, 255});
         d.clear();
       }},
      {"key of the wrong length", [](auto&, auto& d) { d[3].key.pop_back(); }},
      {"data file type", [](auto& l, auto&) { l.fileType = FileType::IndexedDB; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexTreeLayout l = longLayout(1);
    std::vector<IndexBlockEntry> d = longKeys(10);
    c.change(l, d);
    MemWritable out("bad.PX");
    EXPECT_THROW(writeIndexTree(out, l, d), EDBEngineError);
  }
}

// An index grown by inserts, as the original engine leaves one: five blocks,
// the root in the middle (block 3), the chain 1 -> 3 -> 2 -> 4 -> 5. Made by
// moving the blocks of a fresh two-level file (root 1, level 1 in 2..5).
std::vector<std::uint8_t> grownByInserts(const std::vector<IndexBlockEntry>& data) {
  MemWritable out("grown.PX");
  writeIndexTree(out, longLayout(1), data);
  std::vector<std::uint8_t> f = out.bytes;
  EXPECT_EQ(le16(&f[0x0C]), 5u);
  EXPECT_EQ(f[0x20], 2);
  const std::uint16_t moved[6] = {0, 3, 1, 2, 4, 5};  // fresh block -> grown block
  const auto at = [](std::size_t b) { return 0x800 + (b - 1) * 1024; };
  std::vector<std::uint8_t> g = f;
  for (std::size_t b = 1; b <= 5; ++b)
    std::copy(f.begin() + static_cast<std::ptrdiff_t>(at(b)),
              f.begin() + static_cast<std::ptrdiff_t>(at(b) + 1024),
              g.begin() + static_cast<std::ptrdiff_t>(at(moved[b])));
  // The root's records point at the moved level-1 blocks.
  const std::size_t rootAt = at(3), rec = 10;
  for (std::size_t i = 0; i <= le16(&g[rootAt + 4]) / rec; ++i) {
    std::uint8_t* child = &g[rootAt + 6 + i * rec + 4];
    putBe(child, 0x8000u + moved[be(child, 2) ^ 0x8000u], 2);
  }
  const std::uint16_t chain[5] = {1, 3, 2, 4, 5};
  for (std::size_t i = 0; i < 5; ++i) {
    putLe16(&g[at(chain[i])], i + 1 < 5 ? chain[i + 1] : 0);
    putLe16(&g[at(chain[i]) + 2], i > 0 ? chain[i - 1] : 0);
  }
  putLe16(&g[0x1E], 3);
  return g;
}

TEST(PrimaryIndexFile, AnIndexGrownByInsertsReadsFromItsRootWhateverTheChainOrder) {
  const std::vector<IndexBlockEntry> data = longKeys(350);  // 4 level-1 blocks
  const std::vector<std::uint8_t> grown = grownByInserts(data);
  const MemReadable file("grown.PX", grown);
  std::vector<IndexBlockEntry> back;
  const IndexTreeInfo info = readIndexTree(file, &back, 0xFFFF);
  EXPECT_EQ(info.root, 3);
  EXPECT_EQ(info.levels, 2);
  ASSERT_EQ(back.size(), data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(back[i].key, data[i].key) << i;
    EXPECT_EQ(back[i].block, data[i].block) << i;
  }
  // Every block is on the chain, so it is sound, though not in block order.
  EXPECT_TRUE(indexChainProblems(file, info).empty());
  EXPECT_EQ(recordsOnChain(grown).size(), le32(&grown[6]));
}

TEST(PrimaryIndexFile, TheIndexOfATableTheOriginalEmptiedReadsWithoutRecords) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  const std::string base = kalvon::test::worldFixturesDir() +
                           "/delphi-pascal-archive+hr-personal/HR_Personal/source/base/avoir_a.";
  for (const char* ext : {"PX", "YG0", "YG4"}) {
    SCOPED_TRACE(ext);
    const MemReadable file(base + ext, slurp(base + ext));
    std::vector<IndexBlockEntry> level1;
    const IndexTreeInfo info = readIndexTree(file, &level1, 1);
    EXPECT_EQ(info.fileBlocks, 1);  // one block holding no record, 0 levels
    EXPECT_EQ(info.levels, 0);
    EXPECT_EQ(info.indexedRecords, 0u);
    EXPECT_TRUE(level1.empty());
    EXPECT_TRUE(indexChainProblems(file, info).empty());
  }
}

// A table of (kod Alpha `keyWidth`, nev Alpha 30) keyed on kod, with
// `records` records in key order and a case-insensitive index on nev.
TableLocation wideKeyTable(const std::string& dir, int keyWidth, int records) {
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

#ifdef KALVON_HAVE_PXLIB
TEST(IndexLayout, PxlibReadsEveryIndexFileOfATableAtOneTwoAndThreeLevels) {
  struct Case {
    int keyWidth, records;
    std::size_t dataBlocks;  // 4 KiB blocks
    int pxLevels, yLevels;
  };
  const Case cases[] = {
      {20, 10, 1, 1, 1},       // one data block
      {40, 17400, 300, 2, 2},  // 44 keys a 2 KiB .PX block, 26 a .Y block
      {255, 1000, 72, 3, 3},   // 7 keys a .PX or .Y block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key width " + std::to_string(c.keyWidth));
    TempDir dir;
    const TableLocation t = wideKeyTable(dir.path(), c.keyWidth, c.records);
    ASSERT_EQ(TableReader(FileSystem::real(), t.dbPath()).header().fileBlocks, c.dataBlocks);
    EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});

    for (const char* name : {"t.PX", "t.YG0"}) {
      SCOPED_TRACE(name);
      const std::vector<std::uint8_t> bytes = slurp(dir.file(name));
      EXPECT_EQ(bytes[0x20], std::string(name) == "t.PX" ? c.pxLevels : c.yLevels);
      expectFreshLayout(bytes);
      // pxlib finds every record of the file, each in its block.
      const auto px = kalvon::test::readPxlibPrimaryIndex(dir.file(name));
      const auto expected = recordsOnChain(bytes);
      ASSERT_EQ(px.size(), le32(&bytes[6]));
      ASSERT_EQ(px.size(), expected.size());
      for (std::size_t i = 0; i < px.size(); ++i) {
        ASSERT_EQ(px[i].key, expected[i].key) << i;
        ASSERT_EQ(px[i].block, expected[i].block) << i;
        ASSERT_EQ(px[i].count, expected[i].count) << i;
        ASSERT_EQ(px[i].ownBlock, expected[i].ownBlock) << i;
      }
    }

    // pxlib reads the table through its .PX: every record, in key order.
    std::vector<std::string> keys;
    TableReader reader(FileSystem::real(), t.dbPath());
    reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
      keys.emplace_back(reinterpret_cast<const char*>(r),
                        strnlen(reinterpret_cast<const char*>(r), c.keyWidth));
    });
    kalvon::test::PxlibTable table(t.dbPath());
    if (c.pxLevels > 2) {
      // pxlib knows two levels: it takes the records of the first block on
      // the chain for level 2 and all others for level 1, so it counts the
      // records of the table twice and refuses the index, whatever its
      // layout.
      try {
        table.usePrimaryIndex(dir.file("t.PX"));
        ADD_FAILURE() << "pxlib took a three-level index";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Index file is for database with"), std::string::npos)
            << e.what();
      }
      continue;
    }
    table.usePrimaryIndex(dir.file("t.PX"));
    ASSERT_EQ(table.numRecords(), c.records);
    for (int i = 0; i < c.records; ++i) ASSERT_EQ(table.record(i)[0].text, keys[i]) << i;
  }
}
#endif

// Every way the engine writes index files gives the fresh layout: building
// them over blocks already in key order (the index files deleted), a
// rewrite that keeps the secondary index's order from its old .X (a field
// added), and one that sorts afresh (a widened key).
TEST(IndexLayout, EveryRewriteOfATableWritesTheFreshLayout) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const TableLocation&)> rewrite;
  };
  const Case cases[] = {
      {"index files deleted, blocks in key order",
       [](const std::string& dir, const TableLocation& t) {
         for (const char* f : {"t.PX", "t.YG0"}) std::remove((dir + "/" + f).c_str());
         setPrimaryKey(FileSystem::real(), t, {"kod"});
       }},
      {"a field added: the old index order kept",
       [](const std::string&, const TableLocation& t) {
         addFields(FileSystem::real(), t, {{"megj", FieldType::Alpha, 20}});
       }},
      {"the key widened",
       [](const std::string&, const TableLocation& t) {
         widenAlphaField(FileSystem::real(), t, "kod", 240);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const TableLocation t = wideKeyTable(dir.path(), 200, 400);
    c.rewrite(dir.path(), t);
    for (const char* name : {"t.PX", "t.YG0"}) {
      SCOPED_TRACE(name);
      const std::vector<std::uint8_t> bytes = slurp(dir.file(name));
      EXPECT_GE(bytes[0x20], 2) << "levels";
      expectFreshLayout(bytes);
    }
    EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});
  }
}

// A keyed table whose .PX has three blocks (two levels: 14 records a data
// block, 7 keys a .PX block), to damage the chains of its index files.
TEST(IndexLayout, VerifyNamesEveryFaultOfAnIndexChain) {
  const auto at = [](std::size_t b) { return 0x800 + (b - 1) * 2048; };
  struct Case {
    const char* name;
    const char* file;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* problem;
  };
  const Case cases[] = {
      {"root off the chain (first 2)", "t.PX",
       [&](auto& f) {
         putLe16(&f[0x0E], 2);
         putLe16(&f[at(1)], 0);
         putLe16(&f[at(2) + 2], 0);
       },
       "block 1 is not on the block chain"},
      {"chain cut short", "t.PX", [&](auto& f) { putLe16(&f[at(2)], 0); },
       "block 3 is not on the block chain"},
      {"chain loops", "t.PX", [&](auto& f) { putLe16(&f[at(3)], 2); },
       "the chain loops: block 3 leads back to block 2"},
      {"next outside the file", "t.PX", [&](auto& f) { putLe16(&f[at(2)], 40); },
       "block 2 names block 40 as its next, outside the file's 3 blocks"},
      {"previous disagrees", "t.PX", [&](auto& f) { putLe16(&f[at(3) + 2], 1); },
       "block 3 follows block 2 on the chain but names block 1 as its previous"},
      {"header's first block not the chain's", "t.PX", [](auto& f) { putLe16(&f[0x0E], 2); },
       "the header's first block 2 is not the start of the chain"},
      {"header's last block not the chain's", "t.PX", [](auto& f) { putLe16(&f[0x10], 2); },
       "the header's last block is 2 but the chain ends at block 3"},
      {"header names no first block", "t.PX", [](auto& f) { putLe16(&f[0x0E], 0); },
       "the header names no first block"},
      {"a .Y's chain loops", "t.YG0", [&](auto& f) { putLe16(&f[at(2)], 1); },
       "the chain loops: block 2 leads back to block 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const TableLocation t = wideKeyTable(dir.path(), 255, 100);
    std::vector<std::uint8_t> f = slurp(dir.file(c.file));
    ASSERT_EQ(le16(&f[0x0C]), 3u);
    c.damage(f);
    spill(dir.file(c.file), f);
    const std::vector<std::string> problems = verifyTable(FileSystem::real(), t);
    bool named = false;
    for (const std::string& p : problems) {
      EXPECT_NE(p.find(c.file), std::string::npos) << p;
      EXPECT_EQ(p.find('\n'), std::string::npos) << p;
      named |= p.find(c.problem) != std::string::npos;
    }
    EXPECT_TRUE(named) << ::testing::PrintToString(problems);
    // The tree itself still reads: only the chain is at fault.
    EXPECT_LE(problems.size(), 2u) << ::testing::PrintToString(problems);
  }
}

// An index that shrank keeps its old blocks in the file: a .PX (or .Y) of
// three blocks with one in use, root 1 and one level, blocks 2 and 3 left
// with their old links (the last one empty), none of them on the chain. Such
// spare blocks are no fault; a block of the tree off the chain or past the
// blocks in use, or a chain that runs on into the spare blocks, still is.
TEST(IndexLayout, SpareBlocksOfAShrunkIndexAreNoFault) {
  // Appends blocks 2 and 3 to a one-block index: 2 a copy of block 1
  // chained 1 <- 2 -> 3, 3 holding no record; the header counts 3 blocks in
  // the file and `used` in use.
  const auto withSpareBlocks = [](std::vector<std::uint8_t>& f, std::uint16_t used) {
    const std::size_t headerSize = le16(&f[2]), blockSize = f[5] * 1024u;
    ASSERT_EQ(le16(&f[0x0C]), 1u);
    ASSERT_EQ(f.size(), headerSize + blockSize);
    std::vector<std::uint8_t> second(f.begin() + static_cast<std::ptrdiff_t>(headerSize), f.end());
    std::vector<std::uint8_t> third(blockSize, 0);
    putLe16(&second[0], 3);
    putLe16(&second[2], 1);
    putLe16(&third[2], 2);
    putLe16(&third[4], static_cast<std::uint16_t>(-static_cast<int>(le16(&f[0]))));
    f.insert(f.end(), second.begin(), second.end());
    f.insert(f.end(), third.begin(), third.end());
    putLe16(&f[0x0A], used);
    putLe16(&f[0x0C], 3);
    putLe16(&f[0x3A], 3);
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* problem;  // nullptr: none
  };
  const Case cases[] = {
      {"two spare blocks past the one in use", [&](auto& f) { withSpareBlocks(f, 1); }, nullptr},
      {"spare blocks counted in use, off the tree and the chain",
       [&](auto& f) { withSpareBlocks(f, 3); }, nullptr},
      {"the chain runs on into the spare blocks",
       [&](auto& f) {
         withSpareBlocks(f, 1);
         putLe16(&f[le16(&f[2])], 2);  // block 1's next
       },
       "the header's last block is 1 but the chain ends at block 3"},
      {"the tree's block past the blocks in use",
       [&](auto& f) {
         withSpareBlocks(f, 1);
         putLe16(&f[0x0A], 0);
       },
       "block 1 of the index tree lies past the 0 blocks the header counts in use"},
      {"the tree's block off the chain",
       [&](auto& f) {
         withSpareBlocks(f, 3);
         putLe16(&f[0x0E], 2);  // the chain 2 -> 3, the root 1 off it
         putLe16(&f[0x10], 3);
         putLe16(&f[le16(&f[2]) + f[5] * 1024u + 2], 0);
       },
       "block 1 is not on the block chain"},
  };
  for (const char* file : {"t.PX", "t.YG0"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      TempDir dir;
      const TableLocation t = wideKeyTable(dir.path(), 16, 20);
      std::vector<std::uint8_t> f = slurp(dir.file(file));
      c.change(f);
      spill(dir.file(file), f);
      const std::vector<std::string> problems = verifyTable(FileSystem::real(), t);
      if (c.problem == nullptr) {
        EXPECT_EQ(problems, std::vector<std::string>{});
        continue;
      }
      ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
      EXPECT_NE(problems[0].find(file), std::string::npos) << problems[0];
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
    }
  }
}

// ------------------------------------------------------------ secondary index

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

TEST(SecondaryIndexFile, DefinitionsOfRealFiles) {
  KALVON_REQUIRE_FIXTURES();
  for (const SecondaryFixture& fx : kSecondaryFixtures) {
    SCOPED_TRACE(fx.x);
    const SecondaryIndexDef d = readSecondaryIndexDef(MemReadable(fx.x, slurp(fixture(fx.x))));
    EXPECT_EQ(d.name, fx.def.name);
    EXPECT_EQ(d.fieldNumbers, fx.def.fieldNumbers);
    EXPECT_EQ(d.composite, fx.def.composite);
    EXPECT_EQ(d.maintained, fx.def.maintained);
    EXPECT_EQ(d.caseInsensitive, fx.def.caseInsensitive);
    EXPECT_FALSE(d.descending);
    EXPECT_FALSE(d.unique);
  }
}

SecondaryIndexTable indexTableOf(const DataFile& db, const std::string& base) {
  SecondaryIndexTable t;
  for (int i = 0; i < db.numFields; ++i) t.fields.push_back({db.names[i], db.fields[i]});
  t.keyFieldCount = db.keyFields;
  t.blockSizeKiB = db.bytes[5];
  t.versionId = db.bytes[0x39];
  t.sortOrder = db.bytes[0x29];
  t.sortOrderName = db.sortOrderName;
  t.codePage = le16(&db.bytes[0x6A]);
  t.sequence = le16(&db.bytes[0x12]);
  t.changeCount1 = db.bytes[0x2D];
  t.changeCount2 = db.bytes[0x2E];
  t.baseName = base;
  return t;
}

// Offsets of an index file's header that differ from the original for
// reasons docs/index-format.md gives: sequence and change counters, the
// update time, the engine's memory addresses, the name of the file the
// original was first written under ("resttemp.X02").
bool explainedHeaderByte(std::size_t off, bool xFile, std::size_t nf, std::uint8_t version) {
  const std::size_t names = xFile ? 0x78 + 2 * nf : 0x58 + 2 * nf;
  const std::size_t nameEnd = names + 4 + (xFile ? 4 * nf : 0) + (version >= 0x0C ? 261 : 79);
  return (off >= 0x12 && off < 0x14) || (off >= 0x16 && off < 0x1E) ||
         (off >= 0x2C && off < 0x30) || (off >= 0x30 && off < 0x38) ||
         (off >= 0x49 && off < 0x4D) || (off >= 0x60 && off < 0x64) ||
         (off >= names && off < nameEnd);
}

TEST(SecondaryIndexFile, RebuiltFromTheDataMatchesTheOriginal) {
  KALVON_REQUIRE_FIXTURES();
  for (const SecondaryFixture& fx : kSecondaryFixtures) {
    SCOPED_TRACE(fx.x);
    const DataFile db(fixture(fx.db));
    std::vector<IndexedRecord> records;
    for (const DataFile::Block& b : db.blocks)
      for (const std::string& r : b.records) records.push_back({r, b.number});
    const SecondaryIndexTable table = indexTableOf(db, "t");
    MemWritable x("t.X"), y("t.Y");
    writeSecondaryIndex(FileSystem::real(), x, y, table, fx.def, fx.slot, records,
                        SortOrder::lookup(table.sortOrder, table.sortOrderName, table.codePage));

    const std::vector<std::uint8_t> ox = slurp(fixture(fx.x)), oy = slurp(fixture(fx.y));
    ASSERT_EQ(x.bytes.size(), ox.size());
    ASSERT_EQ(y.bytes.size(), oy.size());
    const std::size_t nf = le16(&ox[0x21]);
    for (std::size_t i = 0; i < ox.size(); ++i) {
      if (i < 0x800 && explainedHeaderByte(i, true, nf, ox[0x39])) continue;
      ASSERT_EQ(x.bytes[i], ox[i]) << fx.x << " differs at 0x" << std::hex << i;
    }
    for (std::size_t i = 0; i < oy.size(); ++i) {
      if (i < 0x800 && explainedHeaderByte(i, false, nf - 1, oy[0x39])) continue;
      ASSERT_EQ(y.bytes[i], oy[i]) << fx.y << " differs at 0x" << std::hex << i;
    }
    // Our own .Y reads as a valid tree over our .X.
    std::vector<IndexBlockEntry> level1;
    const IndexTreeInfo info =
        readIndexTree(MemReadable("t.Y", y.bytes), &level1, le16(&x.bytes[0x0C]));
    EXPECT_EQ(info.indexedRecords, records.size());
    // And the definition reads back.
    const SecondaryIndexDef back = readSecondaryIndexDef(MemReadable("t.X", x.bytes));
    EXPECT_EQ(back.name, fx.def.name);
    EXPECT_EQ(back.fieldNumbers, fx.def.fieldNumbers);
  }
}

// A keyed table of (id Long, nev Alpha 12) for the secondary tests: the
// records in the order given, `perBlock` to a data block.
// A table keyed by its first field, in the Hungarian order, 1 KiB blocks.
SecondaryIndexTable hungarianTable(std::string baseName, std::vector<IndexTableField> fields) {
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

// The field numbers of an .X file list the indexed fields' numbers in the
// table, then positions in the file; only the table's key length tells
// where one list ends when an indexed field sits at its own position.
TEST(SecondaryIndexFile, DefinitionReadsBackWithTheTablesKeyLength) {
  struct Case {
    std::vector<int> fields;
    int keyFields;
  };
  const Case cases[] = {{{3, 2}, 1}, {{2, 3}, 1}, {{2}, 1},   {{4, 2, 3}, 1},
                        {{3}, 2},    {{3, 4}, 2}, {{2, 1}, 0}};
  for (const Case& c : cases) {
    SecondaryIndexTable table;
    table.fields = {{"id", {FieldType::Long, 4}},
                    {"nev", {FieldType::Alpha, 12}},
                    {"varos", {FieldType::Alpha, 10}},
                    {"irsz", {FieldType::Alpha, 4}}};
    table.keyFieldCount = c.keyFields;
    table.baseName = "ugyfel";
    SecondaryIndexDef def{"ix", c.fields, true, true, true, false, false};
    MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
    writeSecondaryIndex(FileSystem::real(), x, y, table, def, 0, {}, SortOrder::hungarian());
    const SecondaryIndexDef back =
        readSecondaryIndexDef(MemReadable("ugyfel.XG0", x.bytes), c.keyFields);
    EXPECT_EQ(back.fieldNumbers, c.fields) << "key fields: " << c.keyFields;
  }
}

TEST(SecondaryIndexFile, CaseInsensitiveOrderTiesOnTheKeyAndSpansBlocks) {
  // Names in code page 1250: accents and letter case, duplicates, nulls.
  const std::vector<std::string> names = {"kovacs",
                                          "Kovacs",
                                          "KOVACS",
                                          "\xC1"
                                          "bel",
                                          "abel",
                                          "Abel",
                                          "",
                                          "zoltan",
                                          "Szabo",
                                          "szabo",
                                          "\xE1"
                                          "bel",
                                          "cs",
                                          "Cz"};
  std::vector<std::pair<int, std::string>> data;
  for (int i = 0; i < 300; ++i)
    data.push_back({1000 - 3 * i, names[static_cast<std::size_t>(i * 7) % names.size()]});
  const SmallTable t(data, 40);
  SecondaryIndexDef def{"idx_nev", {2}, true, true, true, false, false};
  MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
  const SortOrder& order = SortOrder::hungarian();
  writeSecondaryIndex(FileSystem::real(), x, y, t.table, def, 0, t.records, order);

  // X records: nev (12), id (4), block (2); 1 KiB blocks hold 56 of them.
  const std::size_t rec = 18, perBlock = (1024 - 6) / rec;
  ASSERT_EQ(le32(&x.bytes[6]), 300u);
  const std::size_t blocks = le16(&x.bytes[0x0C]);
  ASSERT_EQ(blocks, (300 + perBlock - 1) / perBlock);
  ASSERT_EQ(x.bytes.size(), 0x800 + 1024 * blocks);
  std::vector<std::string> xrecs;
  std::multiset<std::string> seen;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* p = &x.bytes[0x800 + 1024 * b];
    EXPECT_EQ(le16(p), b + 1 < blocks ? b + 2 : 0);
    EXPECT_EQ(le16(p + 2), b);
    const std::size_t n = le16(p + 4) / rec + 1;
    EXPECT_EQ(n, std::min(perBlock, 300 - b * perBlock));
    for (std::size_t i = 0; i < n; ++i)
      xrecs.emplace_back(reinterpret_cast<const char*>(p + 6 + i * rec), rec);
  }
  ASSERT_EQ(xrecs.size(), 300u);
  std::map<std::string, std::uint16_t> blockOf;  // id bytes -> data block
  for (const IndexedRecord& r : t.records) blockOf[std::string(r.data.substr(0, 4))] = r.block;
  for (std::size_t i = 0; i < xrecs.size(); ++i) {
    const std::string& r = xrecs[i];
    EXPECT_EQ(getBe16(r, 16) ^ 0x8000u, blockOf.at(r.substr(12, 4))) << i;
    if (i == 0) continue;
    const std::string& q = xrecs[i - 1];
    const int c = order.compareCaseInsensitive(std::string_view(q).substr(0, 12),
                                               std::string_view(r).substr(0, 12));
    ASSERT_LE(c, 0) << "out of order at " << i;
    if (c == 0) {
      ASSERT_LT(q.substr(12, 4), r.substr(12, 4)) << "tie not ordered by key at " << i;
    }
  }
  std::set<std::string> ids;
  for (const std::string& r : xrecs) ids.insert(r.substr(12, 4));
  EXPECT_EQ(ids.size(), 300u);

  // The .Y: one record per .X block, its first key and record count.
  std::vector<IndexBlockEntry> level1;
  readIndexTree(MemReadable("ugyfel.YG0", y.bytes), &level1, static_cast<std::uint32_t>(blocks));
  ASSERT_EQ(level1.size(), blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    EXPECT_EQ(level1[b].key, xrecs[b * perBlock].substr(0, 16));
    EXPECT_EQ(level1[b].block, b + 1);
  }
  EXPECT_EQ(readSecondaryIndexDef(MemReadable("ugyfel.XG0", x.bytes)).caseInsensitive, true);
}

// A value's field may hold bytes after the NUL that ends it (a program that
// shortened a name in place): the index record keeps every byte of the
// field (upper-cased by a case-insensitive index), and orders the record by
// the value alone, like its neighbours whose padding is all NUL.
TEST(SecondaryIndexFile, RecordsKeepBytesAfterTheirValuesEnd) {
  struct Order {
    std::uint8_t id;
    std::string_view name;
    std::uint16_t codePage;
  };
  const Order orders[] = {{kSortOrderHungarian, kSortOrderNameHungarian, kCodePageHungarian},
                          {0x4C, "DBWINUS0", 1252},
                          {0x62, "ANSIINTL", 1252}};
  const std::vector<std::string> values = {
      "kov\xE1"
      "cs",
      std::string("ab\0cd", 5),
      "Ab",
      std::string("ab\0\0\0\0\0\0\0\0\0z", 12),
      "",
      std::string("\0x", 2),
      "csaba",
      "zz\xE9zzzzzzzzz",  // the whole field
      "ab",
      std::string("Kov\xC1"
                  "cs\0"
                  "abc",
                  9)};
  std::vector<std::pair<int, std::string>> data;
  for (int i = 0; i < 60; ++i)
    data.push_back({7 * i % 61, values[static_cast<std::size_t>(i) % values.size()]});
  for (const Order& o : orders) {
    for (const bool caseInsensitive : {false, true}) {
      for (const bool descending : {false, true}) {
        SCOPED_TRACE(std::string(o.name) + (caseInsensitive ? " case-insensitive" : "") +
                     (descending ? " descending" : ""));
        SmallTable t(data, 5);
        t.table.sortOrder = o.id;
        t.table.sortOrderName = std::string(o.name);
        t.table.codePage = o.codePage;
        const SortOrder& order = SortOrder::lookup(o.id, o.name, o.codePage);
        SecondaryIndexDef def{"idx_nev", {2}, true, true, caseInsensitive, descending, false};
        MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
        writeSecondaryIndex(FileSystem::real(), x, y, t.table, def, 0, t.records, order);

        // nev (12), id (4), block (2), in the order the values' weights and
        // then the ids give.
        std::vector<std::string> expected;
        for (const IndexedRecord& r : t.records) {
          std::string field(r.data.substr(4, 12));
          if (caseInsensitive) order.upperCase(field);
          std::string rec = field + std::string(r.data.substr(0, 4)) + "  ";
          putBe(reinterpret_cast<std::uint8_t*>(rec.data() + 16), 0x8000u + r.block, 2);
          expected.push_back(rec);
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const std::string& a, const std::string& b) {
                           int c = order.compare(a.substr(0, 12), b.substr(0, 12));
                           if (descending) c = -c;
                           return c != 0 ? c < 0 : a.substr(12, 4) < b.substr(12, 4);
                         });
        const std::size_t rec = 18, perBlock = (1024 - 6) / rec;
        std::vector<std::string> written;
        for (std::size_t b = 0; written.size() < t.records.size(); ++b) {
          ASSERT_LE(0x800 + 1024 * (b + 1), x.bytes.size());
          const std::uint8_t* p = &x.bytes[0x800 + 1024 * b];
          for (std::size_t i = 0; i < perBlock && written.size() < t.records.size(); ++i)
            written.emplace_back(reinterpret_cast<const char*>(p + 6 + i * rec), rec);
        }
        EXPECT_EQ(written, expected);
      }
    }
  }
}

// Numbers, running backwards or not, before, after or without a text field
// in the index: each record holds the values as stored, in the order their
// values (and then the keys) give, whether the sort spills or not.
TEST(SecondaryIndexFile, NumbersBackwardsAndForwardsKeepTheirStoredBytes) {
  const SecondaryIndexTable table = hungarianTable(
      "t",
      {{"id", {FieldType::Long, 4}}, {"n", {FieldType::Long, 4}}, {"nev", {FieldType::Alpha, 8}}});
  const std::vector<std::string> names = {"b", "a", "", "cs", "A", "d"};
  auto number = [](std::int32_t v) {
    std::string b(4, '\0');
    putBe(reinterpret_cast<std::uint8_t*>(b.data()), static_cast<std::uint32_t>(v) ^ 0x80000000u,
          4);
    return b;
  };
  std::vector<std::string> rows;
  std::vector<std::int32_t> ns;
  for (int i = 0; i < 240; ++i) {
    ns.push_back(i * 37 % 11 - 5);
    std::string r = number(i) + number(ns.back()) + std::string(8, '\0');
    r.replace(8, names[static_cast<std::size_t>(i) % names.size()].size(),
              names[static_cast<std::size_t>(i) % names.size()]);
    rows.push_back(r);
  }
  std::vector<IndexedRecord> records;
  for (std::size_t i = 0; i < rows.size(); ++i)
    records.push_back({rows[i], static_cast<std::uint16_t>(1 + i / 30)});
  const SortOrder& order = SortOrder::hungarian();
  struct Case {
    const char* what;
    std::vector<int> fields;
    std::vector<bool> descending;
  };
  const Case cases[] = {{"n backwards", {2}, {true}},
                        {"n forwards", {2}, {false}},
                        {"nev, then n backwards", {3, 2}, {false, true}},
                        {"n backwards, then nev", {2, 3}, {true, false}},
                        {"nev backwards, then n", {3, 2}, {true, false}}};
  for (const Case& c : cases) {
    for (const std::size_t budget : {std::numeric_limits<std::size_t>::max(), std::size_t{2048}}) {
      SCOPED_TRACE(std::string(c.what) + (budget < 4096 ? ", spilled" : ""));
      SecondaryIndexDef def{"ix", c.fields, true, true, false, true, false, c.descending};
      TempDir scratch;
      SecondaryIndexBuilder b(table, def, 0, order,
                              SortScratch(FileSystem::real(), scratch.path(), "t", budget));
      for (const IndexedRecord& r : records) b.add(r.data, r.block);
      MemWritable x("t.XG0"), y("t.YG0");
      b.finish(x, y, table);

      std::vector<std::size_t> sorted(rows.size());
      for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
      std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b2) {
        for (std::size_t f = 0; f < c.fields.size(); ++f) {
          int cmp = c.fields[f] == 2 ? (ns[a] < ns[b2]   ? -1
                                        : ns[a] > ns[b2] ? 1
                                                         : 0)
                                     : order.compare(rows[a].substr(8, 8), rows[b2].substr(8, 8));
          if (c.descending[f]) cmp = -cmp;
          if (cmp != 0) return cmp < 0;
        }
        return a < b2;
      });
      std::size_t rec = 4 + 2;  // the key and the block
      for (int f : c.fields) rec += f == 2 ? 4 : 8;
      ASSERT_EQ(le32(&x.bytes[6]), rows.size());
      const std::size_t perBlock = (1024 - 6) / rec;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::size_t r = sorted[i];
        std::string want;
        for (int f : c.fields) want += f == 2 ? rows[r].substr(4, 4) : rows[r].substr(8, 8);
        want += rows[r].substr(0, 4);
        want += std::string(2, '\0');
        putBe(reinterpret_cast<std::uint8_t*>(want.data() + want.size() - 2),
              0x8000u + records[r].block, 2);
        const std::size_t at = 0x800 + 1024 * (i / perBlock) + 6 + (i % perBlock) * rec;
        ASSERT_LE(at + rec, x.bytes.size());
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(&x.bytes[at]), rec), want)
            << "position " << i;
      }
    }
  }
}

TEST(SecondaryIndexFile, HostileHeadersGiveCleanErrors) {
  const SmallTable t({{1, "a"}, {2, "b"}}, 10);
  MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
  writeSecondaryIndex(FileSystem::real(), x, y, t.table,
                      {"idx_nev", {2}, true, true, true, false, false}, 0, t.records,
                      SortOrder::hungarian());
  const std::size_t namesAt = 0x78 + 6 + 4 + 12 + 261;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* message;
    paradox::ErrorKind kind = paradox::ErrorKind::Damaged;
  };
  const Case cases[] = {
      {"truncated", [](auto& f) { f.resize(0x60); }, "too short"},
      {"header beyond the file", [](auto& f) { f.resize(0x700); }, "header size"},
      {"a .PX", [](auto& f) { f[4] = 1; }, "file type"},
      {"field counts disagree", [](auto& f) { putLe16(&f[0x23], 1); }, "field counts"},
      {"too many fields", [](auto& f) { putLe16(&f[0x21], 900); }, "field counts"},
      {"no block number field", [](auto& f) { f[0x78 + 4] = 1; }, "block number"},
      {"names without end",
       [=](auto& f) { std::fill(f.begin() + namesAt, f.begin() + 0x800, 'A'); }, "ends inside"},
      {"format 3", [](auto& f) { f[0x39] = 3; }, "format 3", paradox::ErrorKind::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = x.bytes;
    c.damage(bytes);
    try {
      readSecondaryIndexDef(MemReadable("/db/evil.XG0", bytes));
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find("/db/evil.XG0"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

#ifdef KALVON_HAVE_PXLIB
TEST(PxlibReader, ReadsARealTable) {
  KALVON_REQUIRE_FIXTURES();
  kalvon::test::PxlibTable t(fixture("db/AREACODES.DB"), "UTF-8");
  ASSERT_EQ(t.fields().size(), 3u);
  EXPECT_EQ(t.fields()[0].name, "AC");
  EXPECT_EQ(t.fields()[0].type, 1);
  EXPECT_EQ(t.fields()[0].length, 5);
  const auto rows = t.records();
  ASSERT_EQ(rows.size(), 370u);
  EXPECT_EQ(rows[0][0].str(), "201");
  EXPECT_EQ(t.header().primaryKeyFields, 1);
}
#endif

}  // namespace
}  // namespace paradox
