// Every secondary index of the real tables (both fixture folders), built
// again from its table's records: its index records, each the indexed
// values (upper-cased where the index ignores case) and the table's key,
// must come out exactly as the original engine stored them, in its order.
// This is what the shop program's searches rely on, for every sort order
// the fixtures hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

// The records of an .X file without their block numbers.
std::vector<std::string> indexRecords(const std::string& path) {
  TableReader x(FileSystem::real(), path);
  const std::size_t size = x.header().recordSize;
  std::vector<std::string> out;
  x.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    out.emplace_back(reinterpret_cast<const char*>(r), size - 2);
  });
  return out;
}

struct Outcome {
  std::string sortOrder;
  bool same = false;
  std::string why;
};

Outcome rebuildAndCompare(const std::string& dir, const std::string& xName,
                          const kalvon::test::TempDir& scratch) {
  Outcome o;
  const std::string base = xName.substr(0, xName.find('.'));
  const auto t = locateTable(FileSystem::real(), dir, base);
  if (!t) return {"", false, "no table"};
  TableReader table(FileSystem::real(), t->dbPath());
  const TableHeader& h = table.header();
  const SortOrder& order = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  o.sortOrder = std::string(order.name());
  SecondaryIndexDef def;
  try {
    def = readSecondaryIndexDef(*FileSystem::real().openRead(dir + "/" + xName), h.keyFields);
  } catch (const EDatabaseError& e) {
    o.why = e.what();
    return o;
  }
  std::vector<std::string> rows;
  std::vector<std::uint16_t> blocks;
  table.forEachRecord([&](const std::uint8_t* r, std::uint16_t b) {
    rows.emplace_back(reinterpret_cast<const char*>(r), h.recordSize);
    blocks.push_back(b);
  });
  std::vector<IndexedRecord> records;
  for (std::size_t i = 0; i < rows.size(); ++i) records.push_back({rows[i], blocks[i]});
  const std::string xPath = scratch.file("t.X"), yPath = scratch.file("t.Y");
  fs::remove(xPath);
  fs::remove(yPath);
  try {
    auto x = FileSystem::real().create(xPath);
    auto y = FileSystem::real().create(yPath);
    writeSecondaryIndex(FileSystem::real(), *x, *y, secondaryIndexTableOf(h, base), def, 0, records,
                        order);
    x->close();
    y->close();
  } catch (const EDatabaseError& e) {
    o.why = e.what();
    return o;
  }
  const auto want = indexRecords(dir + "/" + xName);
  const auto got = indexRecords(xPath);
  o.same = want == got;
  if (!o.same) {
    o.why = "records differ";
    if (want.size() != got.size())
      o.why +=
          " (" + std::to_string(want.size()) + " stored, " + std::to_string(got.size()) + " built)";
  }
  return o;
}

TEST(RealIndexes, RebuiltSecondaryIndexRecordsEqualTheOriginals) {
  std::vector<std::string> roots;
  if (kalvon::test::fixturesAvailable()) roots.push_back(kalvon::test::fixturesDir());
  if (kalvon::test::worldFixturesAvailable()) roots.push_back(kalvon::test::worldFixturesDir());
  if (roots.empty()) GTEST_SKIP() << "fixtures folders ../shared/fixtures/* not found";

  // Indexes the original left behind its table's data (not brought up to
  // date when records were added): they must differ.
  const std::map<std::string, std::string> stale = {{"events.xg0", "16 of 23 records"}};
  kalvon::test::TempDir scratch;
  std::map<std::string, std::pair<int, int>> perOrder;  // sort order -> (same, compared)
  for (const std::string& root : roots) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || !isSecondaryIndexExtension(name.substr(dot + 1))) continue;
      if (name[dot + 1] != 'X' && name[dot + 1] != 'x') continue;
      const Outcome o = rebuildAndCompare(e.path().parent_path().string(), name, scratch);
      SCOPED_TRACE(e.path().string());
      if (stale.count(name)) {
        EXPECT_FALSE(o.same) << name << " was expected to be stale";
        continue;
      }
      EXPECT_TRUE(o.same) << o.sortOrder << ": " << o.why;
      auto& tally = perOrder[o.sortOrder];
      tally.first += o.same;
      tally.second += 1;
    }
  }
  for (const auto& [order, tally] : perOrder)
    std::cout << "  sort order " << order << ": " << tally.first << " of " << tally.second
              << " indexes rebuilt with the original's records\n";
}

}  // namespace
