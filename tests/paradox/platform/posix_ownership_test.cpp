// Tests of who may use a table's files after a replacement: each new file
// takes the owner (as root), group and mode of the file it replaces, of its
// table's .DB, or of the folder's first other table, before its first byte
// is written; a table with a file this process may not write is refused
// before anything is made; and the POSIX file system's own checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using kalvon::test::TempDir;
using kalvon::test::writeFile;
using paradox::EDBEngineError;
using paradox::ErrorKind;
using paradox::FileReplacement;
using paradox::FileSystem;
namespace fs = std::filesystem;

struct Who {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Who& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

std::ostream& operator<<(std::ostream& os, const Who& w) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(w.mode));
  return os << w.uid << ":" << w.gid << " " << mode;
}

Who whoOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Owners the files are given: as root others than root's, otherwise this
// user with its own group and, where it has one, a second group.
std::pair<uid_t, gid_t> owner(int which) {
  if (::geteuid() == 0)
    return which == 0 ? std::pair<uid_t, gid_t>{1000, 100} : std::pair{1001u, 1001u};
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  gid_t other = ::getegid();
  for (int i = 0; i < n; ++i)
    if (groups[i] != ::getegid()) other = groups[i];
  return {::geteuid(), which == 0 ? other : ::getegid()};
}

void make(const std::string& path, int which, mode_t mode) {
  writeFile(path, "old " + path);
  const auto [uid, gid] = owner(which);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

Who expected(int which, mode_t mode) {
  const auto [uid, gid] = owner(which);
  return {uid, gid, mode};
}

// A folder of three tables whose files differ in owner and mode.
void makeFolder(const TempDir& dir) {
  make(dir.file("ugyfel.DB"), 0, 04660);  // setuid: never carried to a data file
  make(dir.file("ugyfel.PX"), 1, 0600);
  make(dir.file("munkalap.DB"), 1, 0604);
  make(dir.file("Cimke.DB"), 0, 0640);  // the first other table by name, whatever its case
  make(dir.file("_temp.DB"), 1, 0666);  // a system table is no model
}

struct SourceCase {
  const char* table;
  const char* file;
  Who (*expect)();
};

TEST(ReplacementOwnership, EachNewFileTakesThatOfTheFileItReplacesItsTableOrTheFolder) {
  const std::vector<SourceCase> cases = {
      // The file it replaces.
      {"ugyfel", "ugyfel.PX", [] { return expected(1, 0600); }},
      {"munkalap", "munkalap.DB", [] { return expected(1, 0604); }},
      // No file to replace: the table's .DB, setuid left out.
      {"ugyfel", "ugyfel.XG0", [] { return expected(0, 0660); }},
      {"ugyfel", "ugyfel.MB", [] { return expected(0, 0660); }},
      // A new table: the folder's first other table.
      {"statusz", "statusz.DB", [] { return expected(0, 0640); }},
      {"statusz", "statusz.PX", [] { return expected(0, 0640); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    makeFolder(dir);
    FileReplacement rep(FileSystem::real(), dir.path(), c.table);
    rep.create(c.file)->append("new", 3);
    rep.commit();
    EXPECT_EQ(kalvon::test::readFile(dir.file(c.file)), "new");
    EXPECT_EQ(whoOf(dir.file(c.file)), c.expect());
  }
}

// The ownership is given as the file is made, before anything is written
// to it, so the data never stands in the folder open to others.
TEST(ReplacementOwnership, IsGivenBeforeTheFirstByte) {
  TempDir dir;
  makeFolder(dir);
  kalvon::test::FaultyFileSystem faulty(FileSystem::real());
  FileReplacement rep(faulty, dir.path(), "ugyfel");
  rep.create("ugyfel.PX")->append("new", 3);
  rep.commit();
  std::vector<std::string> ops;
  for (const auto& call : faulty.log())
    if (call.path.find("ugyfel.PX.~") != std::string::npos &&
        (call.op == "create" || call.op == "applyOwnership" || call.op == "append"))
      ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create", "applyOwnership", "append"}))
      << faulty.logText();
}

// A file system that cannot give a file its owner (a share that keeps no
// owners but refuses the change): the rewrite stops before its commit
// point, the old files stay and no new one is left.
class OwnershipRefused final : public paradox::ForwardingFileSystem {
 public:
  OwnershipRefused() : ForwardingFileSystem(FileSystem::real()) {}
  void applyOwnership(const std::string& path, const paradox::FileOwnership&) override {
    throw EDBEngineError("Cannot give the owner to " + path + ": Operation not permitted",
                         paradox::ErrorKind::Other);
  }
};

TEST(ReplacementOwnership, OwnershipThatCannotBeGivenStopsTheRewriteBeforeItsCommit) {
  TempDir dir;
  makeFolder(dir);
  const auto before = kalvon::test::folderSnapshot(dir.path());
  OwnershipRefused refusing;
  {
    FileReplacement rep(refusing, dir.path(), "ugyfel");
    EXPECT_THROW(rep.create("ugyfel.DB"), EDBEngineError);
  }
  EXPECT_EQ(kalvon::test::folderSnapshot(dir.path()), before);
}

struct ReadOnlyCase {
  const char* name;
  const char* readOnlyFile;  // made 0444
  bool removal;              // the replacement deletes ugyfel.XG0 instead of writing ugyfel.PX
  bool refused;
};

TEST(ReplacementOwnership, ATableWithAFileNoOneMayWriteIsRefusedBeforeAnythingIsMade) {
  const std::vector<ReadOnlyCase> cases = {
      {"the .DB", "ugyfel.DB", false, true},
      {"the file replaced", "ugyfel.PX", false, true},
      {"another file of the table", "ugyfel.MB", false, true},
      {"the file to delete", "ugyfel.XG0", true, true},
      {"the .DB, for a deletion", "ugyfel.DB", true, true},
      {"a look-alike of no table", "ugyfel.X5", false, false},
      {"another table's file", "munkalap.DB", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name :
         {"ugyfel.DB", "ugyfel.PX", "ugyfel.MB", "ugyfel.XG0", "ugyfel.X5", "munkalap.DB"})
      writeFile(dir.file(name), std::string("old ") + name);
    const std::string readOnly = dir.file(c.readOnlyFile);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    const auto before = kalvon::test::folderSnapshot(dir.path());

    FileReplacement rep(FileSystem::real(), dir.path(), "ugyfel");
    try {
      if (c.removal) {
        rep.removeOnCommit("ugyfel.XG0");
      } else {
        rep.create("ugyfel.PX")->append("new", 3);
      }
      rep.commit();
      EXPECT_FALSE(c.refused) << "not refused";
    } catch (const EDBEngineError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::ReadOnly) << e.what();
      EXPECT_EQ(std::string(e.what()), "Cannot change table " + dir.file("ugyfel") + ": " +
                                           readOnly + ": the file is read-only");
      // Nothing made, nothing changed.
      EXPECT_EQ(kalvon::test::folderSnapshot(dir.path()), before);
    }
  }
}

TEST(ReplacementOwnership, RequireWritableTableNamesTheFile) {
  TempDir dir;
  writeFile(dir.file("ugyfel.DB"), "old");
  writeFile(dir.file("ugyfel.YG1"), "old");
  EXPECT_NO_THROW(paradox::requireWritableTable(FileSystem::real(), dir.path(), "ugyfel"));
  ASSERT_EQ(::chmod(dir.file("ugyfel.YG1").c_str(), 0400), 0);
  try {
    paradox::requireWritableTable(FileSystem::real(), dir.path(), "UGYFEL");
    ADD_FAILURE() << "not refused";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ReadOnly);
    EXPECT_NE(std::string(e.what()).find(dir.file("ugyfel.YG1") + ": the file is read-only"),
              std::string::npos)
        << e.what();
  }
}

// --- the POSIX file system ---------------------------------------------------

TEST(PosixWriteRefusal, ByWriteBitsEvenForRootAndBySystemCheckOtherwise) {
  TempDir dir;
  struct Case {
    mode_t mode;
    bool refused;
  };
  // Without a write bit for anyone a file is read-only, root or not; one
  // write bit for anyone is enough for root, which the system lets write.
  for (const Case c : {Case{0644, false}, Case{0600, false}, Case{0444, true}, Case{0400, true},
                       Case{0000, true}, Case{0464, ::geteuid() != 0}}) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir.file("ugyfel.DB");
    writeFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string why = FileSystem::real().writeRefusal(path);
    EXPECT_EQ(!why.empty(), c.refused) << why;
    if ((c.mode & 0222) == 0) {
      EXPECT_EQ(why, "the file is read-only");
    }
    ::chmod(path.c_str(), 0644);
    fs::remove(path);
  }
  EXPECT_EQ(FileSystem::real().writeRefusal(dir.file("missing.DB")), "");
  EXPECT_EQ(FileSystem::real().writeRefusal(dir.path()), "");
}

TEST(PosixOwnership, ModeWithoutSetuidSetgidOrStickyAndOwnerAsFarAsAllowed) {
  TempDir dir;
  const std::string from = dir.file("from.DB");
  const std::string to = dir.file("to.DB");
  make(from, 0, 07664);
  writeFile(to, "new");
  FileSystem::real().applyOwnership(to, FileSystem::real().fileOwnership(from));
  EXPECT_EQ(whoOf(to), expected(0, 0664));
  // Nothing known, nothing given.
  ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
  FileSystem::real().applyOwnership(to, paradox::FileOwnership{});
  EXPECT_EQ(whoOf(to).mode, 0600u);
}

// Without root the owner stays this user's; a group this user is not in
// cannot be given, and its bits then are the others', so that no one gains
// access through the group the file keeps.
TEST(PosixOwnership, AGroupThatCannotBeGivenGetsTheOthersBits) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give any group";
  TempDir dir;
  const std::string to = dir.file("to.DB");
  writeFile(to, "new");
  paradox::FileOwnership from = FileSystem::real().fileOwnership(to);
  from.uid = ::geteuid() + 1;
  from.gid = 0;  // root's group: not this user's
  from.mode = 0660;
  FileSystem::real().applyOwnership(to, from);
  const Who who = whoOf(to);
  EXPECT_EQ(who.uid, ::geteuid());
  EXPECT_EQ(who.mode, 0600u);
}

}  // namespace
