// The real tables of ../shared/fixtures (both folders), as the original
// engine left them: verify finds nothing wrong in their records, and
// `repair` of a copy of each exits 0 with every record as it was (the dumps
// before and after the same), the same fields, key and indexes. A table the
// repair cannot take is listed below with the reason, and must then change
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/CliProcess.h"
#include "paradox/format/Header.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kalvon::test::CliResult;
using kalvon::test::runCli;
using kalvon::test::TempDir;

namespace {

paradox::FileSystem& disk() {
  return paradox::FileSystem::real();
}

// Tables (by folder and name, relative to the fixtures' root) that a repair
// refuses, with the reason; the refusal must leave every file as it was.
const std::map<std::string, std::string> kRefused = {
    {"delphi-pascal-archive+database-samples/DataBase_Samples/_my_data/country",
     "sort order intl850: its primary index over the Alpha field Name cannot be built in "
     "that order"},
};

// What must come through a repair unchanged besides the records: the
// fields, the key, the code page and format, and every index's definition.
std::string shapeOf(const paradox::TableLocation& t) {
  const paradox::TableHeader h = paradox::TableReader(disk(), t.dbPath()).header();
  std::string out = "key " + std::to_string(h.keyFields) + ", code page " +
                    std::to_string(h.codePage) + ", version " + std::to_string(h.versionId) +
                    ", sort " + h.sortOrderName + "\n";
  for (const auto& f : h.fields)
    out += f.name + " " + std::to_string(static_cast<int>(f.type)) + " " +
           std::to_string(f.descSize) + "\n";
  out += paradox::findFile(disk(), t.dir, t.base + ".PX") ? "primary index\n" : "no .PX\n";
  for (const auto& s : paradox::listSecondaryIndexes(disk(), t)) {
    out += "index " + s.xName + " '" + s.def.name + "' " + (s.def.maintained ? "m" : "-") +
           (s.def.caseInsensitive ? "i" : "-") + (s.def.unique ? "u" : "-") +
           (s.def.descending ? "d" : "-") + ":";
    for (int n : s.def.fieldNumbers) out += " " + std::to_string(n);
    out += s.yName.empty() ? " (no .Y)\n" : "\n";
  }
  return out;
}

std::vector<std::string> inDataProblems(const paradox::TableLocation& t) {
  std::vector<std::string> out;
  for (const auto& p : paradox::tableProblems(disk(), t))
    if (p.inData) out.push_back(p.text);
  return out;
}

std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file())
      out[e.path().filename().string()] = kalvon::test::readFile(e.path().string());
  return out;
}

// The number of tables repaired.
int everyTableComesThroughARepair(const std::string& root) {
  TempDir copy;
  fs::copy(root, copy.path(), fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(copy.path()))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  // The tables first: the repairs add backup folders that hold copies.
  std::vector<std::pair<std::string, std::string>> tables;
  for (const auto& e : fs::recursive_directory_iterator(copy.path()))
    if (e.is_directory())
      for (const std::string& name : paradox::listTables(disk(), e.path().string()))
        tables.emplace_back(e.path().string(), name);
  EXPECT_FALSE(tables.empty());
  int repaired = 0;
  for (const auto& [dir, name] : tables) {
    const std::string label = fs::relative(dir, copy.path()).generic_string() + "/" + name;
    SCOPED_TRACE(label);
    const auto t = paradox::locateTable(disk(), dir, name);
    if (!t) {
      ADD_FAILURE() << "cannot be located";
      continue;
    }
    EXPECT_EQ(inDataProblems(*t), std::vector<std::string>{});
    const CliResult before = runCli({"dump", dir, name});
    EXPECT_EQ(before.status, 0) << before;
    const std::string shape = shapeOf(*t);
    const auto files = filesOf(dir);

    const CliResult repair = runCli({"repair", dir, name});
    const auto refused = kRefused.find(label);
    if (refused != kRefused.end()) {
      EXPECT_EQ(repair.status, 1) << refused->second << "\n" << repair;
      EXPECT_NE(repair.err.find("nothing was changed"), std::string::npos) << repair;
      EXPECT_TRUE(kalvon::test::differingFiles(files, filesOf(dir)).empty());
      continue;
    }
    EXPECT_EQ(repair.status, 0) << repair;
    EXPECT_NE(repair.out.find(": nothing lost"), std::string::npos) << repair;
    // A sound table gives no finding: every count its files give agrees.
    for (const auto& line : kalvon::test::lines(repair.out)) {
      const std::string rest = line.substr(line.find(": ") + 2);
      EXPECT_TRUE(rest.rfind("backup: ", 0) == 0 || rest.rfind("read: ", 0) == 0 ||
                  rest.rfind("saved: ", 0) == 0 || rest.rfind("before: ", 0) == 0 ||
                  rest == "nothing lost")
          << line;
    }
    const CliResult after = runCli({"dump", dir, name});
    EXPECT_EQ(after.status, before.status) << after;
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.err, before.err);
    EXPECT_EQ(shapeOf(*t), shape);
    EXPECT_EQ(inDataProblems(*t), std::vector<std::string>{});
    ++repaired;
  }
  return repaired;
}

// A table as another source's program left it, through the original
// engine: dates and timestamps from 9999 BC to 9999 AD, keyed on a date
// (so its index orders them too).
TEST(RealTables, DatesAndTimestampsOfTheOriginalsWholeRange) {
  using paradox::FieldType;
  TempDir dir;
  fs::create_directory(dir.file("bolt"));
  const std::vector<paradox::FieldDesc> fields = {
      {"nap", FieldType::Date, 4}, {"ido", FieldType::Timestamp, 8}, {"ora", FieldType::Time, 4}};
  const double day = 86400000;
  const std::int32_t days[] = {-3659633, -3659632, -400000, -366, -1, 0, 1, 3652059};
  std::size_t i = 0;
  paradox::createTableWithRecords(
      disk(), dir.file("bolt"), "regi", fields, 1, {}, [&](std::uint8_t* r) {
        if (i == std::size(days)) return false;
        paradox::encodeInteger(fields[0], days[i], r);
        const double stamp = i == 0                     ? days[0] * day
                             : i + 1 == std::size(days) ? (days[i] + 1) * day - 1
                                                        : days[i] * day + 45296789;
        paradox::encodeDouble(stamp, r + 4);
        paradox::encodeInteger(fields[2], 86399999, r + 12);
        ++i;
        return true;
      });
  const CliResult dump = runCli({"dump", dir.file("bolt"), "regi"});
  EXPECT_EQ(dump.out.substr(0, dump.out.find('\n', 12)),
            "nap,ido,ora\n-9998-01-01,-9998-01-01 00:00:00.000,23:59:59.999");
  EXPECT_NE(dump.out.find("\n9999-12-31,9999-12-31 23:59:59.999,23:59:59.999\n"), std::string::npos)
      << dump;
  EXPECT_EQ(runCli({"verify", dir.file("bolt")}).out, "");
  EXPECT_EQ(everyTableComesThroughARepair(dir.path()), 1);
}

TEST(RealTables, VerifyFindsNothingInTheirRecordsAndRepairKeepsEveryOne) {
  KALVON_REQUIRE_FIXTURES();
  EXPECT_EQ(everyTableComesThroughARepair(kalvon::test::fixturesDir()), 16);
}

TEST(RealTables, FromFiveRepositoriesVerifyCleanAndRepairKeepsEveryRecord) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  EXPECT_EQ(everyTableComesThroughARepair(kalvon::test::worldFixturesDir()),
            76);  // 77 less country
}

}  // namespace
