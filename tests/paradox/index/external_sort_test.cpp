// The external sort: order, stability and clean-up whether or not it
// spills.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/index/ExternalSort.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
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

struct SortCase {
  const char* name;
  std::size_t budget;
  std::size_t items;
  // Keys of any bytes, many sharing a few to twenty leading bytes, instead
  // of few distinct ones: items are spread over many values of many bytes.
  bool varied = false;
  // When not 0: at most this many runs (a long sort's runs grow).
  std::size_t mostRuns = 0;
};

class ExternalSorterTest : public ::testing::TestWithParam<SortCase> {};

enum class Behind { No, OnAThread, NoThreadToHave };

TEST_P(ExternalSorterTest, GivesItemsInKeyOrderKeepingEqualKeysInArrivalOrder) {
  const SortCase c = GetParam();
  kalvon::test::TempDir dir;
  std::mt19937 rnd(7);
  std::vector<std::pair<std::string, std::string>> items;
  // Long keys share their first 16 or 32 bytes (as repeated names do) and
  // end in zeros or go on past them, so that keys that are prefixes of
  // others and keys equal over many bytes meet.
  const std::string shared[] = {std::string(16, 'n'), std::string(32, 'n'),
                                std::string(15, 'n') + '\0' + std::string(16, 'n')};
  std::vector<std::string> stems;
  for (int i = 0; i < 8; ++i) {
    std::string stem(rnd() % 21, '\0');
    for (auto& ch : stem) ch = static_cast<char>(rnd() % 4 == 0 ? 'q' : rnd());
    stems.push_back(stem);
  }
  for (std::size_t i = 0; i < c.items && c.varied; ++i) {
    std::string key = rnd() % 4 == 0 ? std::string() : stems[rnd() % stems.size()];
    for (std::size_t n = rnd() % 24; n > 0; --n)
      key.push_back(static_cast<char>(rnd() % 3 == 0 ? rnd() % 4 : rnd()));
    items.emplace_back(key, std::to_string(i));
  }
  for (std::size_t i = 0; i < c.items && !c.varied; ++i) {
    // Few distinct keys, with bytes above 0x7F, so ties and sign matter.
    std::string key(1 + rnd() % 3, '\0');
    for (auto& ch : key) ch = static_cast<char>(rnd() % 4 == 0 ? 0xE1 : 'a' + rnd() % 3);
    if (rnd() % 2) {
      std::string tail(rnd() % 20, '\0');
      for (auto& ch : tail) ch = static_cast<char>(rnd() % 3 == 0 ? 0 : 'a' + rnd() % 2);
      key = shared[rnd() % 3] + tail;
    }
    items.emplace_back(key, std::to_string(i) + std::string(rnd() % 40, 'x'));
  }
  auto want = items;
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return static_cast<std::string_view>(a.first) < static_cast<std::string_view>(b.first);
  });
  // Sorted where they are, then with full buffers sorted behind on a thread
  // and without a thread to have: the same items out, through the same
  // calls on the same files (the runs are the same).
  std::vector<std::string> plainCalls;
  for (const Behind behind : {Behind::No, Behind::OnAThread, Behind::NoThreadToHave}) {
    SCOPED_TRACE(behind == Behind::No ? "in place" : "behind");
    const ScopedThreadBudget threads(behind == Behind::NoThreadToHave ? 0 : threadBudget());
    kalvon::test::FaultyFileSystem logged(FileSystem::real());
    std::vector<std::pair<std::string, std::string>> got;
    {
      ExternalSorter sorter(logged, dir.path(), "t", c.budget);
      if (behind != Behind::No) sorter.sortBehind();
      for (const auto& [k, p] : items) sorter.add(k, p);
      sorter.forEachSorted([&](std::string_view k, std::string_view p) {
        got.emplace_back(std::string(k), std::string(p));
      });
      if (c.budget < 4096 && c.items > 100) {
        EXPECT_GT(sorter.runsSpilled(), 2u);
      }
      if (c.budget > (1u << 20)) {
        EXPECT_EQ(sorter.runsSpilled(), 0u);
      }
      if (c.mostRuns > 0) {
        EXPECT_LE(sorter.runsSpilled(), c.mostRuns);
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(filesIn(dir.path()).empty()) << "scratch files left behind";
    // (Each run's file has a number of its own.)
    static const std::regex temporaryNumber(R"(\.~kt\d+-\d+(-[0-9a-f]{8})?$)");
    std::vector<std::string> calls;
    for (const auto& call : logged.log())
      calls.push_back(call.op + " " + std::regex_replace(call.path, temporaryNumber, "") + " " +
                      std::to_string(call.bytes));
    if (behind == Behind::No)
      plainCalls = calls;
    else
      EXPECT_EQ(calls, plainCalls);
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, ExternalSorterTest,
                         ::testing::Values(SortCase{"InMemory", 64u << 20, 5000},
                                           SortCase{"InMemoryOnTwoThreads", 64u << 20, 40000},
                                           SortCase{"ManyRuns", 1024, 5000},
                                           SortCase{"ItemLargerThanBudget", 8, 300},
                                           SortCase{"Empty", 1024, 0},
                                           SortCase{"VariedInMemory", 64u << 20, 5000, true},
                                           SortCase{"VariedInTwoRanges", 64u << 20, 60000, true},
                                           SortCase{"VariedManyRuns", 256u << 10, 30000, true},
                                           // 524 runs if they never grew.
                                           SortCase{"RunsGrowLarger", 2048, 20000, true, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExternalSorter, ScratchFilesAreRemovedWhenTheSortIsAbandoned) {
  kalvon::test::TempDir dir;
  {
    ExternalSorter sorter(FileSystem::real(), dir.path(), "t", 256);
    for (int i = 0; i < 1000; ++i) sorter.add(std::to_string(i), "payload");
    EXPECT_GT(sorter.runsSpilled(), 0u);
    EXPECT_FALSE(filesIn(dir.path()).empty());
  }
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

}  // namespace
