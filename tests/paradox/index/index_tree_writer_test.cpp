// Writing the index trees (.PX, .YGn/.Ynn): rebuilt from the data of the
// original engine's tables, the same bytes as its files; trees of every
// depth in the fresh layout that pxlib, an independent reader, walks; what
// the format cannot hold refused; and every rewrite of a table writing
// that layout.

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
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/IndexFiles.h"
#include "support/PxlibReader.h"  // declarations only; calls need KALVON_HAVE_PXLIB
#include "support/TempDir.h"

namespace paradox {
namespace {

using kalvon::test::TempDir;
using namespace indextest;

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

}  // namespace
}  // namespace paradox
