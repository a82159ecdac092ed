// Tests of table locks against other processes holding each kind of lock
// (flock, POSIX record lock, OFD lock), and of those processes against ours,
// through the real file system's lock() and isInUse().
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "support/EngineFailure.h"
#include "support/LockingChild.h"
#include "support/TempDir.h"

using kalvon::test::EngineFailure;
using paradox::ErrorKind;
using paradox::LockMode;
using ::testing::HasSubstr;

namespace {

using kalvon::test::LockingChild;

paradox::FileSystem& fs() {
  return paradox::FileSystem::real();
}

enum class Kind { Flock, Posix, Ofd };

struct ForeignLock {
  const char* what;
  Kind kind;
  bool write;        // exclusive / write lock, else shared / read lock
  off_t start = 0;   // record locks: the range locked
  off_t length = 0;  // 0: to the end of the file and beyond
};

// Takes `lock` on `path` without waiting; true when granted.
bool takeLock(int fd, const ForeignLock& lock) {
  if (lock.kind == Kind::Flock) return ::flock(fd, (lock.write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = lock.write ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = lock.start;
  fl.l_len = lock.length;
  return ::fcntl(fd, lock.kind == Kind::Ofd ? F_OFD_SETLK : F_SETLK, &fl) == 0;
}

std::string makeTable(const kalvon::test::TempDir& dir) {
  const std::string path = dir.file("ugyfel.DB");
  std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
  return path;
}

EngineFailure lockError(const std::string& path, LockMode mode) {
  return kalvon::test::engineFailure([&] { fs().lock(path, mode); });
}

// The failure of a lock that another holder's lock refuses.
EngineFailure inUse(const std::string& path) {
  return {"Table " + path + " is in use by another program", ErrorKind::InUse};
}

const ForeignLock kForeignLocks[] = {
    {"flock exclusive", Kind::Flock, true},
    {"flock shared", Kind::Flock, false},
    {"POSIX write lock", Kind::Posix, true},
    {"POSIX read lock", Kind::Posix, false},
    {"POSIX write lock on one byte past the data", Kind::Posix, true, 100000, 1},
    {"OFD write lock", Kind::Ofd, true},
    {"OFD read lock", Kind::Ofd, false},
    {"OFD read lock on one byte", Kind::Ofd, false, 7, 1},
};

TEST(LockingTest, SeesEveryKindOfForeignLock) {
  for (const ForeignLock& lock : kForeignLocks) {
    SCOPED_TRACE(lock.what);
    kalvon::test::TempDir dir;
    const std::string path = makeTable(dir);
    EXPECT_FALSE(fs().isInUse(path));

    LockingChild child([&] {
      const int fd = ::open(path.c_str(), O_RDWR);
      return fd >= 0 && takeLock(fd, lock) ? 'y' : 'n';
    });
    ASSERT_EQ(child.answer(), 'y');

    EXPECT_TRUE(fs().isInUse(path));
    EXPECT_EQ(lockError(path, LockMode::Exclusive), inUse(path));
    const EngineFailure shared = lockError(path, LockMode::Shared);
    if (lock.write) {
      EXPECT_EQ(shared, inUse(path));
    } else {
      EXPECT_EQ(shared, EngineFailure{}) << "readers share the table";
    }
    // Our own look at the file (open and close a descriptor) must not have
    // disturbed anything; the answer stays the same.
    paradox::FileSystem::real().openRead(path);
    EXPECT_TRUE(fs().isInUse(path));

    child.finish();
    EXPECT_FALSE(fs().isInUse(path));
    EXPECT_EQ(lockError(path, LockMode::Exclusive), EngineFailure{});
  }
}

TEST(LockingTest, ForeignLockersOfEveryKindSeeOurs) {
  for (const LockMode mode : {LockMode::Exclusive, LockMode::Shared}) {
    for (const ForeignLock& lock : kForeignLocks) {
      SCOPED_TRACE(std::string(lock.what) +
                   (mode == LockMode::Exclusive ? " vs our exclusive" : " vs our shared"));
      kalvon::test::TempDir dir;
      const std::string path = makeTable(dir);
      auto ours = fs().lock(path, mode);
      // Closing another descriptor of the file drops POSIX locks of the
      // process; ours must survive it.
      paradox::FileSystem::real().openRead(path);

      LockingChild child([&] {
        const int fd = ::open(path.c_str(), O_RDWR);
        return fd >= 0 && takeLock(fd, lock) ? 'y' : 'n';
      });
      const bool compatible = mode == LockMode::Shared && !lock.write;
      EXPECT_EQ(child.answer(), compatible ? 'y' : 'n');
    }
  }
}

TEST(LockingTest, SharedLocksCoexistAndExclusiveConflicts) {
  struct Case {
    LockMode child;
    LockMode ours;
    bool conflict;
  };
  for (const Case& c : {Case{LockMode::Shared, LockMode::Shared, false},
                        Case{LockMode::Shared, LockMode::Exclusive, true},
                        Case{LockMode::Exclusive, LockMode::Shared, true},
                        Case{LockMode::Exclusive, LockMode::Exclusive, true}}) {
    kalvon::test::TempDir dir;
    const std::string path = makeTable(dir);
    LockingChild child([&] {
      static std::unique_ptr<paradox::FileLock> held;  // lives until the child exits
      held = fs().lock(path, c.child);
      return 'y';
    });
    ASSERT_EQ(child.answer(), 'y');
    EXPECT_TRUE(fs().isInUse(path));
    const EngineFailure error = lockError(path, c.ours);
    if (c.conflict) {
      EXPECT_THAT(error.message, HasSubstr(path));
      EXPECT_THAT(error.message, HasSubstr("in use by another program"));
      EXPECT_EQ(error.kind, ErrorKind::InUse);
    } else {
      EXPECT_EQ(error, EngineFailure{});
    }
  }
}

TEST(LockingTest, ReleasedWhenDestroyed) {
  kalvon::test::TempDir dir;
  const std::string path = makeTable(dir);
  {
    auto lock = fs().lock(path, LockMode::Exclusive);
    LockingChild busy([&] { return fs().isInUse(path) ? 'y' : 'n'; });
    EXPECT_EQ(busy.answer(), 'y');
  }
  LockingChild free([&] { return fs().isInUse(path) ? 'y' : 'n'; });
  EXPECT_EQ(free.answer(), 'n');
}

// An operation keeps a table locked while the engine takes its own lock to
// rewrite it: the nested lock shares the hold, and other processes see the
// table in use until the outer lock goes.
TEST(LockingTest, NestedExclusiveLockSharesTheHold) {
  kalvon::test::TempDir dir;
  const std::string path = makeTable(dir);
  auto seenFromOutside = [&] {
    return LockingChild([&] { return fs().isInUse(path) ? 'y' : 'n'; }).answer();
  };
  auto outer = fs().lock(path, LockMode::Exclusive);
  {
    auto inner = fs().lock(path, LockMode::Exclusive);
    EXPECT_EQ(seenFromOutside(), 'y');
  }
  EXPECT_EQ(seenFromOutside(), 'y') << "the inner lock took the outer one's hold with it";
  EXPECT_EQ(lockError(path, LockMode::Shared), inUse(path));
  outer.reset();
  EXPECT_EQ(seenFromOutside(), 'n');
  auto again = fs().lock(path, LockMode::Exclusive);  // nothing left registered
  EXPECT_EQ(seenFromOutside(), 'y');
}

TEST(LockingTest, ReadOnlyTableCanBeLockedExclusively) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  kalvon::test::TempDir dir;
  const std::string path = makeTable(dir);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  auto readLockInChild = [&](Kind kind) {
    return LockingChild([&] {
      const int fd = ::open(path.c_str(), O_RDONLY);
      return fd >= 0 && takeLock(fd, {"", kind, false}) ? 'y' : 'n';
    });
  };
  {
    auto lock = fs().lock(path, LockMode::Exclusive);
    EXPECT_EQ(readLockInChild(Kind::Flock).answer(), 'n');
  }
  // Without a descriptor open for writing a foreign record-lock reader is
  // detected rather than refused: our exclusive lock then fails.
  LockingChild reader([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    return fd >= 0 && takeLock(fd, {"", Kind::Posix, false}) ? 'y' : 'n';
  });
  ASSERT_EQ(reader.answer(), 'y');
  EXPECT_EQ(lockError(path, LockMode::Exclusive), inUse(path));
  EXPECT_EQ(lockError(path, LockMode::Shared), EngineFailure{});
}

TEST(LockingTest, MissingOrOddPaths) {
  kalvon::test::TempDir dir;
  EXPECT_FALSE(fs().isInUse(dir.file("missing.DB")));
  EXPECT_FALSE(fs().isInUse(dir.path()));
  EXPECT_EQ(
      lockError(dir.file("missing.DB"), LockMode::Shared),
      (EngineFailure{"Cannot open table " + dir.file("missing.DB") + ": No such file or directory",
                     ErrorKind::Missing}));
  EXPECT_THAT(lockError(dir.path(), LockMode::Shared).message, HasSubstr(dir.path()));
  ASSERT_EQ(::mkfifo(dir.file("fifo.DB").c_str(), 0644), 0);
  EXPECT_FALSE(fs().isInUse(dir.file("fifo.DB")));  // and does not hang
  EXPECT_EQ(lockError(dir.file("fifo.DB"), LockMode::Shared),
            (EngineFailure{"Cannot open table " + dir.file("fifo.DB") + ": not a regular file",
                           ErrorKind::Other}));
}

}  // namespace
