// The two operations on the command line, run as the real kalvon-upd-cli:
// `maintain` (the index rebuild) and `upgrade` (the version change), what
// they print on which stream, their exit statuses, and what they leave in
// the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "support/LockingChild.h"
#include "support/TempDir.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kRebuildOrder = {
    "cimke",           "csoport",        "irsz",   "keretmarka", "lencsemarka",  "munkalap",
    "nevnap",          "tulajdonos",     "ugyfel", "ugyfel_k",   "ugyfel_k_tip", "ugyfel_sz_kozel",
    "ugyfel_sz_tavol", "ugyfel_szemuveg"};

// What a complete maintenance run prints on standard output, failed rows or not.
std::vector<std::string> maintainLines() {
  std::vector<std::string> out;
  for (const auto& t : kRebuildOrder) out.push_back("Index készítés: " + t + ".DB");
  out.push_back("Indexek újraépítése kész.");
  return out;
}

// A child process holding a flock on `path`, as another program with the
// table open would.
LockingChild lockFile(const std::string& path, int mode) {
  return LockingChild([path, mode] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    return (fd >= 0 && ::flock(fd, mode) == 0) ? '1' : '0';
  });
}

// --- maintain --------------------------------------------------------------

TEST(CliMaintain, CleanRunPrintsEachTableAndTheClosingTextAndLeavesValidIndexes) {
  TempDir tmp;
  // A folder name with a blank and accents reaches the operation unchanged.
  const std::string dir = tmp.file("Ügyfél adatok ő");
  copyFolder(demoTemplate("current"), dir);
  // Missing index files count as deleted: the rows rebuild them.
  fs::remove(dir + "/cimke.PX");
  fs::remove(dir + "/ugyfel.XG3");
  fs::remove(dir + "/ugyfel.YG3");

  const CliResult r = runCli({"maintain", dir});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(lines(r.out), maintainLines()) << r;
  // Neither stream is a terminal: no progress counter, no escape codes.
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r;

  EXPECT_TRUE(fs::exists(dir + "/cimke.PX"));
  EXPECT_TRUE(fs::exists(dir + "/ugyfel.XG3"));
  EXPECT_TRUE(fs::exists(dir + "/ugyfel.YG3"));
  const CliResult v = runCli({"verify", dir});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
}

TEST(CliMaintain, ProgressOnATerminalStaysOffStandardOutput) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  const CliResult r = runCli({"maintain", dir}, /*stderrTerminal=*/true);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(lines(r.out), maintainLines()) << r;
  // The counter is drawn on the terminal up to its last row, then wiped.
  EXPECT_NE(r.err.find("[14/14]"), std::string::npos) << r;
  EXPECT_EQ(r.err.substr(r.err.size() < 4 ? 0 : r.err.size() - 4), "\r\033[K") << r;
}

TEST(CliMaintain, RunTwiceGivesTheSameFiles) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  ASSERT_EQ(runCli({"maintain", dir}).status, 0);
  const auto first = folderSnapshot(dir);
  const CliResult r = runCli({"maintain", dir});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(differingFiles(first, folderSnapshot(dir)), std::vector<std::string>{});
}

struct LockedFileCase {
  std::string file;    // the index file another process holds
  bool trailingSlash;  // DIR given as "folder/"
};

class CliMaintainLocked : public ::testing::TestWithParam<LockedFileCase> {};

TEST_P(CliMaintainLocked, ReportsTheFileOnStderrExitsOneAndDoesTheOtherRows) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("bolt adatai");
  copyFolder(demoTemplate("current"), dir);
  // Index files of rows before and after the locked one are missing; the run
  // must still build them.
  fs::remove(dir + "/cimke.PX");
  fs::remove(dir + "/ugyfel_szemuveg.PX");

  CliResult r;
  {
    LockingChild holder = lockFile(dir + "/" + c.file, LOCK_EX);
    ASSERT_EQ(holder.answer(), '1') << "the child could not lock " << c.file;
    r = runCli({"maintain", c.trailingSlash ? dir + "/" : dir});
  }
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(lines(r.out), maintainLines()) << r;
  EXPECT_EQ(r.err, "A következő file nem törölhető, valószínüleg használatban van:\n" + dir + "/" +
                       c.file + "\n")
      << r;

  EXPECT_TRUE(fs::exists(dir + "/cimke.PX"));
  EXPECT_TRUE(fs::exists(dir + "/ugyfel_szemuveg.PX"));
  // The locked file's table kept its index files (the group is checked
  // before any of it is deleted), so the whole folder still verifies.
  const CliResult v = runCli({"verify", dir});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
}

INSTANTIATE_TEST_SUITE_P(Files, CliMaintainLocked,
                         ::testing::Values(LockedFileCase{"ugyfel_k.PX", false},
                                           LockedFileCase{"ugyfel.XG2", false},
                                           LockedFileCase{"keretmarka.YG0", true}));

TEST(CliMaintain, FailingRowIsReportedAndTheOthersAreStillDone) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  fs::remove(dir + "/irsz.DB");  // the table of row 3 is missing
  fs::remove(dir + "/irsz.PX");
  fs::remove(dir + "/ugyfel_k.PX");

  const CliResult r = runCli({"maintain", dir});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(lines(r.out), maintainLines()) << r;
  const auto err = lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r;
  EXPECT_EQ(err[0], "Ismeretlen hiba: irsz.DB") << r;
  EXPECT_NE(err[1].find("irsz"), std::string::npos) << "the engine's message names the table\n"
                                                    << r;

  EXPECT_TRUE(fs::exists(dir + "/ugyfel_k.PX"));
  const CliResult v = runCli({"verify", dir});
  EXPECT_EQ(v.status, 0) << v;
}

// --- upgrade ---------------------------------------------------------------

// The tables the version change creates or changes.
const std::vector<std::string> kUpgradedTables = {
    "munkalap", "ugyfel_szemuveg", "ugyfel", "ugyfel_k", "ugyfel_sz_egyeb", "mlaptipus", "statusz"};

// What `tables` prints (under "") and what `fields` prints for each upgraded
// table ("missing" for a table that is not there).
std::map<std::string, std::string> layoutOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  const CliResult t = runCli({"tables", dir});
  EXPECT_EQ(t.status, 0) << t;
  out[""] = t.out;
  for (const auto& name : kUpgradedTables) {
    const CliResult f = runCli({"fields", dir, name});
    out[name] = f.status == 0 ? f.out : "missing";
  }
  return out;
}

const std::map<std::string, std::string>& currentLayout() {
  static const auto layout = layoutOf(demoTemplate("current"));
  return layout;
}

TEST(CliUpgrade, OldLayoutReachesTheCurrentOneAndASecondRunChangesNothing) {
  TempDir tmp;
  const std::string dir = tmp.file("régi adatbázis");
  copyFolder(demoTemplate("old"), dir);
  for (const auto& [table, fields] : layoutOf(dir)) {
    if (!table.empty()) {
      EXPECT_NE(fields, currentLayout().at(table)) << table << " should differ before the run";
    }
  }

  const CliResult r = runCli({"upgrade", dir});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"Mezők ellenőrzése", "Verzióváltás kész"}))
      << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(layoutOf(dir), currentLayout());

  const auto files = folderSnapshot(dir);
  const CliResult again = runCli({"upgrade", dir});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_EQ(again.out, r.out) << again;
  EXPECT_EQ(again.err, "") << again;
  EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{});

  const CliResult plan = runCli({"upgrade", dir, "--dry-run"});
  EXPECT_EQ(plan.status, 0) << plan;
  EXPECT_EQ(plan.out, "") << "nothing is left to do\n" << plan;

  const CliResult v = runCli({"verify", dir});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
}

TEST(CliUpgrade, DryRunListsTheStatementsAndChangesNoFile) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("old"), dir);
  const auto files = folderSnapshot(dir);

  // Either position of the option is accepted.
  for (const auto& args : {std::vector<std::string>{"upgrade", dir, "--dry-run"},
                           std::vector<std::string>{"upgrade", "--dry-run", dir}}) {
    const CliResult r = runCli(args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    const auto out = lines(r.out);
    // Statements of every phase, in the order they would run, accents intact.
    const std::vector<std::string> expected = {
        "INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (0,'Szemüveg - távol');",
        "INSERT INTO statusz (statusz,statusz_nev) VALUES (2,'Ügyfél elvitte');",
        "ALTER TABLE munkalap ADD storno CHAR(1);",
        "UPDATE munkalap SET storno='N';",
        "ALTER TABLE ugyfel_szemuveg ADD lencsetipus CHAR(50);",
        "ALTER TABLE ugyfel ADD keretszam CHAR(20);",
        "ALTER TABLE ugyfel_k ADD dia CHAR(10);",
    };
    auto at = out.begin();
    for (const auto& statement : expected) {
      at = std::find(at, out.end(), statement);
      ASSERT_NE(at, out.end()) << "missing or out of order: " << statement << "\n" << r;
    }
    EXPECT_EQ(out.back(), "ALTER TABLE ugyfel_k ADD dia CHAR(10);") << r;
  }
  EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{});
}

// Every statement the dry run lists is one the sql command executes, the
// widening of munkalap.tipus among them; run in order, they leave the
// layout the version change gives, and every value of the widened field.
TEST(CliUpgrade, DryRunStatementsAreExecutedBySql) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("old"), dir);
  const CliResult before = runCli({"dump", dir, "munkalap"});
  ASSERT_EQ(before.status, 0) << before;

  const CliResult plan = runCli({"upgrade", dir, "--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan;
  const auto statements = lines(plan.out);
  EXPECT_NE(std::find(statements.begin(), statements.end(),
                      "ALTER TABLE munkalap ALTER COLUMN tipus CHAR(50);"),
            statements.end())
      << plan;
  for (const auto& statement : statements) {
    const CliResult r = runCli({"sql", dir, statement});
    EXPECT_EQ(r.status, 0) << statement << "\n" << r;
  }
  EXPECT_EQ(layoutOf(dir), currentLayout());
  const CliResult after = runCli({"dump", dir, "munkalap"});
  EXPECT_EQ(lines(after.out).size(), lines(before.out).size()) << after;
  const CliResult again = runCli({"upgrade", dir, "--dry-run"});
  EXPECT_EQ(again.out, "") << again;
}

TEST(CliUpgrade, EmptyFolderGetsTheNewTablesThenStopsAtTheMissingClientTable) {
  TempDir tmp;
  const CliResult r = runCli({"upgrade", tmp.path()});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "Mezők ellenőrzése\n") << r;
  EXPECT_NE(r.err.find("ugyfel.DB"), std::string::npos) << r;

  // What ran before the failure stays.
  const CliResult t = runCli({"tables", tmp.path()});
  EXPECT_EQ(lines(t.out),
            (std::vector<std::string>{"keretmarka", "lencsemarka", "mlaptipus", "munkalap",
                                      "statusz", "ugyfel_sz_egyeb", "ugyfel_szemuveg"}))
      << t;
  const CliResult f = runCli({"fields", tmp.path(), "munkalap"});
  const auto fieldLines = lines(f.out);
  EXPECT_NE(std::find(fieldLines.begin(), fieldLines.end(), "tipus\tCHAR\t50"), fieldLines.end())
      << f;
  const CliResult d = runCli({"dump", tmp.path(), "mlaptipus"});
  EXPECT_EQ(lines(d.out).size(), 5u) << d;
}

TEST(CliUpgrade, TableHeldByAnotherProgramEndsTheRunWithExitOne) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("old"), dir);
  CliResult r;
  {
    LockingChild holder = lockFile(dir + "/munkalap.DB", LOCK_SH);
    ASSERT_EQ(holder.answer(), '1');
    r = runCli({"upgrade", dir});
  }
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out.find("Verzióváltás kész"), std::string::npos) << r;
  EXPECT_NE(r.err.find("munkalap"), std::string::npos) << r;
  // After the other program has let go, a new run finishes the job.
  const CliResult again = runCli({"upgrade", dir});
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_EQ(layoutOf(dir), currentLayout());
}

}  // namespace
}  // namespace kalvon::test
