// The POSIX file system's own checks of who may use a file: the write
// refusal by the write bits and the system's check, and the owner, group
// and mode a file is given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "paradox/platform/FileSystem.h"
#include "support/FileOwners.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using kalvon::test::expected;
using kalvon::test::make;
using kalvon::test::TempDir;
using kalvon::test::Who;
using kalvon::test::whoOf;
using kalvon::test::writeFile;
using paradox::FileSystem;
namespace fs = std::filesystem;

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

// The marks and the permission are asked through the file itself, or by its
// path where it is a link: a link is judged by the file it leads to, an
// immutable file is refused as such.
TEST(PosixWriteRefusal, ImmutableFilesAndLinksAreJudgedByTheFile) {
  TempDir dir;
  const std::string path = dir.file("ugyfel.DB");
  writeFile(path, "x");
  fs::create_symlink(path, dir.file("link.DB"));
  EXPECT_EQ(FileSystem::real().writeRefusal(dir.file("link.DB")), "");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(FileSystem::real().writeRefusal(dir.file("link.DB")), "the file is read-only");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
#ifdef __linux__
  if (!kalvon::test::setImmutable(path, true)) GTEST_SKIP() << "no immutable flag here";
  EXPECT_EQ(FileSystem::real().writeRefusal(path), "the file is marked immutable or append-only");
  // Through a link the system's check of the file it leads to refuses it.
  EXPECT_EQ(FileSystem::real().writeRefusal(dir.file("link.DB")), "this user may not write it");
  kalvon::test::setImmutable(path, false);
#endif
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
