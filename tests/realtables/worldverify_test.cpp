// verify over the real tables of ../shared/fixtures/paradox-world, as their
// owners committed them: every table is accepted except the one that really
// is out of step (events, whose index was not kept up to date), and what is
// wrong with that one is said. The original engine's own habits are not
// faults: the index files of emptied tables (no index block, levels 0) and
// block numbers in .X records that are stale hints. The same folder, with
// damage made on purpose, shows that what would mislead a search still is
// reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

const char kSamples[] = "delphi-pascal-archive+database-samples/DataBase_Samples/_my_data";
const char kHr[] = "delphi-pascal-archive+hr-personal/HR_Personal/source/base";
const char kBilling[] =
    "delphi-pascal-archive+market-monitoring-and-billing/Market_monitoring_and_billing/BDE_FACT";

// Every table of every folder under `root` ("folder/table") and what verify
// says of it, when it says anything.
std::map<std::string, std::vector<TableProblem>> verifyAll(const std::string& root, int& tables) {
  std::map<std::string, std::vector<TableProblem>> out;
  tables = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) continue;
    const std::string dir = e.path().string();
    for (const std::string& name : listTables(FileSystem::real(), dir)) {
      ++tables;
      const auto t = locateTable(FileSystem::real(), dir, name);
      if (!t) {
        out[fs::relative(e.path(), root).generic_string() + "/" + name] = {
            {ErrorKind::Missing, "cannot be located"}};
        continue;
      }
      auto problems = tableProblems(FileSystem::real(), *t);
      if (!problems.empty())
        out[fs::relative(e.path(), root).generic_string() + "/" + name] = std::move(problems);
    }
  }
  return out;
}

// Changes bytes of a file of the copy.
void patch(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty()) << path;
  change(bytes);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A .PX or .Y left as the original leaves the index of an emptied table:
// no index record, levels 0, its one block holding none.
void emptyTheIndex(std::string& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(f.data());
  const std::uint16_t recordSize = le16(p), headerSize = le16(p + 2);
  putLe32(reinterpret_cast<std::uint8_t*>(f.data() + 0x06), 0);
  f[0x20] = 0;
  putLe16(reinterpret_cast<std::uint8_t*>(f.data() + headerSize + 4),
          static_cast<std::uint16_t>(-static_cast<int>(recordSize)));
}

struct Case {
  const char* what;
  std::function<void(const std::string& root)> damage;
  // Table -> each problem verify reports for it, in order: its kind and a
  // piece of its text.
  std::map<std::string, std::vector<TableProblem>> expected;
};

TEST(WorldVerify, AcceptsTheOriginalsHealthyFilesAndReportsRealFaults) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  const std::vector<TableProblem> eventsProblems = {
      {ErrorKind::Damaged, "events.xg0: the fields it holds are not the table's fields it names"},
      {ErrorKind::Damaged, "events.xg0: the index holds 16 records but the table has 23"}};
  const std::string events = std::string(kSamples) + "/events";
  const Case cases[] = {
      {"as committed", [](const std::string&) {}, {{events, eventsProblems}}},
      {"a keyed table without its .PX",
       [](const std::string& root) { fs::remove(root + "/" + kSamples + "/Calcul.PX"); },
       {{events, eventsProblems},
        {std::string(kSamples) + "/Calcul",
         {{ErrorKind::Missing, "Calcul.db: the primary index Calcul.PX is missing"}}}}},
      {"the index of an emptied table over a table with records",
       [](const std::string& root) {
         patch(root + "/" + kHr + "/avoir_g.PX", emptyTheIndex);
         patch(root + "/" + kHr + "/avoir_g.YG0", emptyTheIndex);
       },
       {{events, eventsProblems},
        {std::string(kHr) + "/avoir_g",
         {{ErrorKind::Damaged, "avoir_g.PX: points to 0 data blocks but the table has 1"},
          {ErrorKind::Damaged, "avoir_g.YG0: points to 0 blocks but avoir_g.XG0 has 1"}}}}},
      {"a block hint beyond the data file",
       [](const std::string& root) {
         patch(root + "/" + kBilling + "/Ligne_Devis.XG0", [](std::string& f) {
           const auto* p = reinterpret_cast<const std::uint8_t*>(f.data());
           const std::size_t hintAt = le16(p + 2) + 6u + le16(p) - 2u;  // first record's
           putBe(reinterpret_cast<std::uint8_t*>(f.data() + hintAt), 0x8000u | 99u, 2);
         });
       },
       {{events, eventsProblems},
        {std::string(kBilling) + "/Ligne_Devis",
         {{ErrorKind::Damaged, "Ligne_Devis.XG0: entry 1 points at data block 99 of 6"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    fs::copy(kalvon::test::worldFixturesDir(), dir.path(), fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    c.damage(dir.path());
    int tables = 0;
    const auto found = verifyAll(dir.path(), tables);
    EXPECT_EQ(tables, 77);
    for (const auto& [table, problems] : found) {
      const auto want = c.expected.find(table);
      if (want == c.expected.end()) {
        for (const TableProblem& p : problems) ADD_FAILURE() << table << ": " << p.text;
        continue;
      }
      ASSERT_EQ(problems.size(), want->second.size()) << table << ": " << problems.front().text;
      for (std::size_t i = 0; i < problems.size(); ++i) {
        EXPECT_NE(problems[i].text.find(want->second[i].text), std::string::npos)
            << table << ": " << problems[i].text;
        EXPECT_EQ(problems[i].kind, want->second[i].kind) << table << ": " << problems[i].text;
      }
    }
    for (const auto& [table, problems] : c.expected)
      EXPECT_TRUE(found.count(table)) << table << " passed verify";
  }
}

}  // namespace
