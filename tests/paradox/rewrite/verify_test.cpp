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
#include <map>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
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
