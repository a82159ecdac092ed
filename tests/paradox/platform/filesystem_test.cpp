// Tests of the real file system seam (FileSystem::real()).
#include "paradox/platform/FileSystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/PosixSyscalls.h"
#include "paradox/platform/Threads.h"
#include "support/EngineFailure.h"
#include "support/Files.h"
#include "support/TempDir.h"

using kalvon::test::EngineFailure;
using kalvon::test::engineFailure;
using paradox::EDBEngineError;
using paradox::ErrorKind;
using paradox::FileSystem;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using kalvon::test::readFile;
using kalvon::test::writeFile;

namespace {

TEST(FileSystemTest, WritesPatchesAndReadsBackLargeFile) {
  kalvon::test::TempDir dir;
  const std::string path = dir.file("big.DB");
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

  auto out = FileSystem::real().create(path);
  out->append(data.data(), 1000);
  out->append(data.data() + 1000, data.size() - 1000);
  const std::uint8_t patch[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  out->writeAt(10, patch, sizeof patch);
  out->append("!", 1);  // appends continue at the end, not after the patch
  out->sync();
  out->close();
  std::copy(patch, patch + 4, data.begin() + 10);
  data.push_back('!');

  auto in = FileSystem::real().openRead(path);
  ASSERT_EQ(in->size(), data.size());
  std::vector<std::uint8_t> back(data.size());
  in->readAt(0, back.data(), back.size());
  EXPECT_EQ(back, data);
  std::uint8_t tail[2];
  in->readAt(data.size() - 2, tail, 2);
  EXPECT_EQ(tail[1], '!');
  const fs::perms mode = fs::status(path).permissions();
  EXPECT_EQ(mode & (fs::perms::owner_read | fs::perms::owner_write),
            fs::perms::owner_read | fs::perms::owner_write);
  const fs::perms never = fs::perms::owner_exec | fs::perms::group_write | fs::perms::group_exec |
                          fs::perms::others_write | fs::perms::others_exec;
  EXPECT_EQ(mode & never, fs::perms::none) << "created with mode 0644";
}

// A file large enough to be flushed early while it is written (every 16
// MiB): the bytes read back are those appended, whether the file is then
// flushed and closed, only closed, or dropped unclosed.
TEST(FileSystemTest, FilesFlushedWhileWrittenKeepEveryByte) {
  kalvon::test::TempDir dir;
  constexpr std::size_t kChunk = 256 * 1024;
  constexpr std::size_t kChunks = 130 * 4;  // 130 MiB
  auto chunkOf = [](std::size_t i, std::vector<std::uint8_t>& buf) {
    for (std::size_t j = 0; j < buf.size(); j += 8) buf[j] = static_cast<std::uint8_t>(i * 31 + j);
  };
  enum class End { SyncAndClose, Close, Drop };
  for (End end : {End::SyncAndClose, End::Close, End::Drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    const std::string path = dir.file("big" + std::to_string(static_cast<int>(end)) + ".DB");
    std::vector<std::uint8_t> buf(kChunk);
    {
      auto out = FileSystem::real().create(path);
      for (std::size_t i = 0; i < kChunks; ++i) {
        chunkOf(i, buf);
        out->append(buf.data(), buf.size());
      }
      if (end == End::SyncAndClose) out->sync();
      if (end != End::Drop) out->close();
    }
    auto in = FileSystem::real().openRead(path);
    ASSERT_EQ(in->size(), kChunk * kChunks);
    std::vector<std::uint8_t> back(kChunk);
    for (std::size_t i = 0; i < kChunks; ++i) {
      chunkOf(i, buf);
      in->readAt(i * kChunk, back.data(), kChunk);
      ASSERT_EQ(back, buf) << "chunk " << i;
    }
  }
}

// Replaces calls of the POSIX file system's table while it lives.
class ScopedSyscalls {
 public:
  explicit ScopedSyscalls(const paradox::posix::Syscalls& calls)
      : before_(paradox::posix::syscalls()) {
    paradox::posix::syscalls() = calls;
  }
  ~ScopedSyscalls() { paradox::posix::syscalls() = before_; }

 private:
  paradox::posix::Syscalls before_;
};

// Short transfers and interrupted calls, as a signal or a slow file system
// gives them: every byte arrives all the same.
TEST(FileSystemTest, ShortAndInterruptedTransfersMoveEveryByte) {
  static int call = 0;
  auto calls = paradox::posix::systemCalls();
  calls.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
    if (++call % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::pwrite(fd, buf, std::min<size_t>(n, 7), at);
  };
  calls.pread = [](int fd, void* buf, size_t n, off_t at) -> ssize_t {
    if (++call % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::pread(fd, buf, std::min<size_t>(n, 5), at);
  };
  calls.fsync = [](int fd) {
    if (++call % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::fsync(fd);
  };
  const ScopedSyscalls replaced(calls);
  kalvon::test::TempDir dir;
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  auto out = FileSystem::real().create(dir.file("t.DB"));
  out->append(data.data(), data.size());
  out->writeAt(3, "XYZ", 3);
  out->sync();
  out->close();
  data.replace(3, 3, "XYZ");
  auto in = FileSystem::real().openRead(dir.file("t.DB"));
  std::string back(data.size(), '\0');
  in->readAt(0, back.data(), back.size());
  EXPECT_EQ(back, data);
}

// A large file's early flush fails on its write-behind thread, once, and
// succeeds afterwards: the file's own flush reports the failure (Linux
// tells a failed write-back to one flush only), and so does no later call.
TEST(FileSystemTest, FailedEarlyFlushIsTheFilesFailure) {
  static std::atomic<int> earlyFlushes{0};
  auto calls = paradox::posix::systemCalls();
  calls.fdatasync = [](int) {
    if (earlyFlushes++ == 0) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  const ScopedSyscalls replaced(calls);
  paradox::EngineTuning early;
  early.writeBehindStart = 4096;
  early.writeBehindFlush = 4096;
  const paradox::ScopedEngineTuning tuning(early);
  kalvon::test::TempDir dir;
  const std::vector<char> block(4096, 'k');
  auto out = FileSystem::real().create(dir.file("big.DB"));
  for (int i = 0; i < 64; ++i) out->append(block.data(), block.size());
  // The write-behind thread flushes on its own time; the flush is asked for
  // once it has been tried.
  for (int wait = 0; wait < 2000 && earlyFlushes == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(earlyFlushes.load(), 0) << "no early flush was made";
  const EngineFailure failure = engineFailure([&] { out->sync(); });
  EXPECT_THAT(failure.message,
              HasSubstr("Cannot flush " + dir.file("big.DB") + ": Input/output error"));
  EXPECT_EQ(failure.kind, ErrorKind::IoError);
}

// A disk that is full only while the blocks of a replaced table's old data
// file are not yet freed: the lock's last descriptor of that file is closed
// on an engine thread (behind the descriptors of other replaced files), and
// a write that finds no room meanwhile goes on once it is closed, as it
// would without threads (the blocks freed at once).
int deletedOldFile = -1;  // the descriptor whose file fills the disk

int descriptorOfDeleted(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.find(name + " (deleted)") != std::string::npos)
      return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST(FileSystemTest, WriteWithoutRoomWaitsForTheReplacedFilesBlocks) {
  if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd to look in";
  auto calls = paradox::posix::systemCalls();
  calls.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
    if (::fcntl(deletedOldFile, F_GETFD) != -1) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buf, n, at);
  };
  kalvon::test::TempDir dir;
  // Each table: locked, then replaced by a rename.
  std::vector<std::unique_ptr<paradox::FileLock>> locks;
  for (int i = 0; i <= 64; ++i) {
    const std::string name = i == 64 ? "old.DB" : "t" + std::to_string(i) + ".DB";
    writeFile(dir.file(name), std::string(4096, 'o'));
    writeFile(dir.file("new"), "n");
    locks.push_back(FileSystem::real().lock(dir.file(name), paradox::LockMode::Exclusive));
    FileSystem::real().rename(dir.file("new"), dir.file(name));
  }
  deletedOldFile = descriptorOfDeleted("old.DB");
  ASSERT_GE(deletedOldFile, 0);
  auto out = FileSystem::real().create(dir.file("next.DB"));
  const ScopedSyscalls replaced(calls);
  locks.clear();  // the old files' last descriptors, closed on a thread, old.DB's last
  const std::string data(4096, 'x');
  out->append(data.data(), data.size());
  out->close();
  EXPECT_EQ(readFile(dir.file("next.DB")), data);
  EXPECT_EQ(descriptorOfDeleted("old.DB"), -1);
}

// The system's reason for a failed read, write or flush gives the error its
// kind: a full disk or quota, a failed device; other reasons are none of
// those.
TEST(FileSystemTest, SystemErrorsGiveTheirKinds) {
  static int failWith = 0;  // the errno the replaced call fails with; 0: it writes nothing
  struct Case {
    const char* call;
    int err;
    const char* reason;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"write", ENOSPC, "No space left on device", ErrorKind::DiskFull},
      {"write", EDQUOT, "Disk quota exceeded", ErrorKind::DiskFull},
      {"write", 0, "No space left on device", ErrorKind::DiskFull},  // a write of no byte
      {"write", EIO, "Input/output error", ErrorKind::IoError},
      {"write", EFBIG, "File too large", ErrorKind::Other},
      {"flush", EIO, "Input/output error", ErrorKind::IoError},
      {"flush", ENOSPC, "No space left on device", ErrorKind::DiskFull},
      {"read", EIO, "Input/output error", ErrorKind::IoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.reason);
    failWith = c.err;
    auto calls = paradox::posix::systemCalls();
    const std::string call = c.call;
    if (call == "write")
      calls.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
        errno = failWith;
        return failWith == 0 ? 0 : -1;
      };
    if (call == "flush")
      calls.fsync = [](int) {
        errno = failWith;
        return -1;
      };
    if (call == "read")
      calls.pread = [](int, void*, size_t, off_t) -> ssize_t {
        errno = failWith;
        return -1;
      };
    kalvon::test::TempDir dir;
    writeFile(dir.file("t.DB"), "0123456789");
    auto in = FileSystem::real().openRead(dir.file("t.DB"));
    auto out = FileSystem::real().create(dir.file("new.DB"));
    const ScopedSyscalls replaced(calls);
    char buf[4];
    const EngineFailure failure = engineFailure([&] {
      if (call == "read") in->readAt(0, buf, sizeof buf);
      out->append("abcd", 4);
      out->sync();
    });
    const std::string verb = call == "read"    ? "Cannot read "
                             : call == "write" ? "Cannot write "
                                               : "Cannot flush ";
    const std::string path = dir.file(call == "read" ? "t.DB" : "new.DB");
    EXPECT_EQ(failure, (EngineFailure{verb + path + ": " + c.reason, c.kind}));
  }
}

TEST(FileSystemTest, ReadPastEndThrowsNamingFile) {
  kalvon::test::TempDir dir;
  writeFile(dir.file("t.DB"), "0123456789");
  auto in = FileSystem::real().openRead(dir.file("t.DB"));
  char buf[16];
  struct Case {
    std::uint64_t offset;
    std::size_t n;
  };
  for (const Case& c : {Case{0, 11}, Case{8, 3}, Case{10, 1}, Case{UINT64_MAX - 2, 8},
                        Case{std::uint64_t{1} << 62, 1}}) {
    const EngineFailure failure = engineFailure([&] { in->readAt(c.offset, buf, c.n); });
    const std::string& msg = failure.message;
    EXPECT_THAT(msg, HasSubstr("Cannot read " + dir.file("t.DB"))) << c.offset << "+" << c.n;
    EXPECT_THAT(msg, HasSubstr("end of file"));
    EXPECT_EQ(failure.kind, ErrorKind::Damaged) << "a file shorter than its contents say";
  }
  in->readAt(10, buf, 0);  // nothing asked at the very end is fine
}

TEST(FileSystemTest, FailuresNameThePathAndTheReason) {
  kalvon::test::TempDir dir;
  FileSystem& real = FileSystem::real();
  writeFile(dir.file("here.DB"), "x");
  fs::create_directory(dir.file("sub"));
  const std::string missing = dir.file("nope/ugyfel.DB");

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"open missing", [&] { real.openRead(missing); },
       "Cannot open " + missing + ": No such file or directory", ErrorKind::Missing},
      {"open folder", [&] { real.openRead(dir.file("sub")); },
       "Cannot open " + dir.file("sub") + ": Is a directory", ErrorKind::Other},
      {"create existing", [&] { real.create(dir.file("here.DB")); },
       "Cannot create " + dir.file("here.DB") + ": File exists", ErrorKind::Other},
      {"create in missing folder", [&] { real.create(missing); },
       "Cannot create " + missing + ": No such file or directory", ErrorKind::Missing},
      {"rename missing", [&] { real.rename(missing, dir.file("x")); },
       "Cannot rename " + missing + " to " + dir.file("x") + ": No such file or directory",
       ErrorKind::Missing},
      {"remove missing", [&] { real.remove(missing); },
       "Cannot delete " + missing + ": No such file or directory", ErrorKind::Missing},
      {"remove folder", [&] { real.remove(dir.file("sub")); },
       "Cannot delete " + dir.file("sub") + ": Is a directory", ErrorKind::Other},
      {"new folder over a file", [&] { real.createFolder(dir.file("here.DB")); },
       "Cannot create folder " + dir.file("here.DB") + ": File exists", ErrorKind::Other},
      {"new folder over a folder", [&] { real.createFolder(dir.file("sub")); },
       "Cannot create folder " + dir.file("sub") + ": File exists", ErrorKind::Other},
      {"new folder in missing folder", [&] { real.createFolder(missing); },
       "Cannot create folder " + missing + ": No such file or directory", ErrorKind::Missing},
      {"sync missing folder", [&] { real.syncDir(dir.file("nope")); },
       "Cannot flush folder " + dir.file("nope") + ": No such file or directory",
       ErrorKind::Missing},
      {"list missing folder", [&] { real.list(dir.file("nope")); },
       "Cannot list folder " + dir.file("nope") + ": No such file or directory",
       ErrorKind::Missing},
      {"list a file as a folder", [&] { real.list(dir.file("here.DB")); },
       "Cannot list folder " + dir.file("here.DB") + ": Not a directory", ErrorKind::Missing},
      {"path with NUL", [&] { real.openRead(dir.file("here.DB") + std::string(1, '\0') + "x"); },
       "Cannot open " + dir.file("here.DB") + ": path contains a NUL character", ErrorKind::Other},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engineFailure(c.call), (EngineFailure{c.expected, c.kind})) << c.what;
  EXPECT_TRUE(fs::is_directory(dir.file("sub")));

  auto out = real.create(dir.file("closed.DB"));
  out->close();
  EXPECT_THAT(engineFailure([&] { out->append("x", 1); }).message,
              HasSubstr("Cannot write " + dir.file("closed.DB")));
}

// A folder whose entries cannot be named by a path the system takes (the
// folder's path and the entry's name together too long) is not listed:
// its entries could be neither opened nor deleted.
TEST(FileSystemTest, ListingFailsWhereAnEntryHasNoPathTheSystemTakes) {
  kalvon::test::TempDir dir;
  std::string deep = dir.path();
  while (deep.size() + 101 < PATH_MAX - 100) {
    deep += "/" + std::string(100, 'd');
    fs::create_directory(deep);
  }
  const int folder = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // With its separator, the long entry's path is PATH_MAX bytes: one too
  // many. Short names beside it make it unlikely to be the folder's first.
  std::vector<std::string> names = {std::string(PATH_MAX - 1 - deep.size(), 'f')};
  for (char c = 'a'; c < 'q'; ++c) names.push_back(std::string(1, c) + ".DB");
  for (const auto& name : names) {
    const int fd = ::openat(folder, name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(engineFailure([&] { FileSystem::real().list(deep); }).message,
            "Cannot list folder " + deep + ": File name too long");
  for (const auto& name : names) ::unlinkat(folder, name.c_str(), 0);
  ::close(folder);
}

// Only a regular file is opened for reading: what else stands under a
// table file's name is refused at once, with its name, never waited on (a
// FIFO without a writer) nor read without end (a device).
TEST(FileSystemTest, OpensForReadingOnlyARegularFile) {
  kalvon::test::TempDir dir;
  writeFile(dir.file("real.DB"), "bytes");
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, "Is a directory"},
      {"looping link", [](const std::string& p) { fs::create_symlink(p, p); },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(std::to_string(&c - cases) + ".PX");
    c.make(path);
    auto failure = std::async(std::launch::async, [&] {
      return engineFailure([&] { FileSystem::real().openRead(path); });
    });
    if (failure.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer ends the wait of an open that blocks on the FIFO.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "the open waits";
    }
    const EngineFailure f = failure.get();
    EXPECT_EQ(f.kind, ErrorKind::Other);
    EXPECT_THAT(f.message, HasSubstr(path));
    EXPECT_THAT(f.message, HasSubstr(c.reason));
  }
  // A link to a regular file is followed.
  fs::create_symlink(dir.file("real.DB"), dir.file("link.DB"));
  EXPECT_EQ(FileSystem::real().openRead(dir.file("link.DB"))->size(), 5u);
}

TEST(FileSystemTest, CreatesAnEmptyFolderThatTakesFiles) {
  kalvon::test::TempDir dir;
  const std::string folder = dir.file("javitas-20260101-120000");
  FileSystem::real().createFolder(folder);
  FileSystem::real().syncDir(dir.path());
  EXPECT_TRUE(FileSystem::real().isDirectory(folder));
  EXPECT_TRUE(FileSystem::real().list(folder).empty());
  auto out = FileSystem::real().create(folder + "/t.DB");
  out->append("x", 1);
  out->close();
  EXPECT_EQ(readFile(folder + "/t.DB"), "x");
}

// A held folder's files are made, renamed and deleted in that folder, even
// once its name leads elsewhere; a name that is not a plain file name in it
// is refused, and so is a path already taken.
TEST(FileSystemTest, AHeldFolderKeepsItsFilesWhereverItsNameLeads) {
  kalvon::test::TempDir dir;
  const std::string folder = dir.file("javitas-20260101-120000");
  const std::string elsewhere = dir.file("masutt");
  fs::create_directory(elsewhere);
  auto held = FileSystem::real().createHeldFolder(folder);
  EXPECT_EQ(held->path(), folder);
  fs::rename(folder, folder + "-elvitt");
  fs::create_directory_symlink(elsewhere, folder);

  auto out = held->create("t.DB.~kt1-1");
  out->append("xy", 2);
  out->sync();
  out->close();
  held->rename("t.DB.~kt1-1", "t.DB");
  auto other = held->create("t.PX");
  other->close();
  held->remove("t.PX");
  held->sync();
  EXPECT_EQ(readFile(folder + "-elvitt/t.DB"), "xy");
  EXPECT_FALSE(fs::exists(folder + "-elvitt/t.PX"));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  for (const std::string bad : {"", ".", "..", "../t.DB", "al/t.DB"})
    EXPECT_EQ(engineFailure([&] { held->create(bad); }).kind, ErrorKind::Other) << bad;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_THROW(held->create("t.DB"), EDBEngineError);  // replaces nothing
  EXPECT_EQ(engineFailure([&] { FileSystem::real().createHeldFolder(folder); }).kind,
            ErrorKind::Other);
  EXPECT_EQ(engineFailure([&] { FileSystem::real().createHeldFolder(dir.file("nincs/uj")); }).kind,
            ErrorKind::Missing);
}

TEST(FileSystemTest, RemoveDeletesLinkNotTarget) {
  kalvon::test::TempDir dir;
  writeFile(dir.file("target.DB"), "keep");
  fs::create_symlink(dir.file("target.DB"), dir.file("link.DB"));
  FileSystem::real().remove(dir.file("link.DB"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("link.DB"))));
  EXPECT_EQ(readFile(dir.file("target.DB")), "keep");
}

TEST(FileSystemTest, RenameReplacesExistingTarget) {
  kalvon::test::TempDir dir;
  writeFile(dir.file("a.tmp"), "new");
  writeFile(dir.file("a.DB"), "old");
  FileSystem::real().rename(dir.file("a.tmp"), dir.file("a.DB"));
  EXPECT_EQ(readFile(dir.file("a.DB")), "new");
  EXPECT_FALSE(fs::exists(dir.file("a.tmp")));
}

TEST(FileSystemTest, ExistsAndIsDirectoryByKindOfEntry) {
  kalvon::test::TempDir dir;
  writeFile(dir.file("file"), "x");
  fs::create_directory(dir.file("folder"));
  fs::create_symlink(dir.file("file"), dir.file("link-to-file"));
  fs::create_symlink(dir.file("folder"), dir.file("link-to-folder"));
  fs::create_symlink(dir.file("gone"), dir.file("dangling"));

  struct Case {
    const char* name;
    bool exists;
    bool isDirectory;
  };
  for (const Case& c :
       {Case{"file", true, false}, Case{"folder", false, true}, Case{"link-to-file", true, false},
        Case{"link-to-folder", true, true}, Case{"dangling", true, false},
        Case{"missing", false, false}, Case{"file/below", false, false}}) {
    EXPECT_EQ(FileSystem::real().exists(dir.file(c.name)), c.exists) << c.name;
    EXPECT_EQ(FileSystem::real().isDirectory(dir.file(c.name)), c.isDirectory) << c.name;
  }

  const std::vector<paradox::DirEntry> entries = FileSystem::real().list(dir.path());
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    seen.push_back(e.name + (e.isDirectory ? "/" : "") + (e.isSymlink ? "@" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"dangling@", "file", "folder/", "link-to-file@",
                                            "link-to-folder@"}));
}

#ifdef __linux__
// What stands in the way of deleting an entry: an immutable folder, an
// immutable file (not a link to one, which is deleted itself), nothing for
// a file gone already.
TEST(FileSystemTest, DeletionRefusalSeesTheFolderAndTheFileMarks) {
  kalvon::test::TempDir dir;
  FileSystem& real = FileSystem::real();
  const std::string file = dir.file("ugyfel.XG0");
  kalvon::test::writeFile(file, "x");
  std::filesystem::create_symlink(file, dir.file("link.XG0"));
  EXPECT_EQ(real.deletionRefusal(file), "");
  EXPECT_EQ(real.deletionRefusal(dir.file("gone.XG0")), "");
  if (!kalvon::test::setImmutable(file, true)) GTEST_SKIP() << "no immutable flag here";
  EXPECT_EQ(real.deletionRefusal(file), file + ": the file is immutable or append-only");
  EXPECT_EQ(real.deletionRefusal(dir.file("link.XG0")), "");
  kalvon::test::setImmutable(file, false);
  ASSERT_TRUE(kalvon::test::setImmutable(dir.path(), true));
  // (The system refuses writing into it already: access(2) says so.)
  const std::string why = real.deletionRefusal(file);
  EXPECT_EQ(why.rfind(dir.path() + ": ", 0), 0u) << why;
  kalvon::test::setImmutable(dir.path(), false);
}
#endif

}  // namespace
