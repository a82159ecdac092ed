// The looking and repairing commands of kalvon-upd-cli (tables, fields, dump,
// sql, verify, reindex, demo) and how every command answers bad arguments and
// missing folders or tables, run as the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

// --- bad arguments, missing folders and tables -----------------------------

struct UsageCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique there and hold only characters a test name may have.
  std::string label;
  std::vector<std::string> args;  // "@" stands for a folder holding the table cimke, "~" for
                                  // an empty temporary folder
  std::string errText;            // must appear on standard error
};

// Carries no fixture state: each case makes its own temporary folder, so cases can run alone or in
// any order.
class CliUsage : public ::testing::TestWithParam<UsageCase> {};

// Fills in the placeholders of one case, runs the program with them and wants three things at
// once: exit status 2, an empty standard output and the case's text on standard error. Status 2
// stands for a command that was given the wrong arguments or place to work; a statement that fails
// gives 1 instead (see CliSqlError).
TEST_P(CliUsage, ExitsTwoWithAMessageOnStderrAndChangesNothing) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  fs::create_directories(dir);
  // The table is made only for cases that name "@", which spares the others a run of the program
  // and leaves their folder empty.
  bool usesFolder = false;
  for (const auto& a : c.args) usesFolder = usesFolder || a.find('@') != std::string::npos;
  if (usesFolder) {
    const CliResult made = runCli(
        {"sql", dir, "CREATE TABLE cimke(cimke INT, cimke_nev CHAR(50), PRIMARY KEY (cimke));"});
    ASSERT_EQ(made.status, 0) << made;
  }
  // Taken after the CREATE TABLE above, so that the files it made are part of the starting state
  // and do not count as a change.
  const auto files = folderSnapshot(dir);
  std::vector<std::string> args;
  for (const auto& a : c.args) {
    std::string arg = a;
    // The search goes on behind the inserted path, so an "@" inside the path itself is not
    // replaced again. "@/cimke.DB" becomes the path of the table's file, which
    // MaintainFileAsFolder passes where a folder belongs.
    for (auto at = arg.find('@'); at != std::string::npos; at = arg.find('@', at + dir.size()))
      arg.replace(at, 1, dir);
    for (auto at = arg.find('~'); at != std::string::npos; at = arg.find('~', at + 1))
      arg.replace(at, 1, tmp.path());
    args.push_back(arg);
  }

  const CliResult r = runCli(args);
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.out, "") << r;
  // The expected text gets the same replacement as the arguments: a case that passes "~/new" and
  // expects "~/new" asks for the full path of the missing folder in the message.
  std::string expected = c.errText;
  for (auto at = expected.find('~'); at != std::string::npos; at = expected.find('~', at + 1))
    expected.replace(at, 1, tmp.path());
  EXPECT_NE(r.err.find(expected), std::string::npos) << "expected on stderr: " << expected << "\n"
                                                     << r;
  EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{});
  // The snapshots above cover only `dir`. The cases that name "~/new" point beside it, so a folder
  // made by mistake would show up only here.
  EXPECT_FALSE(fs::exists(tmp.file("new"))) << "nothing may be created";
}

// Where an argument is missing or there is one too many, the expected text is mostly a piece of
// the command's usage line; where an argument is wrong, it is that argument, so the user can see
// which one was refused. DemoClientsNotANumber uses "5x" because a parser that stops at the first
// non-digit would read it as 5.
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
        UsageCase{"RepairWithoutDir", {"repair"}, "repair DIR [TABLE]"},
        UsageCase{"RepairTwoTables", {"repair", "@", "cimke", "cimke"}, "repair DIR [TABLE]"},
        UsageCase{"RepairUnknownOption", {"repair", "@", "--force"}, "--force"},
        UsageCase{"RepairMissingFolder", {"repair", "~/new"}, "~/new"},
        UsageCase{"RepairMissingTable", {"repair", "@", "nincs"}, "nincs"},
        UsageCase{"VerifyWithoutDir", {"verify"}, "verify DIR"},
        UsageCase{"VerifyMissingTable", {"verify", "@", "cimke", "nincs"}, "nincs"},
        UsageCase{"DemoWithoutDir", {"demo", "--clients", "5"}, "demo DIR"},
        UsageCase{"DemoZeroClients", {"demo", "~/new", "--clients", "0"}, "--clients"},
        UsageCase{"DemoClientsNotANumber", {"demo", "~/new", "--clients", "5x"}, "--clients"},
        UsageCase{"DemoUnknownLayout", {"demo", "~/new", "--layout", "uj"}, "--layout"},
        UsageCase{"DemoSeedWithoutValue", {"demo", "~/new", "--seed"}, "--seed"},
        UsageCase{"DemoIntoFolderWithTables", {"demo", "@"}, "already holds tables"},
        UsageCase{"VersionWithAnArgument", {"--version", "@"}, "usage: kalvon-upd-cli --version"}),
    [](const auto& info) { return info.param.label; });

// --- tables and fields -----------------------------------------------------

// The version the window's caption shows, as command-line tools print theirs.
TEST(CliVersion, PrintsTheProgramsVersionAndExitsZero) {
  const CliResult r = runCli({"--version"});
  EXPECT_EQ(r.status, 0) << r;
  // The whole output is compared, so this text has to change together with the program's version.
  EXPECT_EQ(r.out, "kalvon-upd-cli 3.3.3.103\n") << r;
  EXPECT_EQ(r.err, "") << r;
  const CliResult help = runCli({"--help"});
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help;
}

// Builds a folder by hand from single files of the demo database, with names in different letter
// cases, and checks that listing keeps each name as the file spells it while looking a table up
// ignores case.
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
  // A folder whose name ends like a table's. It must be left out of the list, so the extension
  // alone cannot decide what a table is.
  fs::create_directories(dir + "/mappa.DB");

  const CliResult r = runCli({"tables", dir});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  auto names = lines(r.out);
  // The order of the listing is not part of what is tested. Sorting by bytes puts capitals before
  // small letters, which is why "STATUSZ" stands before "irsz" below.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Cimke", "STATUSZ", "irsz"})) << r;

  // A table is found by its name in any letter case.
  const CliResult f = runCli({"fields", dir, "cimke"});
  EXPECT_EQ(f.status, 0) << f;
  EXPECT_EQ(f.out, "cimke\tINT\t0\ncimke_nev\tCHAR\t50\n") << f;
  const CliResult d = runCli({"dump", dir, "Statusz"});
  EXPECT_EQ(d.status, 0) << d;
  // The header line and the three records 0, 1 and 2.
  EXPECT_EQ(lines(d.out).size(), 4u) << d;
}

// A folder without tables is a valid answer with status 0, unlike a missing folder, which gives 2
// (TablesMissingFolder).
TEST(CliTables, EmptyFolderListsNothing) {
  TempDir tmp;
  const CliResult r = runCli({"tables", tmp.path()});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_EQ(r.err, "") << r;
}

// --- dump and sql ----------------------------------------------------------

TEST(CliDump, PrintsAccentedTextAsUtf8Csv) {
  // Runs on the shared template itself, not on a copy, so it relies on dump leaving the folder as
  // it is; a command that writes needs copyFolder first.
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

// Sends one text through both directions: from the UTF-8 of the command line into the table's code
// page by INSERT, and back by dump. The value holds a comma and double quotes so that the CSV
// quoting is needed as well.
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
  // The header, the three records of the template and the new one. This has to stop the test on
  // failure, because the next check reads the fifth line by its index.
  ASSERT_EQ(lines(d.out).size(), 5u) << d;
  // Key 7 sorts behind 0, 1 and 2, so the new record comes last. The comma forces quotes around
  // the field, and each quote inside it is doubled.
  EXPECT_EQ(lines(d.out)[4], "7,\"Átvéve, \"\"sürgős\"\" ŐŰ\"") << d;
  // The insert must have kept the table's index in step with its records, which the dump alone
  // would not show.
  const CliResult v = runCli({"verify", dir, "statusz"});
  EXPECT_EQ(v.status, 0) << v;
}

struct BadStatement {
  std::string label;
  std::string statement;
  std::string errText;  // the part of the engine's message that must appear
};

class CliSqlError : public ::testing::TestWithParam<BadStatement> {};

// Each statement runs on a fresh copy of the demo database. It must end with status 1, print
// nothing on standard output and leave the bytes of the folder's files as they were, so a
// statement refused halfway may not leave a partial change behind.
TEST_P(CliSqlError, ExitsOneWithTheEnginesMessageAndChangesNothing) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  const auto files = folderSnapshot(dir);

  const CliResult r = runCli({"sql", dir, c.statement});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_NE(r.err.find(c.errText), std::string::npos) << "expected: " << c.errText << "\n" << r;
  EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{});
}

// DuplicateKey uses key 0, which the demo table already holds. UnterminatedText opens a quote
// before N that nothing closes. Empty passes a single space, so that the argument is present and
// the complaint is about the statement, not about the usage.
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
  // One line for the whole folder: the missing index is reported once, and the other tables of the
  // template bring no findings of their own.
  ASSERT_EQ(lines(v.out).size(), 1u) << v;
  EXPECT_NE(v.out.find("ugyfel.PX"), std::string::npos) << v;
  EXPECT_NE(v.out.find("missing"), std::string::npos) << v;

  // Only the tables named are checked.
  const CliResult others = runCli({"verify", dir, "cimke", "munkalap"});
  EXPECT_EQ(others.status, 0) << others;
  EXPECT_EQ(others.out, "") << others;

  // The name is given in capitals while the files are in small letters. The output and the new
  // file must still use the table's own spelling, which the next checks ask for on the disk as
  // well.
  const CliResult r = runCli({"reindex", dir, "UGYFEL"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_NE(r.out.find("ugyfel.PX"), std::string::npos) << r;
  EXPECT_TRUE(fs::exists(dir + "/ugyfel.PX"));

  // Verifies the whole folder again, not only the rebuilt table, so that damage done to another
  // table by the reindex would show.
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
  // The report must name the .XG0 file, the half of the pair that is still in the folder.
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
  // With the .XG3 gone, the file left to name is the .YG3.
  EXPECT_NE(v.out.find("ugyfel.YG3"), std::string::npos) << v;
}

// A rewrite of ugyfel that widens ugyfel_nev to 120, stopped by a crash right
// after its journal is in place: the new files are committed but not yet
// renamed over the old ones.
void leaveAnUnfinishedWidening(const std::string& dir) {
  // The number of the call that renames the journal into place, learnt from a complete run on a
  // copy. It stays 0 when the log shows no such rename, which the check after the block catches.
  std::size_t journalRename = 0;
  {
    TempDir probe;
    copyFolder(dir, probe.path());
    FaultyFileSystem counting(paradox::FileSystem::real());
    const auto t = paradox::locateTable(counting, probe.path(), "ugyfel");
    ASSERT_TRUE(t);
    paradox::widenAlphaField(counting, *t, "ugyfel_nev", 120);
    // The log gives the disk-changing calls their sequence numbers. The target is compared with
    // its full path in the probe folder, since the table's new files are renamed too.
    for (const auto& c : counting.log())
      if (c.op == "rename" && c.to == probe.file("ugyfel.~kj")) journalRename = c.seq;
  }
  ASSERT_GT(journalRename, 0u);
  FaultyFileSystem crashing(paradox::FileSystem::real());
  // One past the rename, so the journal is in place when the crash comes: if the rename were call
  // 9, the run stops at call 10. This holds only while both runs make the same calls in the same
  // order, which is why the probe starts as an exact copy of `dir` and the same field is widened
  // to the same size.
  crashing.crashAt(journalRename + 1);
  const auto t = paradox::locateTable(crashing, dir, "ugyfel");
  ASSERT_TRUE(t);
  EXPECT_THROW(paradox::widenAlphaField(crashing, *t, "ugyfel_nev", 120), SimulatedCrash);
  // Confirms that the crash struck where it was meant to. Without a journal there would be nothing
  // to finish, and the test that follows would pass without testing recovery.
  ASSERT_TRUE(fs::exists(dir + "/ugyfel.~kj"));
}

// reindex opens the folder as the operations do: the unfinished rewrite is
// finished first, and the indexes are built over the table it left, not over
// the old records that were about to be replaced.
TEST(CliReindex, FinishesAnUnfinishedReplacementBeforeRebuilding) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  // Kept for the comparison at the end. Widening a field changes the layout but not the values, so
  // the CSV text must be the same before and after.
  const CliResult before = runCli({"dump", dir, "ugyfel"});
  ASSERT_EQ(before.status, 0) << before;
  leaveAnUnfinishedWidening(dir);
  // A failed ASSERT inside the helper returns only from the helper, so the test has to look for it
  // and stop itself.
  if (HasFatalFailure()) return;

  const CliResult r = runCli({"reindex", dir, "ugyfel"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  // The prefix ".~k" matches the journal (.~kj) as well as the temporary files (.~kt), so neither
  // may be left behind.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".~k"), std::string::npos) << e.path();

  // The table is whole: the widened layout, every record, indexes that agree.
  const CliResult fields = runCli({"fields", dir, "ugyfel"});
  ASSERT_EQ(fields.status, 0) << fields;
  EXPECT_EQ(lines(fields.out).at(1), "ugyfel_nev\tCHAR\t120") << fields;
  const CliResult v = runCli({"verify", dir, "ugyfel"});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
  const CliResult after = runCli({"dump", dir, "ugyfel"});
  ASSERT_EQ(after.status, 0) << after;
  EXPECT_EQ(after.out, before.out);
}

// --- dump as a user reads it -----------------------------------------------

// A table written by the engine from raw field bytes, its header then naming
// `codePage` (0: the engine's own 1250), as a table made elsewhere would.
struct RawField {
  paradox::FieldType type;
  // The size as one would declare it, which descriptorSize turns into the form the header keeps.
  // The cases here give 0 for Short and Date, whose length is fixed.
  int size;
  std::string name;
};
// Hands the records to the engine through a callback that is asked for one record at a time. Each
// record needs one string for each field, none longer than its field. With key fields, the records
// must already be in key order, as the `kinai` table below shows.
void makeRawTable(const std::string& dir, const std::string& name,
                  const std::vector<RawField>& fields, std::uint16_t keyFields,
                  const std::vector<std::vector<std::string>>& records, std::uint16_t codePage) {
  fs::create_directories(dir);
  std::vector<paradox::FieldDesc> descs;
  for (const auto& f : fields)
    descs.push_back({f.name, f.type, paradox::descriptorSize(f.type, f.size)});
  std::size_t next = 0;
  paradox::createTableWithRecords(paradox::FileSystem::real(), dir, name, descs, keyFields,
                                  paradox::TableSettings{}, [&](std::uint8_t* record) {
                                    // Returning false tells the engine that there are no more
                                    // records; an empty list gives a table without records.
                                    if (next == records.size()) return false;
                                    std::size_t at = 0;
                                    for (std::size_t i = 0; i < descs.size(); ++i) {
                                      const std::string& bytes = records[next][i];
                                      // Copies only the bytes given. A value shorter than its
                                      // field, such as "a" in an Alpha field of 10, leaves the
                                      // rest of the field as the engine passed it in.
                                      std::memcpy(record + at, bytes.data(), bytes.size());
                                      // Moves on by the field's length, not by the number of bytes
                                      // copied, so a short value does not shift the fields after
                                      // it. A Short of 2 bytes followed by a BCD of 17 puts the
                                      // third field at 19.
                                      at += static_cast<std::size_t>(descs[i].length());
                                    }
                                    ++next;
                                    return true;
                                  });
  if (codePage == 0) return;
  // Opened for reading and writing together, because opening for writing alone would empty the
  // file.
  std::fstream db(dir + "/" + name + ".DB", std::ios::in | std::ios::out | std::ios::binary);
  // The place of the code page in the table's header, two bytes with the low one first: 936 is
  // 0x03A8 and is written as A8 03. Only the header changes; the record bytes stay as they were
  // given.
  db.seekp(0x6A);
  const char bytes[2] = {static_cast<char>(codePage & 0xFF), static_cast<char>(codePage >> 8)};
  db.write(bytes, 2);
}

// The two last bytes hold the digits next to the point, two in each byte: 0x01 and 0x23 read as
// 1.23, and 0x45 gives 1.45. Passing 0x2A puts an A where a decimal digit belongs, which makes the
// value unreadable.
std::string bcdBytes(std::uint8_t lastByte) {  // positive, 2 digits after the point
  std::string b(17, '\0');
  b[0] = '\xC2';
  b[15] = '\x01';
  b[16] = static_cast<char>(lastByte);
  return b;
}

struct DumpCase {
  std::string label;
  std::vector<RawField> fields;
  std::vector<std::vector<std::string>> records;
  // 0 keeps the code page the engine wrote; another value is patched into the header afterwards.
  std::uint16_t codePage;
  std::string out;
  // Independent of `out`: a dump can print its records and still end with 1, as BcdDigitNotDecimal
  // does.
  int status;
  std::string err;  // a part of standard error; empty: nothing there
};

// Found by GoogleTest when it prints a parameter. Without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const DumpCase& c, std::ostream* os) {
  *os << c.label;
}

class CliDumpValues : public ::testing::TestWithParam<DumpCase> {};

TEST_P(CliDumpValues, WritesWhatAUserReads) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  // No key fields, so the records stay in the order of the case and need not be sorted or
  // different from each other.
  makeRawTable(dir, "t", c.fields, 0, c.records, c.codePage);
  const CliResult r = runCli({"dump", dir, "t"});
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_EQ(r.out, c.out) << r;
  if (c.err.empty())
    EXPECT_EQ(r.err, "") << r;
  else
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r;
}

using paradox::FieldType;
// The length is given because the text contains zero bytes: without it the string would end after
// the five letters and lose the last byte.
const std::string kMemoArviz = std::string("\xC1rv\xEDz\0\0\0\0\0\0\0\0\0\x05", 15);

// OnlyFieldBlank wants a quoted blank, since an empty line could not be told from no record at
// all. BcdDigitNotDecimal expects record 2 to be printed with an empty field and record 3 to
// follow, so one bad value does not end the dump, yet it is named on standard error and the status
// is 1. CodePageNobodyReads expects not even the header line. The Short values are stored with the
// top bit turned over, so 80 01 reads as 1.
INSTANTIATE_TEST_SUITE_P(
    Tables, CliDumpValues,
    ::testing::Values(DumpCase{"OnlyFieldBlank",
                               {{FieldType::Alpha, 10, "nev"}},
                               {{"a"}, {""}, {"b"}},
                               0,
                               "nev\na\n\"\"\nb\n",
                               0,
                               ""},
                      DumpCase{"MemoAsText",
                               {{FieldType::Short, 0, "id"}, {FieldType::Memo, 10, "megj"}},
                               {{std::string("\x80\x01", 2), kMemoArviz}},
                               0,
                               "id,megj\n1,Árvíz\n",
                               0,
                               ""},
                      DumpCase{"BcdDigitNotDecimal",
                               {{FieldType::Short, 0, "id"}, {FieldType::BCD, 2, "ertek"}},
                               {{std::string("\x80\x01", 2), bcdBytes(0x23)},
                                {std::string("\x80\x02", 2), bcdBytes(0x2A)},
                                {std::string("\x80\x03", 2), bcdBytes(0x45)}},
                               0,
                               "id,ertek\n1,1.23\n2,\n3,1.45\n",
                               1,
                               "t.DB: record 2, field ertek: "},
                      // A blank kept as its first byte, and noise past the
                      // nineteenth significant digit: read, exit status 0.
                      DumpCase{"BcdBlankAndConversionNoise",
                               {{FieldType::Short, 0, "id"},
                                {FieldType::BCD, 2, "ertek"},
                                {FieldType::BCD, 32, "arany"}},
                               {{std::string("\x80\x01", 2), std::string("\x02", 1),
                                 std::string("\xE0\x12\x29\x99\x99\x99\x99\x99\x99\x98"
                                             "\x0B\x00\xE0\x00\x00\xBF\x4A",
                                             17)}},
                               0,
                               "id,ertek,arany\n1,,0.1229999999999999980\n",
                               0,
                               ""},
                      DumpCase{"DateBeforeYearOne",
                               {{FieldType::Date, 0, "nap"}},
                               {{std::string("\x7F\xFF\xFE\x92", 4)}},  // day -366
                               0,
                               "nap\n-0001-12-31\n",
                               0,
                               ""},
                      DumpCase{"CodePage936",
                               {{FieldType::Alpha, 10, "nev"}},
                               {{"\xD6\xD0\xCE\xC4"}, {"abc"}},
                               936,
                               "nev\n中文\nabc\n",
                               0,
                               ""},
                      DumpCase{"CodePageNobodyReads",
                               {{FieldType::Alpha, 10, "nev"}},
                               {{"a"}, {"b"}},
                               1,
                               "",
                               1,
                               "t.DB: code page 1 is not supported"},
                      DumpCase{"CodePage950",
                               {{FieldType::Alpha, 10, "nev"}},
                               {{"\xA4\xA4\xA4\xE5"}},
                               950,
                               "nev\n中文\n",
                               0,
                               ""}),
    [](const auto& info) { return info.param.label; });

// Text in a code page the engine reads only through the system's converter
// cannot be sorted here: an index over it is not built and no text is
// written in it, each refused with the code page named and nothing changed.
TEST(CliCodePage, IndexOverDoubleByteTextAndWritingTextAreRefused) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  makeRawTable(dir, "kinai", {{FieldType::Alpha, 10, "nev"}, {FieldType::Short, 0, "db"}}, 1,
               // In the key order of the table's sort order (anhundc weighs
               // 0xD6 as a letter O, 0xB0 as a sign after the letters).
               {{"\xD6\xD0", std::string("\x80\x02", 2)},   // 中
                {"\xB0\xA1", std::string("\x80\x01", 2)}},  // 啊
               936);
  const auto files = folderSnapshot(dir);
  // The reindex would have to sort the text and the INSERT would have to encode it. Both run on
  // the same folder, so each has to leave it unchanged for the next check to mean anything.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"reindex", dir, "kinai"},
        std::vector<std::string>{"sql", dir, "INSERT INTO kinai (nev, db) VALUES ('x', 3);"}}) {
    const CliResult r = runCli(args);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("code page 936"), std::string::npos) << r;
    EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{}) << args[0];
  }
  // Reading needs neither sorting nor encoding, so the same table can still be dumped, with its
  // records in stored order.
  const CliResult d = runCli({"dump", dir, "kinai"});
  EXPECT_EQ(d.status, 0) << d;
  EXPECT_EQ(d.out, "nev,db\n中,2\n啊,1\n") << d;
  const CliResult v = runCli({"verify", dir, "kinai"});
  // The whole output is this one line: verify says what it did not check, so that its silence is
  // not taken for a checked index.
  EXPECT_EQ(lines(v.out),
            std::vector<std::string>{"kinai.DB: the order of its keys and indexes is not checked: "
                                     "text in code page 936 cannot be sorted here"})
      << v;
}

// --- a data file whose last block is cut short -----------------------------

// The original engine can leave a data file that ends inside its last block.
// Where every record of that block is still in the file the table reads
// whole, verify names the damage and the indexes are built over the blocks
// as they stand, the .DB untouched; where a record is cut, every command
// that reads the table stops with a clear error and nothing is written.
enum class Cut { AfterLastRecord, InsideThePadding, InsideTheLastRecord, InsideTheBlockHeader };

struct CutCase {
  std::string label;
  Cut cut;
  std::string error;  // empty: the table reads whole
};

// Keeps a failing case readable by its label, as for DumpCase.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.label;
}

class CliShortLastBlock : public ::testing::TestWithParam<CutCase> {};

// Cuts the .DB file of ugyfel at a place worked out from its header, then runs the commands on it.
// When the cut spares the records, dump must give the same text as before and the indexes must be
// rebuilt with the .DB files unchanged. When it hits a record or the block's header, dump, verify
// and reindex must each name the same error and leave the folder alone.
TEST_P(CliShortLastBlock, ReadsEveryRecordInTheFileOrStopsWithoutWriting) {
  const auto& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  const std::string db = dir + "/ugyfel.DB";
  const CliResult whole = runCli({"dump", dir, "ugyfel"});
  ASSERT_EQ(whole.status, 0) << whole;

  // Where the last block's records end: our writer fills every block but the last.
  std::uint64_t blockStart = 0, recordsEnd = 0, fileEnd = 0;
  std::size_t recordSize = 0;
  {
    // The reader lives only in this block, so it is gone before the file is cut.
    paradox::TableReader reader(paradox::FileSystem::real(), db);
    const auto& h = reader.header();
    // With at least two blocks there is a full block before the damaged one, which the arithmetic
    // below counts on.
    ASSERT_GE(h.fileBlocks, 2);
    // What the full blocks do not hold: with 25 records in 3 blocks of 10, the last one has 25 - 2
    // * 10 = 5.
    const std::uint64_t inLast = h.numRecords - (h.fileBlocks - 1u) * h.recordsPerBlock();
    blockStart = h.headerSize + std::uint64_t{h.fileBlocks - 1u} * h.blockSize();
    // Each block begins with a header of 6 bytes, and its records follow without gaps.
    recordsEnd = blockStart + 6 + inLast * h.recordSize;
    fileEnd = blockStart + h.blockSize();
    recordSize = h.recordSize;
    // The file must end exactly where its last block does, or the number of missing bytes expected
    // below would be wrong.
    ASSERT_EQ(fs::file_size(db), fileEnd);
    // InsideThePadding cuts 16 bytes behind the last record; that place has to lie before the
    // block's end, or nothing would be cut off.
    ASSERT_LT(recordsEnd + 16, fileEnd) << "the last block must have room left";
  }
  std::uint64_t cutAt = 0;
  switch (c.cut) {
    case Cut::AfterLastRecord:
      cutAt = recordsEnd;
      break;
    case Cut::InsideThePadding:
      cutAt = recordsEnd + 16;
      break;
    case Cut::InsideTheLastRecord:
      // Half of the last record is lost, while the ones before it are still complete.
      cutAt = recordsEnd - recordSize / 2;
      break;
    case Cut::InsideTheBlockHeader:
      // Only 3 of the 6 header bytes remain, so the block cannot even say how many records it has.
      cutAt = blockStart + 3;
      break;
  }
  fs::resize_file(db, cutAt);
  // Counted from the end of the full block: a block of 2048 bytes cut at its third byte is short
  // by 2045.
  const std::string shortBy =
      "ugyfel.DB: last block cut short by " + std::to_string(fileEnd - cutAt) + " bytes";
  // Taken after the cut, so the damaged file is the state that must not change.
  const auto files = folderSnapshot(dir);

  const CliResult d = runCli({"dump", dir, "ugyfel"});
  const CliResult v = runCli({"verify", dir, "ugyfel"});
  // Verify fails in all four cases, also where dump succeeds: a table that can still be read is
  // damaged all the same.
  EXPECT_EQ(v.status, 1) << v;
  ASSERT_FALSE(lines(v.out).empty()) << v;
  EXPECT_EQ(lines(v.out)[0], shortBy) << v;
  if (c.error.empty()) {
    EXPECT_EQ(d.status, 0) << d;
    EXPECT_EQ(d.err, "") << d;
    EXPECT_EQ(d.out, whole.out);
    // No second finding: the records and the indexes still agree, so the short block is all there
    // is to tell.
    EXPECT_EQ(lines(v.out).size(), 1u) << v;

    // Without its primary index the table needs a real rebuild, which has to read the short block.
    fs::remove(dir + "/ugyfel.PX");
    const CliResult r = runCli({"reindex", dir, "ugyfel"});
    EXPECT_EQ(r.status, 0) << r;
    const CliResult m = runCli({"maintain", dir});
    EXPECT_EQ(m.status, 0) << m;
    const auto now = folderSnapshot(dir);
    for (const auto& [name, bytes] : files) {
      // Only table files are compared, since the index files may be written anew. The length test
      // comes first because size() - 3 would wrap round on a shorter name and make compare()
      // throw.
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".DB") == 0) {
        EXPECT_TRUE(now.count(name) && now.at(name) == bytes) << name << " was rewritten";
      }
    }
    // The short block is still reported, because the .DB was not touched, and nothing else is,
    // because the indexes now fit it.
    const CliResult after = runCli({"verify", dir});
    EXPECT_EQ(after.out, shortBy + "\n") << after;
  } else {
    EXPECT_EQ(d.status, 1) << d;
    EXPECT_NE(d.err.find(c.error), std::string::npos) << d;
    EXPECT_NE(v.out.find(c.error), std::string::npos) << v;
    const CliResult r = runCli({"reindex", dir, "ugyfel"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
    // One comparison after the three commands: none of them may have written, not even the reindex
    // that was asked to.
    EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{});
  }
}

// The two readable cuts have no error text, which chooses the branch in the test. The other two
// want different messages, since a cut record and a cut block header are found at different steps
// of reading.
INSTANTIATE_TEST_SUITE_P(
    Cuts, CliShortLastBlock,
    ::testing::Values(CutCase{"AfterTheLastRecord", Cut::AfterLastRecord, ""},
                      CutCase{"InsideThePadding", Cut::InsideThePadding, ""},
                      CutCase{"InsideTheLastRecord", Cut::InsideTheLastRecord,
                              "its records run past the end of the file"},
                      CutCase{"InsideTheBlockHeader", Cut::InsideTheBlockHeader,
                              "cut short by the end of the file before its header"}),
    [](const auto& info) { return info.param.label; });

// --- demo ------------------------------------------------------------------

TEST(CliDemo, SameSeedGivesTheSameBytes) {
  TempDir tmp;
  const std::vector<std::string> options = {"--clients", "120", "--seed", "7", "--layout", "old"};
  // The folder's name is the only thing that differs between the two runs, so the bytes of the
  // files may not depend on it.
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
  const auto filesA = folderSnapshot(tmp.file("a"));
  // Guards the comparison below, which two empty folders would pass as well.
  EXPECT_GE(filesA.size(), 28u);  // the tables with their index files
  EXPECT_EQ(differingFiles(filesA, folderSnapshot(tmp.file("b"))), std::vector<std::string>{});

  // Equal bytes alone could be equally wrong, so one of the two folders is verified too.
  const CliResult v = runCli({"verify", tmp.file("a")});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
}

TEST(CliDemo, FolderWithTablesIsRefusedOneWithOtherFilesIsUsed) {
  TempDir tmp;
  // A folder holding a single table, whatever its letter case, is refused.
  const std::string taken = tmp.file("foglalt");
  fs::create_directories(taken);
  // Copied without its index files and under a name in capitals: one .DB file is enough for the
  // refusal.
  fs::copy_file(demoTemplate("current") + "/cimke.DB", taken + "/CIMKE.DB");
  const CliResult refused = runCli({"demo", taken, "--clients", "10"});
  EXPECT_EQ(refused.status, 2) << refused;
  EXPECT_NE(refused.err.find(taken), std::string::npos) << refused;
  // Still the one file that was put there, so the refusal came before anything was written.
  EXPECT_EQ(folderSnapshot(taken).size(), 1u);

  // Files that are no tables stay, and the demo is written beside them.
  const std::string other = tmp.file("más fájlok");
  // The accents and spaces in the folder's and the file's name also check that such paths reach
  // the program whole.
  fs::create_directories(other);
  std::ofstream(other + "/olvass el.txt") << "megmarad";
  const CliResult made = runCli({"demo", other, "--clients", "10"});
  EXPECT_EQ(made.status, 0) << made;
  const auto files = folderSnapshot(other);
  // Has to stop the test on failure, because at() on the next line throws when the file is gone.
  ASSERT_TRUE(files.count("olvass el.txt"));
  EXPECT_EQ(files.at("olvass el.txt"), "megmarad");
  EXPECT_TRUE(files.count("ugyfel.DB"));
}

}  // namespace
}  // namespace kalvon::test
