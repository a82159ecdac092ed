// Files that are no regular file in a table file's place: a FIFO, a device,
// a folder, a link that loops, a link out of the folder, a file the listing
// shows and no open finds. Every command ends (each run under a time limit)
// with a clear result for that table, leaves everything outside the folder
// as it was, and does the other tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "support/CliRunLimited.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTables = {
    "cimke",           "csoport",        "irsz",   "keretmarka", "lencsemarka",  "munkalap",
    "nevnap",          "tulajdonos",     "ugyfel", "ugyfel_k",   "ugyfel_k_tip", "ugyfel_sz_kozel",
    "ugyfel_sz_tavol", "ugyfel_szemuveg"};

// Long enough for any command on the demo database, short enough for a
// hanging one not to stall the run.
constexpr std::chrono::seconds kTimeLimit{20};

// Gone: a link to nothing, which the listing shows and no open finds, as a
// file deleted between the listing and its opening is.
enum class Odd { Fifo, ZeroDevice, CharDevice, Folder, LoopingLink, LinkOut, Gone };

struct OddFile {
  const char* what;
  Odd odd;
  const char* file;  // in the folder, in place of the table's own
};

void PrintTo(const OddFile& c, std::ostream* os) {
  *os << c.what << " as " << c.file;
}

std::string caseName(const ::testing::TestParamInfo<OddFile>& info) {
  std::string name = std::string(info.param.what) + "_" + info.param.file;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

struct Command {
  std::string name;
  const char* layout;             // of the demo database it runs on
  std::vector<std::string> args;  // after the folder
};

// Each command of the program that reads or rewrites a table's files; the
// version change on a database of the old layout, so that it rewrites ugyfel.
const std::vector<Command> kCommands = {
    {"maintain", "current", {}},        {"upgrade", "old", {}},
    {"reindex", "current", {"ugyfel"}}, {"repair", "current", {"ugyfel"}},
    {"verify", "current", {}},          {"dump", "current", {"ugyfel"}},
};

// Every entry below `dir`, by relative path: its kind, bytes and times.
struct Entry {
  fs::file_type type;
  std::string bytes;
  std::int64_t mtime, ctime;
  bool operator==(const Entry&) const = default;
};
std::map<std::string, Entry> snapshot(const std::string& dir) {
  std::map<std::string, Entry> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    const auto nanos = [](const timespec& t) {
      return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    out[fs::relative(e.path(), dir).string()] = {
        e.symlink_status().type(), e.is_regular_file() ? readFile(e.path()) : std::string(),
        nanos(st.st_mtim), nanos(st.st_ctim)};
  }
  return out;
}

// Puts the odd file in place of `path`; false when the system does not let
// this process make it (a device node needs the right to).
bool makeOdd(Odd odd, const std::string& path, const std::string& outsideFile) {
  fs::remove(path);
  switch (odd) {
    case Odd::Fifo:
      return ::mkfifo(path.c_str(), 0644) == 0;
    case Odd::ZeroDevice:
      fs::create_symlink("/dev/zero", path);
      return true;
    case Odd::CharDevice:
      return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;  // as /dev/zero
    case Odd::Folder:
      fs::create_directory(path);
      return true;
    case Odd::LoopingLink:
      fs::create_symlink(fs::path(path).filename(), path);
      return true;
    case Odd::LinkOut:
      fs::create_symlink(outsideFile, path);
      return true;
    case Odd::Gone:
      fs::create_symlink(outsideFile + ".gone", path);
      return true;
  }
  return false;
}

class SpecialFile : public ::testing::TestWithParam<OddFile> {};

TEST_P(SpecialFile, EveryCommandEndsClearlyTouchesNothingOutsideAndDoesTheOtherTables) {
  const OddFile& c = GetParam();
  const std::string table = std::string(c.file).substr(0, std::string(c.file).find('.'));
  const bool dataFile = std::string(c.file).ends_with(".DB");
  for (const Command& command : kCommands) {
    SCOPED_TRACE(command.name);
    TempDir tmp;
    const std::string dir = tmp.file("db");
    copyFolder(demoTemplate(command.layout), dir);
    // Beside the folder: a copy of the file, which a link may lead to, and
    // a file no run has any business with.
    const std::string outside = tmp.file("outside");
    fs::create_directory(outside);
    fs::copy_file(dir + "/" + c.file, outside + "/" + c.file);
    writeFile(outside + "/sentinel.txt", "not the shop's\n");
    const CliResult dumpBefore = runCli({"dump", dir, table});
    ASSERT_EQ(dumpBefore.status, 0) << dumpBefore;
    if (!makeOdd(c.odd, dir + "/" + c.file, outside + "/" + c.file))
      GTEST_SKIP() << "this process may not make a " << c.what;
    const auto outsideBefore = snapshot(outside);

    std::vector<std::string> args = {command.name, dir};
    args.insert(args.end(), command.args.begin(), command.args.end());
    const LimitedCliResult r = runCliLimited(args, {kTimeLimit, 0});

    ASSERT_FALSE(r.timedOut) << r;
    ASSERT_EQ(r.signal, 0) << r;
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r;
    // A failure names the table or its file.
    if (r.status != 0) {
      EXPECT_NE((r.out + r.err).find(table), std::string::npos) << r;
    }
    EXPECT_EQ(snapshot(outside), outsideBefore) << "a file outside the folder was touched";

    if (command.name == "maintain") {
      // Every row is done, the closing text shown: a failing row stops alone.
      std::vector<std::string> expected;
      for (const auto& t : kTables) expected.push_back("Index készítés: " + t + ".DB");
      expected.push_back("Indexek újraépítése kész.");
      EXPECT_EQ(lines(r.out), expected) << r;
    }
    // The other tables are whole.
    std::vector<std::string> others = {"verify", dir};
    for (const auto& t : kTables)
      if (t != table) others.push_back(t);
    const CliResult verified = runCli(others);
    EXPECT_EQ(verified.status, 0) << verified;
    // And the table's records, where its data file is its own.
    if (!dataFile && command.name != "upgrade") {
      const CliResult dumpAfter = runCli({"dump", dir, table});
      EXPECT_EQ(dumpAfter.out, dumpBefore.out) << dumpAfter;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialFile,
    ::testing::Values(OddFile{"fifo", Odd::Fifo, "ugyfel.DB"},
                      OddFile{"fifo", Odd::Fifo, "ugyfel.PX"},
                      OddFile{"fifo", Odd::Fifo, "ugyfel.XG0"},
                      OddFile{"link to dev zero", Odd::ZeroDevice, "ugyfel.DB"},
                      OddFile{"link to dev zero", Odd::ZeroDevice, "ugyfel.XG0"},
                      OddFile{"char device", Odd::CharDevice, "ugyfel.PX"},
                      OddFile{"folder", Odd::Folder, "ugyfel.DB"},
                      OddFile{"folder", Odd::Folder, "ugyfel.XG0"},
                      OddFile{"looping link", Odd::LoopingLink, "ugyfel.DB"},
                      OddFile{"looping link", Odd::LoopingLink, "ugyfel.XG0"},
                      OddFile{"link out of the folder", Odd::LinkOut, "ugyfel.DB"},
                      OddFile{"link out of the folder", Odd::LinkOut, "ugyfel.PX"},
                      OddFile{"gone after the listing", Odd::Gone, "ugyfel.DB"},
                      OddFile{"gone after the listing", Odd::Gone, "ugyfel.XG0"}),
    caseName);

}  // namespace
}  // namespace kalvon::test
