// Rewrites in bounded memory: every sort of a rewrite spilling gives the
// same files as every sort in memory, and an index's sort spills only
// through the file system the rewrite was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::readFile;

namespace {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A keyed table with a secondary index whose records arrive out of key
// order, written once with all sorts in memory and once with every sort
// spilling: the files must be the same bytes.
class BoundedRewrite : public ::testing::Test {
 protected:
  static void makeTable(const std::string& dir, const SortOptions& sort = {}) {
    std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 30}};
    createTable(FileSystem::real(), dir, "t", fields, 0, TableSettings{});
    auto t = *locateTable(FileSystem::real(), dir, "t");
    std::vector<RecordFiller> rows;
    std::mt19937 rnd(3);
    for (int i = 0; i < 3000; ++i) {
      const int id = static_cast<int>((i * 7919) % 3000);
      const std::string name = std::string(i % 2 ? "Ábel " : "abel ") + std::to_string(rnd() % 50);
      rows.push_back([id, name](const TableHeader& h, std::uint8_t* r) {
        const auto off = h.fieldOffsets();
        encodeInteger(h.fields[0], id, r + off[0]);
        encodeAlpha(h.fields[1], encodeText(name, h.codePage), r + off[1]);
      });
    }
    insertRecords(FileSystem::real(), t, rows, {}, sort);
    addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true, sort);
    setPrimaryKey(FileSystem::real(), t, {"id"}, {}, sort);
    addFields(FileSystem::real(), t, {{"megj", FieldType::Alpha, 20}}, {}, sort);
  }
};

TEST_F(BoundedRewrite, SpillingSortsWriteTheSameFilesAsSortsInMemory) {
  kalvon::test::TempDir inMemory, spilling;
  const SortOptions spill{4096};
  makeTable(inMemory.path());
  makeTable(spilling.path(), spill);
  const auto names = filesIn(inMemory.path());
  ASSERT_EQ(names, filesIn(spilling.path())) << "scratch files left or index files missing";
  for (const auto& n : names)
    EXPECT_EQ(readFile(fs::path(inMemory.path()) / n), readFile(fs::path(spilling.path()) / n))
        << n;
  EXPECT_TRUE(
      verifyTable(FileSystem::real(), *locateTable(FileSystem::real(), spilling.path(), "t"), spill)
          .empty());
}

// An index's sort spills only through the file system the engine was
// given: a scratch cannot be described without one, and a failing file
// system sees, and fails, every scratch file of the sort.
static_assert(!std::is_default_constructible_v<SortScratch>,
              "a sort's scratch names the file system its files go through");
static_assert(!std::is_constructible_v<SortScratch, std::nullptr_t>,
              "a sort's scratch names the file system its files go through");

TEST_F(BoundedRewrite, AnIndexSortSpillsThroughTheFileSystemItIsGiven) {
  kalvon::test::TempDir dir;
  makeTable(dir.path());
  const auto t = *locateTable(FileSystem::real(), dir.path(), "t");
  std::map<std::string, std::string> before;
  for (const auto& n : filesIn(dir.path())) before[n] = readFile(fs::path(dir.path()) / n);

  const auto isScratch = [](const kalvon::test::FsCall& c) {
    return c.op == "create" && c.path.find(".SRT.~kt") != std::string::npos;
  };
  {
    kalvon::test::FaultyFileSystem recording(FileSystem::real());
    addSecondaryIndex(recording, t, "nev2", {"nev"}, false, SortOptions{4096});
    const auto log = recording.log();
    EXPECT_GT(std::count_if(log.begin(), log.end(), isScratch), 2)
        << "the sort did not spill through the given file system";
  }
  // The same index again, its first scratch file failing: refused, and the
  // table as it was.
  std::size_t firstScratch = 0;
  {
    kalvon::test::FaultyFileSystem recording(FileSystem::real());
    addSecondaryIndex(recording, t, "nev2", {"nev"}, false, SortOptions{4096});
    for (const auto& c : recording.log())
      if (isScratch(c)) {
        firstScratch = c.seq;
        break;
      }
  }
  ASSERT_GT(firstScratch, 0u);
  for (const auto& n : filesIn(dir.path())) before[n] = readFile(fs::path(dir.path()) / n);
  kalvon::test::FaultyFileSystem failing(FileSystem::real());
  failing.failAt(firstScratch);
  EXPECT_THROW(addSecondaryIndex(failing, t, "nev2", {"nev"}, false, SortOptions{4096}),
               EDBEngineError);
  const auto after = filesIn(dir.path());
  EXPECT_EQ(after.size(), before.size()) << "scratch files left behind";
  for (const auto& [n, bytes] : before) EXPECT_EQ(readFile(fs::path(dir.path()) / n), bytes) << n;
}

}  // namespace
