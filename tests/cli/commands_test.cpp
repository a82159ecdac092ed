// The looking and repairing commands of kalvon-upd-cli (tables, fields, dump,
// sql, verify, reindex, demo) and how every command answers bad arguments and
// missing folders or tables, run as the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "support/TempDir.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

// --- bad arguments, missing folders and tables -----------------------------

struct UsageCase {
  std::string label;
  std::vector<std::string> args;  // "@" stands for a folder holding the table cimke, "~" for
                                  // an empty temporary folder
  std::string errText;            // must appear on standard error
};

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, ExitsTwoWithAMessageOnStderrAndChangesNothing) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  fs::create_directories(dir);
  bool usesFolder = false;
  for (const auto& a : c.args) usesFolder = usesFolder || a.find('@') != std::string::npos;
  if (usesFolder) {
    const CliResult made = runCli(
        {"sql", dir, "CREATE TABLE cimke(cimke INT, cimke_nev CHAR(50), PRIMARY KEY (cimke));"});
    ASSERT_EQ(made.status, 0) << made;
  }
  const auto files = snapshot(dir);
  std::vector<std::string> args;
  for (const auto& a : c.args) {
    std::string arg = a;
    for (auto at = arg.find('@'); at != std::string::npos; at = arg.find('@', at + dir.size()))
      arg.replace(at, 1, dir);
    for (auto at = arg.find('~'); at != std::string::npos; at = arg.find('~', at + 1))
      arg.replace(at, 1, tmp.path());
    args.push_back(arg);
  }

  const CliResult r = runCli(args);
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.out, "") << r;
  std::string expected = c.errText;
  for (auto at = expected.find('~'); at != std::string::npos; at = expected.find('~', at + 1))
    expected.replace(at, 1, tmp.path());
  EXPECT_NE(r.err.find(expected), std::string::npos) << "expected on stderr: " << expected << "\n"
                                                     << r;
  EXPECT_EQ(differingFiles(files, snapshot(dir)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(tmp.file("new"))) << "nothing may be created";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        UsageCase{"NoArguments", {}, "Usage: kalvon-upd-cli COMMAND"},
        UsageCase{"UnknownCommand", {"frissites", "@"}, "unknown command 'frissites'"},
        UsageCase{"MaintainWithoutDir", {"maintain"}, "maintain DIR"},
        UsageCase{"MaintainTwoDirs", {"maintain", "@", "@"}, "maintain DIR"},
        UsageCase{"MaintainUnknownOption", {"maintain", "@", "--force"}, "--force"},
        UsageCase{"MaintainMissingFolder", {"maintain", "~/new"}, "~/new"},
        UsageCase{"MaintainFileAsFolder", {"maintain", "@/cimke.DB"}, "cimke.DB"},
        UsageCase{"UpgradeWithoutDir", {"upgrade", "--dry-run"}, "upgrade DIR"},
        UsageCase{"UpgradeUnknownOption", {"upgrade", "@", "--force"}, "--force"},
        UsageCase{"UpgradeMissingFolder", {"upgrade", "~/new"}, "~/new"},
        UsageCase{"UpgradeDryRunMissingFolder", {"upgrade", "~/new", "--dry-run"}, "~/new"},
        UsageCase{"TablesWithoutDir", {"tables"}, "tables DIR"},
        UsageCase{"TablesMissingFolder", {"tables", "~/new"}, "~/new"},
        UsageCase{"FieldsWithoutTable", {"fields", "@"}, "fields DIR TABLE"},
        UsageCase{"FieldsMissingTable", {"fields", "@", "nincs"}, "nincs"},
        UsageCase{"DumpMissingFolder", {"dump", "~/new", "ugyfel"}, "~/new"},
        UsageCase{"DumpMissingTable", {"dump", "@", "nincs"}, "nincs"},
        UsageCase{"SqlWithoutStatement", {"sql", "@"}, "sql DIR STATEMENT"},
        UsageCase{"SqlMissingFolder", {"sql", "~/new", "UPDATE munkalap SET storno='I';"}, "~/new"},
        UsageCase{"ReindexMissingTable", {"reindex", "@", "nincs"}, "nincs"},
        UsageCase{"VerifyWithoutDir", {"verify"}, "verify DIR"},
        UsageCase{"VerifyMissingTable", {"verify", "@", "cimke", "nincs"}, "nincs"},
        UsageCase{"DemoWithoutDir", {"demo", "--clients", "5"}, "demo DIR"},
        UsageCase{"DemoZeroClients", {"demo", "~/new", "--clients", "0"}, "--clients"},
        UsageCase{"DemoClientsNotANumber", {"demo", "~/new", "--clients", "5x"}, "--clients"},
        UsageCase{"DemoUnknownLayout", {"demo", "~/new", "--layout", "uj"}, "--layout"},
        UsageCase{"DemoSeedWithoutValue", {"demo", "~/new", "--seed"}, "--seed"},
        UsageCase{"DemoIntoFolderWithTables", {"demo", "@"}, "already holds tables"}),
    [](const auto& info) { return info.param.label; });

// --- tables and fields -----------------------------------------------------

TEST(CliTables, ListsTablesInAnyLetterCaseAndSkipsOtherEntries) {
  TempDir tmp;
  const std::string dir = tmp.file("vegyes");
  const std::string demo = demoTemplate("current");
  fs::create_directories(dir);
  fs::copy_file(demo + "/statusz.DB", dir + "/STATUSZ.DB");
  fs::copy_file(demo + "/statusz.PX", dir + "/STATUSZ.PX");
  fs::copy_file(demo + "/cimke.DB", dir + "/Cimke.db");
  fs::copy_file(demo + "/irsz.DB", dir + "/irsz.DB");
  std::ofstream(dir + "/jegyzet.txt") << "nem tábla";
  fs::create_directories(dir + "/mappa.DB");

  const CliResult r = runCli({"tables", dir});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  auto names = lines(r.out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Cimke", "STATUSZ", "irsz"})) << r;

  // A table is found by its name in any letter case.
  const CliResult f = runCli({"fields", dir, "cimke"});
  EXPECT_EQ(f.status, 0) << f;
  EXPECT_EQ(f.out, "cimke\tINT\t0\ncimke_nev\tCHAR\t50\n") << f;
  const CliResult d = runCli({"dump", dir, "Statusz"});
  EXPECT_EQ(d.status, 0) << d;
  EXPECT_EQ(lines(d.out).size(), 4u) << d;
}

TEST(CliTables, EmptyFolderListsNothing) {
  TempDir tmp;
  const CliResult r = runCli({"tables", tmp.path()});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_EQ(r.err, "") << r;
}

// --- dump and sql ----------------------------------------------------------

TEST(CliDump, PrintsAccentedTextAsUtf8Csv) {
  const CliResult r = runCli({"dump", demoTemplate("current"), "statusz"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(r.out,
            "statusz,statusz_nev\n"
            "0,Beérkezett\n"
            "1,Elkészült\n"
            "2,Ügyfél elvitte\n")
      << r;
}

TEST(CliSql, InsertedTextComesBackFromDumpWithAccentsAndCsvQuoting) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  const CliResult r =
      runCli({"sql", dir,
              "INSERT INTO statusz (statusz,statusz_nev) VALUES (7,'Átvéve, \"sürgős\" ŐŰ');"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_EQ(r.err, "") << r;

  const CliResult d = runCli({"dump", dir, "statusz"});
  EXPECT_EQ(d.status, 0) << d;
  ASSERT_EQ(lines(d.out).size(), 5u) << d;
  EXPECT_EQ(lines(d.out)[4], "7,\"Átvéve, \"\"sürgős\"\" ŐŰ\"") << d;
  const CliResult v = runCli({"verify", dir, "statusz"});
  EXPECT_EQ(v.status, 0) << v;
}

struct BadStatement {
  std::string label;
  std::string statement;
  std::string errText;  // the part of the engine's message that must appear
};

class CliSqlError : public ::testing::TestWithParam<BadStatement> {};

TEST_P(CliSqlError, ExitsOneWithTheEnginesMessageAndChangesNothing) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  const auto files = snapshot(dir);

  const CliResult r = runCli({"sql", dir, c.statement});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_NE(r.err.find(c.errText), std::string::npos) << "expected: " << c.errText << "\n" << r;
  EXPECT_EQ(differingFiles(files, snapshot(dir)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Statements, CliSqlError,
    ::testing::Values(
        BadStatement{"Misspelt", "SELEC * FROM statusz", "SELEC * FROM statusz"},
        BadStatement{"MissingTable", "ALTER TABLE nincs ADD x CHAR(3);", "nincs"},
        BadStatement{"DuplicateKey",
                     "INSERT INTO statusz (statusz,statusz_nev) VALUES (0,'Kétszer');", "statusz"},
        BadStatement{"UnknownField", "UPDATE munkalap SET nincsilyen='N';", "nincsilyen"},
        BadStatement{"UnterminatedText", "UPDATE munkalap SET storno='N;", "no closing quote"},
        BadStatement{"Empty", " ", "empty"}),
    [](const auto& info) { return info.param.label; });

// --- verify and reindex ----------------------------------------------------

TEST(CliVerify, MissingPrimaryIndexIsReportedAndReindexRepairsIt) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  fs::remove(dir + "/ugyfel.PX");

  const CliResult v = runCli({"verify", dir});
  EXPECT_EQ(v.status, 1) << v;
  ASSERT_EQ(lines(v.out).size(), 1u) << v;
  EXPECT_NE(v.out.find("ugyfel.PX"), std::string::npos) << v;
  EXPECT_NE(v.out.find("missing"), std::string::npos) << v;

  // Only the tables named are checked.
  const CliResult others = runCli({"verify", dir, "cimke", "munkalap"});
  EXPECT_EQ(others.status, 0) << others;
  EXPECT_EQ(others.out, "") << others;

  const CliResult r = runCli({"reindex", dir, "UGYFEL"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_NE(r.out.find("ugyfel.PX"), std::string::npos) << r;
  EXPECT_TRUE(fs::exists(dir + "/ugyfel.PX"));

  const CliResult after = runCli({"verify", dir});
  EXPECT_EQ(after.status, 0) << after;
  EXPECT_EQ(after.out, "") << after;
}

TEST(CliVerify, SecondaryIndexWithoutItsCompanionIsReported) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  fs::remove(dir + "/keretmarka.YG0");
  const CliResult v = runCli({"verify", dir, "keretmarka"});
  EXPECT_EQ(v.status, 1) << v;
  EXPECT_NE(v.out.find("keretmarka.XG0"), std::string::npos) << v;
}

// A .Y file left without its .X file (the .X deleted or lost) means a
// secondary index is gone, and no rebuild can bring it back: verify says so.
TEST(CliVerify, SecondaryIndexWithoutItsXFileIsReported) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  fs::remove(dir + "/ugyfel.XG3");
  const CliResult v = runCli({"verify", dir, "ugyfel"});
  EXPECT_EQ(v.status, 1) << v;
  EXPECT_NE(v.out.find("ugyfel.YG3"), std::string::npos) << v;
}

// --- demo ------------------------------------------------------------------

TEST(CliDemo, SameSeedGivesTheSameBytes) {
  TempDir tmp;
  const std::vector<std::string> options = {"--clients", "120", "--seed", "7", "--layout", "old"};
  auto make = [&](const std::string& name) {
    std::vector<std::string> args = {"demo", tmp.file(name)};
    args.insert(args.end(), options.begin(), options.end());
    return runCli(args);
  };
  const CliResult a = make("a");
  const CliResult b = make("b");
  ASSERT_EQ(a.status, 0) << a;
  ASSERT_EQ(b.status, 0) << b;
  EXPECT_EQ(a.err, "") << a;
  const auto filesA = snapshot(tmp.file("a"));
  EXPECT_GE(filesA.size(), 28u);  // the tables with their index files
  EXPECT_EQ(differingFiles(filesA, snapshot(tmp.file("b"))), std::vector<std::string>{});

  const CliResult v = runCli({"verify", tmp.file("a")});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
}

TEST(CliDemo, FolderWithTablesIsRefusedOneWithOtherFilesIsUsed) {
  TempDir tmp;
  // A folder holding a single table, whatever its letter case, is refused.
  const std::string taken = tmp.file("foglalt");
  fs::create_directories(taken);
  fs::copy_file(demoTemplate("current") + "/cimke.DB", taken + "/CIMKE.DB");
  const CliResult refused = runCli({"demo", taken, "--clients", "10"});
  EXPECT_EQ(refused.status, 2) << refused;
  EXPECT_NE(refused.err.find(taken), std::string::npos) << refused;
  EXPECT_EQ(snapshot(taken).size(), 1u);

  // Files that are no tables stay, and the demo is written beside them.
  const std::string other = tmp.file("más fájlok");
  fs::create_directories(other);
  std::ofstream(other + "/olvass el.txt") << "megmarad";
  const CliResult made = runCli({"demo", other, "--clients", "10"});
  EXPECT_EQ(made.status, 0) << made;
  const auto files = snapshot(other);
  ASSERT_TRUE(files.count("olvass el.txt"));
  EXPECT_EQ(files.at("olvass el.txt"), "megmarad");
  EXPECT_TRUE(files.count("ugyfel.DB"));
}

}  // namespace
}  // namespace kalvon::test
