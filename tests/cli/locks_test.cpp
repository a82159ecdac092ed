// The shop's engine's lock files on the command line: locks and locks
// --clean in each case (held, stale, missing, a folder of that name, a
// read-only file), verify naming the stale ones, and every command that
// changes the folder refusing while the shop's program holds them. The
// holders are other processes (support/LockHolder.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "support/LockHolder.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

// What the command line prints for the box of a held lock file.
std::string heldBox(const std::string& path) {
  // This is compared with the whole error output, so the wording, the path on a line of its own
  // and the closing newline must all match. A change to the program's message has to be made here
  // too.
  return "A Kalvon program egy másik számítógépen még használja az adatbázist:\n" + path +
         "\nZárja be a Kalvon programot minden számítógépen, majd próbálja újra.\n";
}

TEST(CliLocks, ListsEachFileWithItsSizeTimeAndWhetherItIsHeld) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  fs::create_directory(dir);
  writeFile(dir + "/PDOXUSRS.NET", "net!");
  writeFile(dir + "/paradox.lck", std::string(300, 'p'));
  // Empty and made read-only by the next call, it must still be listed, with 0 bytes and as stale.
  writeFile(dir + "/UGYFEL.LCK", "");
  ::chmod((dir + "/UGYFEL.LCK").c_str(), 0444);
  // A folder with a lock file's name gets a line of its own, without size or time, and does not
  // raise the exit status: the second run below returns 0 with it still there.
  fs::create_directory(dir + "/PDOXUSRS.LCK");
  // It shares its base name with UGYFEL.LCK but is no lock file, so the expected list has no line
  // for it.
  writeFile(dir + "/ugyfel.DB", "not a lock file");

  // The written time differs from run to run, so it is replaced by T before comparing; its format
  // is still checked, since another format would stay unreplaced and fail the comparison.
  const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  // The order counts, as whole vectors are compared: the folder-wide files first (PDOXUSRS.NET,
  // PDOXUSRS.LCK, PARADOX.LCK, in either case), then the table locks. It is neither alphabetical
  // nor the order of creation.
  std::vector<std::string> expected = {
      dir + "/PDOXUSRS.NET: 4 bytes, written T, held by another program",
      dir + "/PDOXUSRS.LCK: not a file (a folder or a link); left alone",
      dir + "/paradox.lck: 300 bytes, written T, stale (no program holds it)",
      dir + "/UGYFEL.LCK: 0 bytes, written T, stale (no program holds it)"};
  {
    // The hold lasts for this block only, so the run after it finds the same file stale and the
    // status drops from 1 to 0.
    EngineFileHolder holder(dir + "/PDOXUSRS.NET", HoldBy::RecordLock);
    ASSERT_TRUE(holder.held());
    const CliResult r = runCli({"locks", dir});
    EXPECT_EQ(r.status, 1) << r;
    std::vector<std::string> got = lines(r.out);
    for (auto& line : got) line = std::regex_replace(line, time, "T");
    EXPECT_EQ(got, expected) << r;
  }
  const CliResult stale = runCli({"locks", dir});
  EXPECT_EQ(stale.status, 0) << stale;
  EXPECT_EQ(lines(std::regex_replace(stale.out, time, "T"))[0],
            dir + "/PDOXUSRS.NET: 4 bytes, written T, stale (no program holds it)");

  TempDir none;
  const CliResult empty = runCli({"locks", none.path()});
  EXPECT_EQ(empty.status, 0) << empty;
  EXPECT_EQ(empty.out, "No lock file of the shop's database engine in " + none.path() + "\n");
  // A missing folder, an unknown option and a missing argument give 2, which keeps them apart from
  // 1, the answer when a lock is held.
  EXPECT_EQ(runCli({"locks", none.file("nincs")}).status, 2);
  EXPECT_EQ(runCli({"locks", none.path(), "--force"}).status, 2);
  EXPECT_EQ(runCli({"locks"}).status, 2);
}

TEST(CliLocks, CleanDeletesOnlyWhatNobodyHolds) {
  struct Case {
    std::string label;
    std::vector<std::string> files;  // written; "name/" makes a folder
    std::vector<std::string> held;   // held by another process
    bool readOnly;                   // the files are made read-only
    int status;
    std::vector<std::string> out;   // "@" stands for the folder
    std::string err;                // "@" stands for the folder
    std::vector<std::string> left;  // what is still there afterwards
  };
  // What is held decides how far the clean goes. A held table lock keeps only itself: with
  // UGYFEL.LCK held, PDOXUSRS.LCK is still deleted and the status is 1. A held folder-wide file
  // stops everything: with PDOXUSRS.NET held, the stale PARADOX.LCK and UGYFEL.LCK stay too,
  // nothing is printed on standard output and the box goes to the error output.
  const std::vector<Case> cases = {
      {"stale ones, any case",
       {"PDOXUSRS.LCK", "paradox.lck", "PdoxUsrs.Net", "ugyfel.lck"},
       {},
       false,
       0,
       {"@/PdoxUsrs.Net: stale; deleted", "@/PDOXUSRS.LCK: stale; deleted",
        "@/paradox.lck: stale; deleted", "@/ugyfel.lck: stale; deleted"},
       "",
       {}},
      {"read-only stale ones",
       {"PDOXUSRS.LCK", "CIMKE.LCK"},
       {},
       true,
       0,
       {"@/PDOXUSRS.LCK: stale; deleted", "@/CIMKE.LCK: stale; deleted"},
       "",
       {}},
      {"a held table lock is left alone, the stale one goes",
       {"PDOXUSRS.LCK", "UGYFEL.LCK"},
       {"UGYFEL.LCK"},
       false,
       1,
       {"@/PDOXUSRS.LCK: stale; deleted", "@/UGYFEL.LCK: held by another program; left alone"},
       "",
       {"UGYFEL.LCK"}},
      {"the shop's program works in the folder: nothing is deleted",
       {"PDOXUSRS.NET", "PARADOX.LCK", "UGYFEL.LCK"},
       {"PDOXUSRS.NET"},
       false,
       1,
       {},
       heldBox("@/PDOXUSRS.NET"),
       {"PARADOX.LCK", "PDOXUSRS.NET", "UGYFEL.LCK"}},
      {"a folder of that name",
       {"PDOXUSRS.LCK/", "PARADOX.LCK"},
       {},
       false,
       0,
       {"@/PDOXUSRS.LCK: not a file (a folder or a link); left alone",
        "@/PARADOX.LCK: stale; deleted"},
       "",
       {"PDOXUSRS.LCK"}},
      {"none at all",
       {},
       {},
       false,
       0,
       {"No lock file of the shop's database engine in @"},
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string dir = tmp.path();
    writeFile(dir + "/ugyfel.DB", "table");
    for (const auto& f : c.files) {
      // "PDOXUSRS.LCK/" becomes a folder called PDOXUSRS.LCK, the slash cut off. back() needs a
      // name that is not empty.
      if (f.back() == '/') {
        fs::create_directory(dir + "/" + f.substr(0, f.size() - 1));
        continue;
      }
      writeFile(dir + "/" + f, "lock");
      if (c.readOnly) ::chmod((dir + "/" + f).c_str(), 0444);
    }
    // The holders must outlive the run below, so they are kept until the end of the round.
    // Declared after tmp, they are destroyed before it.
    std::vector<std::unique_ptr<EngineFileHolder>> holders;
    for (const auto& f : c.held) {
      holders.push_back(std::make_unique<EngineFileHolder>(dir + "/" + f, HoldBy::Flock));
      ASSERT_TRUE(holders.back()->held());
    }
    const CliResult r = runCli({"locks", dir, "--clean"});
    EXPECT_EQ(r.status, c.status) << r;
    std::vector<std::string> out;
    for (auto line : c.out) out.push_back(std::regex_replace(line, std::regex("@"), dir));
    EXPECT_EQ(lines(r.out), out) << r;
    EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("@"), dir)) << r;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "ugyfel.DB") left.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted; each case must therefore give
    // its left list in sorted order, as PARADOX.LCK before PDOXUSRS.NET.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// A link of such a name is left alone; the file it points to is looked at
// as the operations look at it, so that locks and they agree.
TEST(CliLocks, LinkOfALockFilesNameIsLeftAloneAndLookedThrough) {
  TempDir tmp;
  // The database is a subfolder, so that the link's target can lie outside it.
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  writeFile(tmp.file("network.net"), "net");
  fs::create_symlink(tmp.file("network.net"), dir + "/PDOXUSRS.NET");
  fs::create_symlink(tmp.file("nincs"), dir + "/PARADOX.LCK");  // points nowhere
  const std::vector<std::string> stale = {
      dir + "/PDOXUSRS.NET: not a file (a folder or a link); left alone",
      dir + "/PARADOX.LCK: not a file (a folder or a link); left alone"};
  {
    // The lock is on the target, while the runs below must report the link's path.
    EngineFileHolder holder(tmp.file("network.net"), HoldBy::Flock);
    ASSERT_TRUE(holder.held());
    const CliResult r = runCli({"locks", dir});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{dir + "/PDOXUSRS.NET: not a file (a folder or a link to a "
                                              "file held by another program); left alone",
                                        stale[1]}))
        << r;
    const CliResult m = runCli({"maintain", dir});
    EXPECT_EQ(m.status, 1) << m;
    EXPECT_EQ(m.err, heldBox(dir + "/PDOXUSRS.NET")) << m;
  }
  const CliResult r = runCli({"locks", dir, "--clean"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(lines(r.out), stale) << r;
  // is_symlink looks at the link itself; exists would follow it and be false for PARADOX.LCK,
  // which points nowhere.
  EXPECT_TRUE(fs::is_symlink(dir + "/PDOXUSRS.NET"));
  EXPECT_TRUE(fs::is_symlink(dir + "/PARADOX.LCK"));
  EXPECT_EQ(runCli({"maintain", dir}).status, 0);
}

// Every command that changes the folder stops before anything while the
// shop's program holds one of the folder-wide files, and runs when they are
// stale.
TEST(CliLocks, CommandsThatChangeTheFolderRefuseWhileTheShopsProgramHoldsIt) {
  // The dry run is refused like the commands that write.
  const std::vector<std::vector<std::string>> commands = {
      {"maintain", "@"},
      {"upgrade", "@"},
      {"upgrade", "@", "--dry-run"},
      {"reindex", "@", "ugyfel"},
      {"repair", "@", "ugyfel"},
      {"repair", "@"},
      {"sql", "@", "UPDATE cimke SET cimke_nev='x'"},
  };
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("old"), dir);
  fs::remove(dir + "/ugyfel.PX");  // something for each command to change
  // All three files are there in every round and only one is held, so the box must name the held
  // one and not just the first found.
  for (const char* name : {"PDOXUSRS.NET", "PARADOX.LCK", "PDOXUSRS.LCK"}) {
    writeFile(dir + "/" + name, "lock");
  }
  // Both kinds of lock are used, so noticing only one kind would fail. Three files and seven
  // commands make 21 refused runs.
  for (const auto& [name, by] :
       {std::pair{"PDOXUSRS.NET", HoldBy::Flock}, std::pair{"PARADOX.LCK", HoldBy::RecordLock},
        std::pair{"PDOXUSRS.LCK", HoldBy::Flock}}) {
    EngineFileHolder holder(dir + "/" + name, by);
    ASSERT_TRUE(holder.held());
    for (auto args : commands) {
      for (auto& a : args)
        if (a == "@") a = dir;
      SCOPED_TRACE(args[0] + " " + name);
      // Taken anew before each run, so a difference points to the command named in the trace.
      const auto before = folderSnapshot(dir);
      const CliResult r = runCli(args);
      EXPECT_EQ(r.status, 1) << r;
      EXPECT_EQ(r.err, heldBox(dir + "/" + name)) << r;
      EXPECT_EQ(r.out, "") << r;
      EXPECT_EQ(folderSnapshot(dir), before);
    }
  }
  // Stale, they stop nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"upgrade", dir}, {"maintain", dir}, {"reindex", dir, "ugyfel"}}) {
    const CliResult r = runCli(args);
    EXPECT_EQ(r.status, 0) << r;
  }
  // The index removed at the start is back, so the commands did their work and did not merely
  // return 0.
  EXPECT_TRUE(fs::exists(dir + "/ugyfel.PX"));
}

TEST(CliVerify, NamesEachStaleLockFileOfTheFolder) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  writeFile(dir + "/PDOXUSRS.LCK", "stale");
  writeFile(dir + "/ugyfel.lck", "stale");
  writeFile(dir + "/PARADOX.LCK", "held");
  fs::create_directory(dir + "/PDOXUSRS.NET");
  // Verify still runs while this folder-wide file is held, unlike the changing commands. Neither
  // it nor the folder called PDOXUSRS.NET is named; the status of 1 comes with the two stale
  // files.
  EngineFileHolder holder(dir + "/PARADOX.LCK", HoldBy::Flock);
  ASSERT_TRUE(holder.held());

  const CliResult r = runCli({"verify", dir});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{
                "stale lock file " + dir +
                    "/PDOXUSRS.LCK; run locks --clean when the shop's program runs nowhere",
                "stale lock file " + dir +
                    "/ugyfel.lck; run locks --clean when the shop's program runs nowhere"}))
      << r;
  // The tables named alone are checked.
  const CliResult table = runCli({"verify", dir, "ugyfel"});
  // The stale ugyfel.lck is still there, yet with a table named no lock file is reported.
  EXPECT_EQ(table.status, 0) << table;
  EXPECT_EQ(table.out, "") << table;
}

}  // namespace
}  // namespace kalvon::test
