// Where verify puts the indexes it builds to compare with: beside the table,
// whatever the system's scratch folder is like (full, unwritable, missing),
// made under names of their own and removed at the end, and no file it did
// not make deleted, there or beside the table. What verify says of an index
// tree's chain: every fault named, and a shrunk index's spare blocks none.
#include "paradox/rewrite/Verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/format/SortOrder.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
#include "support/IndexFiles.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::folderSnapshot;
using kalvon::test::TempDir;
using kalvon::test::writeFile;

namespace {

// How the system's scratch folder (or the table's folder) takes new files.
enum class Refusal { None, DiskFull, Denied };

// The real file system, with a scratch folder of the test's choosing and
// new files refused in one folder as a full or read-only disk refuses them.
class ScratchTestFileSystem final : public ForwardingFileSystem {
 public:
  ScratchTestFileSystem(std::string scratch, std::string refusingDir, Refusal refusal)
      : ForwardingFileSystem(FileSystem::real()),
        scratch_(std::move(scratch)),
        refusingDir_(std::move(refusingDir)),
        refusal_(refusal) {}

  std::unique_ptr<WritableFile> create(const std::string& path) override {
    calls.push_back("create " + path);
    if (refusal_ != Refusal::None && fs::path(path).parent_path() == fs::path(refusingDir_)) {
      if (refusal_ == Refusal::DiskFull)
        throw EDBEngineError("Cannot create " + path + ": No space left on device",
                             ErrorKind::DiskFull);
      throw EDBEngineError("Cannot create " + path + ": Permission denied", ErrorKind::Other);
    }
    return ForwardingFileSystem::create(path);
  }
  void remove(const std::string& path) override {
    // Only a file this run made before may go.
    if (std::find(calls.begin(), calls.end(), "create " + path) == calls.end())
      ADD_FAILURE() << path << " was deleted but not made by verify";
    calls.push_back("remove " + path);
    ForwardingFileSystem::remove(path);
  }
  std::string scratchFolder() override { return scratch_; }

  std::vector<std::string> calls;  // "create PATH", "remove PATH", in order

 private:
  std::string scratch_, refusingDir_;
  Refusal refusal_;
};

// Table t (id Long, the key; nev Alpha) of `n` records with the secondary
// indexes nev and id_nev, sound.
TableLocation soundTable(const std::string& dir, int n) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 20}};
  int id = 0;
  createTableWithRecords(FileSystem::real(), dir, "t", fields, 1, TableSettings{},
                         [&](std::uint8_t* r) {
                           if (id == n) return false;
                           encodeInteger(fields[0], ++id, r);
                           encodeAlpha(fields[1], "név " + std::to_string((id * 7919) % n), r + 4);
                           return true;
                         });
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  addSecondaryIndex(FileSystem::real(), t, "id_nev", {"id", "nev"}, false);
  return t;
}

TEST(VerifyScratch, AHealthyTableVerifiesCleanWhateverTheScratchFolderIs) {
  struct Case {
    const char* what;
    bool scratchExists;
    Refusal scratchRefuses;
    Refusal tableFolderRefuses;  // then the scratch folder (sound) takes the copies
  };
  const Case cases[] = {
      {"the scratch folder is full", true, Refusal::DiskFull, Refusal::None},
      {"the scratch folder cannot be written", true, Refusal::Denied, Refusal::None},
      {"the scratch folder does not exist", false, Refusal::None, Refusal::None},
      {"the table's folder takes no new file", true, Refusal::None, Refusal::Denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string tableDir = dir.file("adatok");
    fs::create_directory(tableDir);
    const TableLocation t = soundTable(tableDir, 2000);
    const std::string scratch = dir.file("tmp");
    if (c.scratchExists) {
      fs::create_directory(scratch);
      // Files of others under every name verify ever took there.
      for (int n = 1; n <= 300; ++n)
        writeFile(
            scratch + "/kalvon-verify-" + std::to_string(::getpid()) + "-" + std::to_string(n),
            "another program's");
    }
    const auto tableFilesBefore = folderSnapshot(tableDir);
    const auto snapshotOfScratch = [&] {
      return fs::exists(scratch) ? folderSnapshot(scratch) : std::map<std::string, std::string>{};
    };
    const auto scratchBefore = snapshotOfScratch();

    ScratchTestFileSystem watched(
        scratch, c.tableFolderRefuses != Refusal::None ? tableDir : scratch,
        c.tableFolderRefuses != Refusal::None ? c.tableFolderRefuses : c.scratchRefuses);
    SortOptions small;
    small.memoryBudget = 64 * 1024;  // the sorts spill too
    EXPECT_EQ(tableProblems(watched, t, small), std::vector<TableProblem>{});

    // Nothing left behind, nothing of others touched.
    EXPECT_EQ(folderSnapshot(tableDir), tableFilesBefore);
    EXPECT_EQ(snapshotOfScratch(), scratchBefore);
    EXPECT_FALSE(watched.calls.empty());
  }
}

}  // namespace

// ----------------------------------------------------- the trees' chains

namespace paradox {
namespace {

using kalvon::test::TempDir;
using namespace indextest;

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

}  // namespace
}  // namespace paradox

// ------------------------------------------- an index out of step with its table

namespace {

// Writes the table's first secondary index anew over its records as
// `change` leaves them, sorted by `order`: an index that does not agree with
// its table in the way the test chooses.
void rewriteFirstIndex(const TableLocation& t,
                       const std::function<void(std::vector<std::string>&)>& change,
                       const SortOrder& order) {
  TableReader reader(FileSystem::real(), t.dbPath());
  const TableHeader h = reader.header();
  const auto indexes = listSecondaryIndexes(FileSystem::real(), t);
  ASSERT_FALSE(indexes.empty());
  std::vector<std::string> rows;
  std::vector<std::uint16_t> blocks;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t b) {
    rows.emplace_back(reinterpret_cast<const char*>(r), h.recordSize);
    blocks.push_back(b);
  });
  change(rows);
  std::vector<IndexedRecord> records;
  for (std::size_t i = 0; i < rows.size(); ++i) records.push_back({rows[i], blocks[i]});
  fs::remove(t.dir + "/" + indexes[0].xName);
  fs::remove(t.dir + "/" + indexes[0].yName);
  auto x = FileSystem::real().create(t.dir + "/" + indexes[0].xName);
  auto y = FileSystem::real().create(t.dir + "/" + indexes[0].yName);
  writeSecondaryIndex(FileSystem::real(), *x, *y, secondaryIndexTableOf(h, t.base), indexes[0].def,
                      0, records, order);
  x->close();
  y->close();
}

// A table of clients keyed on id (a Long) with a case-insensitive index on
// their names (Alpha 20).
TableLocation clientsWithANameIndex(const kalvon::test::TempDir& dir,
                                    const std::vector<std::string>& names) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 20}};
  createTable(FileSystem::real(), dir.path(), "ugyfel", fields, 1, TableSettings{});
  TableLocation t = *locateTable(FileSystem::real(), dir.path(), "ugyfel");
  std::vector<RecordFiller> rows;
  for (std::size_t i = 0; i < names.size(); ++i)
    rows.push_back([&, i](const TableHeader& h, std::uint8_t* r) {
      encodeInteger(h.fields[0], static_cast<std::int64_t>(i + 1), r + h.fieldOffsets()[0]);
      encodeAlpha(h.fields[1], encodeText(names[i], 1250), r + h.fieldOffsets()[1]);
    });
  insertRecords(FileSystem::real(), t, rows);
  addSecondaryIndex(FileSystem::real(), t, "idx_nev", {"nev"}, true);
  return t;
}

}  // namespace

// An index whose records are not in the table's sort order (built under
// another order, say by byte order) would send the shop program's searches
// down the wrong branch: verify names the first pair out of order, and a
// rebuild repairs it. The records of a case-insensitive index hold the
// values upper-cased, as the original engine stores them.
TEST(IndexOrderCheck, NamesTheFirstPairOutOfTheSortOrderAndAReindexRepairsIt) {
  kalvon::test::TempDir dir;
  const TableLocation t = clientsWithANameIndex(
      dir, {"Balogh Attila", "Balogh Margit", "Balogh Łucja", "Balogh Ágnes"});
  ASSERT_TRUE(verifyTable(FileSystem::real(), t).empty());
  // The index as built: upper-cased names in the Hungarian order.
  {
    TableReader x(FileSystem::real(), dir.file("ugyfel.XG0"));
    std::vector<std::string> stored;
    x.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
      stored.push_back(decodeText(alphaBytes(x.header().fields[0], r), 1250));
    });
    EXPECT_EQ(stored, (std::vector<std::string>{"BALOGH ÁGNES", "BALOGH ATTILA", "BALOGH MARGIT",
                                                "BALOGH ŁUCJA"}));
  }

  // The same index written in byte order.
  rewriteFirstIndex(
      t, [](std::vector<std::string>&) {}, SortOrder::lookup(0x4C, "DBWINUS0", 1252));
  const auto problems = verifyTable(FileSystem::real(), t);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "ugyfel.XG0: entries 3 and 4 are out of the order of sort order 'anhundc' "
            "(\"BALOGH ŁUCJA\" before \"BALOGH ÁGNES\"); the index must be rebuilt");

  reindexTable(FileSystem::real(), t);
  EXPECT_TRUE(verifyTable(FileSystem::real(), t).empty());
}

// An index in the right order whose records are not the table's: a value
// that differs, a value held twice in place of another, or a record left
// out for one that repeats another's key. Verify tells them from the
// table's records alone.
TEST(IndexContentCheck, NamesAnIndexWhoseRecordsAreNotTheTablesAndAReindexRepairsIt) {
  // A record is the id (4 bytes), then the name (20 bytes).
  const auto setName = [](std::string& row, const std::string& name) {
    std::string stored = encodeText(name, 1250);
    stored.resize(20, '\0');
    row.replace(4, 20, stored);
  };
  const struct {
    const char* what;
    std::function<void(std::vector<std::string>&)> change;
  } cases[] = {{"a value that differs", [&](auto& rows) { setName(rows[1], "Balogh Mária"); }},
               {"a value held twice in place of another",
                [&](auto& rows) { rows[2].replace(4, 20, rows[1], 4, 20); }},
               {"a record left out for one with another's key",
                [&](auto& rows) { rows[3].replace(0, 4, rows[0], 0, 4); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    const TableLocation t = clientsWithANameIndex(
        dir, {"Balogh Attila", "Balogh Margit", "Balogh Ágnes", "Kovács Éva"});
    ASSERT_TRUE(verifyTable(FileSystem::real(), t).empty());
    rewriteFirstIndex(t, c.change, SortOrder::lookup(0, "anhundc", 1250));
    const auto problems = verifyTable(FileSystem::real(), t);
    ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
    EXPECT_EQ(problems[0],
              "ugyfel.XG0: the index records are not those of the table's records (values differ "
              "or repeat); the index must be rebuilt");
    reindexTable(FileSystem::real(), t);
    EXPECT_TRUE(verifyTable(FileSystem::real(), t).empty());
  }
}
