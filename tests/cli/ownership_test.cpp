// Who may use the shop's files after a command, run as the real
// kalvon-upd-cli: every command that rewrites tables leaves each file with
// the owner (where the test runs as root), group and mode it had, gives a
// file it makes anew those of its table's .DB or, for a new table, of the
// folder's other tables, and refuses a table whose files it may not write,
// leaving it as it was and still readable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "paradox/platform/Bytes.h"
#include "support/TempDir.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

struct Owner {
  uid_t uid;
  gid_t gid;
};

// The owner and group the files are given: 1000:100 as root; otherwise this
// user and, where it is in one, a group other than its own (which a new
// file would not get by itself).
Owner shopOwner() {
  if (::geteuid() == 0) return {1000, 100};
  Owner o{::geteuid(), ::getegid()};
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] != o.gid) return {o.uid, groups[i]};
  return o;
}

void give(const std::string& path, Owner o, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  ino_t inode;
};

// The files directly in `dir` (folders such as repair's backup left out).
std::map<std::string, Stat> filesOf(const std::string& dir) {
  std::map<std::string, Stat> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().filename().string()] = {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino};
  }
  return out;
}

std::string describe(const Stat& s) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.mode));
  return std::to_string(s.uid) + ":" + std::to_string(s.gid) + " " + mode;
}

// The files whose owner, group or mode is not `o` and `mode`, each with
// what it has.
std::vector<std::string> filesNotOwnedAs(const std::map<std::string, Stat>& files, Owner o,
                                         mode_t mode) {
  std::vector<std::string> out;
  for (const auto& [name, s] : files)
    if (s.uid != o.uid || s.gid != o.gid || s.mode != mode) out.push_back(name + " " + describe(s));
  return out;
}

// Counts the header of ugyfel.DB three records more than it holds: damage
// that repair mends by writing the table anew.
void damageRecordCount(const std::string& dir) {
  std::string db = readFile(dir + "/ugyfel.DB");
  auto* count = reinterpret_cast<std::uint8_t*>(db.data() + 6);
  paradox::putLe32(count, paradox::le32(count) + 3);
  writeFile(dir + "/ugyfel.DB", db);
}

struct RewriteCase {
  const char* name;
  const char* layout;              // the demo database it runs on
  std::vector<std::string> args;   // after the folder
  mode_t mode;                     // every file's mode before and after
  std::vector<std::string> added;  // files the command makes that were not there
  bool damaged = false;            // ugyfel's record count damaged first (for repair)
};

void PrintTo(const RewriteCase& c, std::ostream* os) {
  *os << c.name;
}

class CliOwnership : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(CliOwnership, EveryFileKeepsItsOwnerGroupAndMode) {
  const RewriteCase& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate(c.layout), dir);
  if (c.damaged) damageRecordCount(dir);
  const Owner shop = shopOwner();
  for (const auto& [name, s] : filesOf(dir)) give(dir + "/" + name, shop, c.mode);
  give(dir, shop, 02775);
  const auto before = filesOf(dir);

  std::vector<std::string> args = {c.args[0], dir};
  args.insert(args.end(), c.args.begin() + 1, c.args.end());
  const CliResult r = runCli(args);
  ASSERT_EQ(r.status, 0) << r;

  const auto after = filesOf(dir);
  EXPECT_EQ(filesNotOwnedAs(after, shop, c.mode), std::vector<std::string>{});
  std::size_t replaced = 0;
  for (const auto& [name, s] : before)
    if (after.count(name) && after.at(name).inode != s.inode) ++replaced;
  EXPECT_GT(replaced, 0u) << "the command replaced no file";
  for (const auto& name : c.added) EXPECT_EQ(after.count(name), 1u) << name << " was not made";

  // A folder the command makes (repair's backup) takes the database
  // folder's, and the files in it those of the files they copy.
  std::size_t folders = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_directory()) continue;
    ++folders;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(describe({st.st_uid, st.st_gid, st.st_mode & 07777, 0}),
              describe({shop.uid, shop.gid, 02775, 0}))
        << e.path();
    EXPECT_EQ(filesNotOwnedAs(filesOf(e.path().string()), shop, c.mode),
              std::vector<std::string>{});
  }
  EXPECT_EQ(folders, c.damaged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliOwnership,
    ::testing::Values(
        // The version change rewrites tables and creates three, which take
        // the mode of the folder's others.
        RewriteCase{"Upgrade0664",
                    "old",
                    {"upgrade"},
                    0664,
                    {"mlaptipus.DB", "statusz.DB", "ugyfel_sz_egyeb.DB", "mlaptipus.PX"}},
        // The maintenance deletes every index file and builds them again.
        RewriteCase{"Maintain0640", "current", {"maintain"}, 0640, {}},
        RewriteCase{"Reindex0600", "current", {"reindex", "ugyfel"}, 0600, {}},
        RewriteCase{"Repair0664", "current", {"repair", "ugyfel"}, 0664, {}, true},
        RewriteCase{"SqlInsert0640",
                    "current",
                    {"sql", "INSERT INTO statusz (statusz,statusz_nev) VALUES (7,'Átvéve');"},
                    0640,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The index files the maintenance builds after deleting the old ones take
// the owner, group and mode of their table's .DB, not those the old index
// files had nor the defaults of the process.
TEST(CliOwnershipOfNewFiles, RebuiltIndexFilesTakeTheirTablesDb) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  const Owner shop = shopOwner();
  const Owner mine{::geteuid(), ::getegid()};
  for (const auto& [name, s] : filesOf(dir)) give(dir + "/" + name, mine, 0600);
  give(dir + "/ugyfel.DB", shop, 0660);

  const CliResult r = runCli({"maintain", dir});
  ASSERT_EQ(r.status, 0) << r;

  std::map<std::string, Stat> ugyfel;
  for (const auto& [name, s] : filesOf(dir))
    if (name.rfind("ugyfel.", 0) == 0) ugyfel.emplace(name, s);
  EXPECT_GE(ugyfel.size(), 8u);  // the .DB, its .PX and six secondary indexes' pairs
  EXPECT_EQ(filesNotOwnedAs(ugyfel, shop, 0660), std::vector<std::string>{});
  EXPECT_EQ(filesNotOwnedAs({{"cimke.PX", filesOf(dir).at("cimke.PX")}}, mine, 0600),
            std::vector<std::string>{});
}

// A table one of whose files no one may write is refused by every command
// that would rewrite it, even as root (who could), and left byte for byte
// as it was; verify and dump still read it.
struct ReadOnlyCase {
  const char* name;
  const char* layout;
  std::vector<std::string> args;  // after the folder
  const char* file;               // the file made read-only
  bool damaged = false;           // ugyfel's record count damaged first (for repair)
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

class CliReadOnlyTable : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(CliReadOnlyTable, IsRefusedLeftAsItIsAndStillRead) {
  const ReadOnlyCase& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate(c.layout), dir);
  if (c.damaged) damageRecordCount(dir);
  ASSERT_EQ(::chmod((dir + "/" + c.file).c_str(), 0444), 0);
  const auto files = folderSnapshot(dir);
  std::map<std::string, std::string> table;
  for (const auto& [name, bytes] : files)
    if (name.rfind("ugyfel.", 0) == 0) table.emplace(name, bytes);
  const auto inodes = filesOf(dir);

  std::vector<std::string> args = {c.args[0], dir};
  args.insert(args.end(), c.args.begin() + 1, c.args.end());
  const CliResult r = runCli(args);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find(dir + "/" + c.file + ": the file is read-only"), std::string::npos) << r;

  std::map<std::string, std::string> tableAfter;
  for (const auto& [name, bytes] : folderSnapshot(dir))
    if (name.rfind("ugyfel.", 0) == 0) tableAfter.emplace(name, bytes);
  EXPECT_EQ(differingFiles(table, tableAfter), std::vector<std::string>{});
  for (const auto& [name, bytes] : table)
    EXPECT_EQ(filesOf(dir).at(name).inode, inodes.at(name).inode) << name << " was replaced";
  EXPECT_EQ(filesOf(dir).at(c.file).mode, 0444u);

  const bool folderMade = std::any_of(fs::directory_iterator(dir), fs::directory_iterator(),
                                      [](const auto& e) { return e.is_directory(); });
  EXPECT_FALSE(folderMade) << "repair's backup folder was made";

  const CliResult v = runCli({"verify", dir, "ugyfel"});
  EXPECT_EQ(v.status, c.damaged ? 1 : 0) << v;
  if (c.damaged) {
    EXPECT_NE(v.out.find("run repair"), std::string::npos) << v;
  }
  const CliResult d = runCli({"dump", dir, "ugyfel"});
  EXPECT_EQ(d.status, 0) << d;
  EXPECT_GT(lines(d.out).size(), 100u) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliReadOnlyTable,
    ::testing::Values(ReadOnlyCase{"MaintainDb", "current", {"maintain"}, "ugyfel.DB"},
                      ReadOnlyCase{"MaintainIndex", "current", {"maintain"}, "ugyfel.XG3"},
                      ReadOnlyCase{"UpgradeDb", "old", {"upgrade"}, "ugyfel.DB"},
                      ReadOnlyCase{"ReindexIndex", "current", {"reindex", "ugyfel"}, "ugyfel.PX"},
                      ReadOnlyCase{"Repair", "current", {"repair", "ugyfel"}, "ugyfel.YG0", true},
                      ReadOnlyCase{"Sql",
                                   "current",
                                   {"sql", "ALTER TABLE ugyfel ADD megjegyzes CHAR(10);"},
                                   "ugyfel.DB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvon::test
