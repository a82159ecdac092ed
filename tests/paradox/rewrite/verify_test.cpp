// Where verify puts the indexes it builds to compare with: beside the table,
// whatever the system's scratch folder is like (full, unwritable, missing),
// made under names of their own and removed at the end, and no file it did
// not make deleted, there or beside the table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/TableOps.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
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
