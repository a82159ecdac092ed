// Reading the index trees (.PX, .YGn/.Ynn): the original engine's files
// read like their tables, an index grown by inserts read from its root
// whatever its chain's order, and hostile files refused with clean errors.
//
// The index of an emptied table, as the original engine leaves it (.PX and
// .Y files of hr-personal): no index record, levels 0 or 1, and no block or
// one that holds no record. Such a file reads as an index of nothing; what
// only looks like one (records left in it, a count, a deeper tree) is still
// refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "paradox/index/IndexTree.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "support/IndexFiles.h"
#include "support/TempDir.h"

using namespace paradox;

namespace {

// A one-block .PX over a Long key, as written for one data block.
std::vector<std::uint8_t> oneBlockIndex(const kalvon::test::TempDir& dir) {
  IndexTreeLayout layout;
  layout.keyFields = {{FieldType::Long, 4}};
  layout.tableName = "t.PX";
  std::string key(4, '\0');
  key[0] = '\x80';
  key[3] = '\x01';
  {
    auto out = FileSystem::real().create(dir.file("t.PX"));
    writeIndexTree(*out, layout, {{key, 1, 3}});
    out->close();
  }
  auto in = FileSystem::real().openRead(dir.file("t.PX"));
  std::vector<std::uint8_t> bytes(in->size());
  in->readAt(0, bytes.data(), bytes.size());
  return bytes;
}

TEST(EmptiedIndex, ReadsAsAnIndexOfNothingOnlyWhenItHoldsNothing) {
  constexpr std::size_t kHeader = 0x800;
  const auto emptyRoot = [](std::vector<std::uint8_t>& f) {
    putLe16(&f[kHeader + 4], static_cast<std::uint16_t>(-static_cast<int>(le16(&f[0]))));
  };
  const auto noRecords = [](std::vector<std::uint8_t>& f) { putLe32(&f[0x06], 0); };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* refusal;  // nullptr: read as empty
  };
  const Case cases[] = {
      {"levels 0, one empty block",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 0;
         emptyRoot(f);
       },
       nullptr},
      {"levels 1, one empty block",
       [&](auto& f) {
         noRecords(f);
         emptyRoot(f);
       },
       nullptr},
      {"no block, the root still 1",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 0;
         for (std::size_t at : {0x0A, 0x0C, 0x0E, 0x10}) putLe16(&f[at], 0);
         f.resize(kHeader);
       },
       nullptr},
      {"levels 0 but the block holds its record",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 0;
       },
       "index levels (0)"},
      {"an empty block but the header counts a record",
       [&](auto& f) {
         f[0x20] = 0;
         emptyRoot(f);
       },
       "index levels (0)"},
      {"an empty block under a deeper tree",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 2;
         emptyRoot(f);
       },
       "holds no record"},
  };
  kalvon::test::TempDir dir;
  const std::vector<std::uint8_t> written = oneBlockIndex(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = written;
    c.change(bytes);
    {
      auto out = FileSystem::real().create(dir.file(std::string(c.what) + ".PX"));
      out->append(bytes.data(), bytes.size());
      out->close();
    }
    auto in = FileSystem::real().openRead(dir.file(std::string(c.what) + ".PX"));
    std::vector<IndexBlockEntry> level1 = {{"old", 9, 9}};
    try {
      const IndexTreeInfo info = readIndexTree(*in, &level1, 5);
      EXPECT_EQ(c.refusal, nullptr) << "read as an index of " << info.indexedRecords << " records";
      EXPECT_TRUE(level1.empty());
      EXPECT_EQ(info.indexedRecords, 0u);
    } catch (const EDBEngineError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Damaged);
    }
  }
}

}  // namespace

// ----------------------------------------------------- reading the trees

namespace paradox {
namespace {

using kalvon::test::TempDir;
using namespace indextest;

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

}  // namespace
}  // namespace paradox
