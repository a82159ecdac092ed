// FileSystem::real() for POSIX systems: the engine's file access through
// open/pread/pwrite/fsync/rename/unlink, and its locks through flock and OFD
// locks (PosixLocking.h).
//
// Reads and writes loop until every byte has moved (short transfers and EINTR
// are retried); a read past the end of a file is an error, never a short
// read. The calls that move data go through a table (PosixSyscalls.h) that
// tests may change. Every failure is an EDBEngineError naming the path and the system's
// reason, e.g. "Cannot write /x/ugyfel.DB: No space left on device", of
// the kind the system's error number says (PosixErrors.h); a read past the
// end of a file is a damaged file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/PosixErrors.h"
#include "paradox/platform/PosixLocking.h"
#include "paradox/platform/PosixOwnership.h"
#include "paradox/platform/PosixSyscalls.h"
#include "paradox/platform/Threads.h"

namespace paradox {

namespace posix {

const Syscalls& systemCalls() {
  static const Syscalls calls{::pread, ::pwrite, ::fsync, ::fdatasync};
  return calls;
}

Syscalls& syscalls() {
  static Syscalls calls = systemCalls();
  return calls;
}

}  // namespace posix

namespace {

using posix::throwSystemError;

// One system call moves at most this much, well below SSIZE_MAX everywhere.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// The path as a C string; a path with an embedded NUL would silently name a
// different file, so it is refused.
const char* cPath(const std::string& what, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    throw EDBEngineError(
        what + " " + path.substr(0, path.find('\0')) + ": path contains a NUL character",
        ErrorKind::Other);
  }
  return path.c_str();
}

int closeQuietly(int fd) {
  return ::close(fd);
}

// Throws "Cannot open <path>: ..." unless `st` is a regular file's.
void refuseUnlessRegular(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) throwSystemError("Cannot open", path, EISDIR);
  throw EDBEngineError("Cannot open " + path + ": not a regular file", ErrorKind::Other);
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { closeQuietly(fd_); }

  std::uint64_t size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throwSystemError("Cannot read", path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
    auto* out = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t at = offset + done;
      if (at < offset || at > static_cast<std::uint64_t>(LLONG_MAX)) pastEnd(offset, n);
      const std::size_t chunk = std::min(n - done, kMaxChunk);
      const ssize_t got = posix::syscalls().pread(fd_, out + done, chunk, static_cast<off_t>(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        throwSystemError("Cannot read", path_, errno);
      }
      if (got == 0) pastEnd(offset, n);
      done += static_cast<std::size_t>(got);
    }
  }

  const std::string& path() const override { return path_; }

  void willNotNeed(std::uint64_t offset, std::size_t n) const override {
#ifdef POSIX_FADV_DONTNEED
    if (offset <= static_cast<std::uint64_t>(LLONG_MAX) && n <= static_cast<std::size_t>(LLONG_MAX))
      ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
#endif
  }

 private:
  [[noreturn]] void pastEnd(std::uint64_t offset, std::size_t n) const {
    throw EDBEngineError("Cannot read " + path_ + ": unexpected end of file (" + std::to_string(n) +
                             " bytes at offset " + std::to_string(offset) + ", file size " +
                             std::to_string(size()) + ")",
                         ErrorKind::Damaged);
  }

  int fd_;
  std::string path_;
};

// Moves a large file's data towards the disk while the rest of it is still
// being written, on a thread of its own.
//
// A file written in one go, then flushed, would leave all its writing to
// the final fsync, with nothing else to do meanwhile. Every time the writer
// has added writeBehindStart bytes (EngineTuning), this thread asks the
// kernel to start writing them (sync_file_range), and every
// writeBehindFlush bytes it flushes what is written so far (fdatasync): on a disk with a volatile
// cache, a virtual disk especially, that flush is the larger part of writing a big file. Both are
// off the writer's thread, which meanwhile only copies its bytes into the system's cache. The final
// fsync still decides; a failed early flush is kept for it to report, since Linux reports a failed
// write-back to one fsync only, and a failure seen here must not be lost. A flush every 16 MiB
// measured best (bench/README.md): on a spinning disk it costs a journal commit per 16 MiB, about a
// tenth of its time at worst, and the writer does not wait for it.
class WriteBehind {
 public:
  // Null when no thread can be had: the final fsync then does it all.
  static std::unique_ptr<WriteBehind> start(int fd) {
    std::unique_ptr<WriteBehind> w(new WriteBehind(fd));
    w->thread_ = startThread([p = w.get()] { p->run(); });
    if (!w->thread_) return nullptr;
    return w;
  }
  ~WriteBehind() { stop(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The file's first `end` bytes are written: to be moved on when the
  // thread is free.
  void written(std::uint64_t end) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end_ = end;
    }
    changed_.notify_one();
  }

  // Stops the thread, after the step in progress; returns the error of the
  // first early flush that failed, or 0.
  int stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    thread_.reset();  // joins
    return error_;
  }

 private:
  explicit WriteBehind(int fd) : fd_(fd), flushEvery_(engineTuning().writeBehindFlush) {}

  void run() {
    std::uint64_t started = 0, flushed = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return end_ > started || stop_; });
      if (stop_) return;
      const std::uint64_t end = end_;
      lock.unlock();
#ifdef __linux__
      // Only a request: the flush below, or the final fsync, reports.
      ::sync_file_range(fd_, static_cast<off_t>(started), static_cast<off_t>(end - started),
                        SYNC_FILE_RANGE_WRITE);
#endif
      started = end;
      int err = 0;
      if (end >= flushed + flushEvery_) {
        int rc;
        while ((rc = posix::syscalls().fdatasync(fd_)) != 0 && errno == EINTR) {
        }
        if (rc != 0) err = errno;
        flushed = end;
      }
      lock.lock();
      if (err != 0 && error_ == 0) error_ = err;
    }
  }

  const int fd_;
  const std::uint64_t flushEvery_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t end_ = 0;
  bool stop_ = false;
  int error_ = 0;
  std::unique_ptr<Worker> thread_;  // last: it stops before the state it uses
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path)
      : fd_(fd), path_(std::move(path)), startEvery_(engineTuning().writeBehindStart) {}
  ~PosixWritableFile() override {
    behind_.reset();
    if (fd_ >= 0) closeQuietly(fd_);
  }

  void append(const void* data, std::size_t n) override { writeAt(end_, data, n); }

  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    checkOpen("Cannot write");
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    bool settled = false;  // the replaced files' closing waited for
    while (done < n) {
      const std::uint64_t at = offset + done;
      if (at < offset || at > static_cast<std::uint64_t>(LLONG_MAX)) {
        throw EDBEngineError("Cannot write " + path_ + ": offset beyond the largest file size",
                             ErrorKind::Other);
      }
      const std::size_t chunk = std::min(n - done, kMaxChunk);
      const ssize_t put = posix::syscalls().pwrite(fd_, in + done, chunk, static_cast<off_t>(at));
      const int err = put < 0 ? errno : put == 0 ? ENOSPC : 0;
      if (err == EINTR) continue;
      // No room: the blocks of replaced files still being closed on the
      // engine's thread would be free without threads; once they are, the
      // write goes on where it stopped.
      if ((err == ENOSPC || err == EDQUOT) && !settled) {
        settled = true;
        if (posix::settleUnlinkedCloses()) continue;
      }
      if (err != 0) throwSystemError("Cannot write", path_, err);
      done += static_cast<std::size_t>(put);
    }
    end_ = std::max(end_, offset + n);
    if (!scratch_ && end_ >= written_ + startEvery_) writeBehind();
  }

  void markScratch() override { scratch_ = true; }

  void sync() override {
    checkOpen("Cannot flush");
    if (behind_) {
      const int err = behind_->stop();
      behind_.reset();
      if (err != 0) throwSystemError("Cannot flush", path_, err);
    }
    while (posix::syscalls().fsync(fd_) != 0) {
      if (errno != EINTR) throwSystemError("Cannot flush", path_, errno);
    }
  }

  void close() override {
    if (fd_ < 0) return;
    behind_.reset();
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close() reports an error, so
    // it is never retried.
    if (::close(fd) != 0 && errno != EINTR) throwSystemError("Cannot close", path_, errno);
  }

  const std::string& path() const override { return path_; }

 private:
  void checkOpen(const char* what) const {
    if (fd_ < 0)
      throw EDBEngineError(std::string(what) + " " + path_ + ": file is closed", ErrorKind::Other);
  }

  // Every writeBehindStart bytes, the file's thread is told how far it is
  // written; it starts with the first of them.
  void writeBehind() {
    written_ = end_;
    if (!behind_ && !noThread_) {
      behind_ = WriteBehind::start(fd_);
      noThread_ = !behind_;  // no thread to spare: the final fsync does it all
    }
    if (behind_) behind_->written(end_);
  }

  int fd_;
  std::string path_;
  const std::uint64_t startEvery_;
  std::uint64_t end_ = 0;      // the file is created empty; appends go here
  std::uint64_t written_ = 0;  // the write-behind thread was told up to here
  bool scratch_ = false;
  bool noThread_ = false;
  std::unique_ptr<WriteBehind> behind_;
};

// A plain name in a held folder: no separator, not "." or "..".
const char* plainName(const std::string& what, const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw EDBEngineError(what + " " + folder + "/" + name + ": not a file name in the folder",
                         ErrorKind::Other);
  (void)cPath(what, folder + "/" + name);  // refuses a NUL in it
  return name.c_str();
}

// fsync on a folder's descriptor, EINTR retried; a file system that cannot
// flush folders at all (EINVAL) has nothing more to do.
void syncFolder(int fd, const std::string& path) {
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && errno != EINVAL) throwSystemError("Cannot flush folder", path, errno);
}

// A folder made here and held by its descriptor: every call is relative to
// it (openat, renameat, unlinkat), so a link put in its place meanwhile is
// never followed.
class PosixHeldFolder final : public HeldFolder {
 public:
  PosixHeldFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixHeldFolder() override { closeQuietly(fd_); }

  const std::string& path() const override { return path_; }

  std::unique_ptr<WritableFile> create(const std::string& name) override {
    const int fd = ::openat(fd_, plainName("Cannot create", path_, name),
                            O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throwSystemError("Cannot create", path_ + "/" + name, errno);
    return std::make_unique<PosixWritableFile>(fd, path_ + "/" + name);
  }

  void rename(const std::string& from, const std::string& to) override {
    const std::string what = "Cannot rename " + path_ + "/" + from + " to";
    if (::renameat(fd_, plainName(what, path_, from), fd_, plainName(what, path_, to)) != 0)
      throwSystemError(what, path_ + "/" + to, errno);
  }

  void remove(const std::string& name) override {
    const char* n = plainName("Cannot delete", path_, name);
    struct stat st;
    if (::fstatat(fd_, n, &st, AT_SYMLINK_NOFOLLOW) != 0)
      throwSystemError("Cannot delete", path_ + "/" + name, errno);
    if (S_ISDIR(st.st_mode)) throwSystemError("Cannot delete", path_ + "/" + name, EISDIR);
    if (::unlinkat(fd_, n, 0) != 0) throwSystemError("Cannot delete", path_ + "/" + name, errno);
  }

  void sync() override { syncFolder(fd_, path_); }

  void applyOwnership(const std::string& name, const FileOwnership& from) override {
    posix::applyOwnershipAt(fd_, plainName("Cannot change", path_, name), path_ + "/" + name, from);
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  // Only a regular file is opened. A FIFO in a table file's place would
  // block the open until some writer came, a device would be read without
  // end: what is no regular file is refused before it is opened, and the
  // open itself does not wait (O_NONBLOCK, cleared once the opened file is
  // seen to be regular), in case the name changed meanwhile.
  std::unique_ptr<ReadableFile> openRead(const std::string& path) override {
    struct stat st;
    int fd = -1;
#if defined(__linux__) && defined(O_PATH)
    // The path is resolved once (a round trip per component on a shared
    // folder): an O_PATH descriptor names the file without opening it, and
    // a regular file is then opened through it (/proc/self/fd). Where that
    // cannot be done (no /proc), the path is opened again as below.
    {
      const int named = ::open(cPath("Cannot open", path), O_PATH | O_CLOEXEC);
      if (named < 0) throwSystemError("Cannot open", path, errno);
      if (::fstat(named, &st) != 0) {
        const int err = errno;
        closeQuietly(named);
        throwSystemError("Cannot open", path, err);
      }
      try {
        refuseUnlessRegular(path, st);
      } catch (...) {
        closeQuietly(named);
        throw;
      }
      const std::string through = "/proc/self/fd/" + std::to_string(named);
      fd = ::open(through.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      closeQuietly(named);
    }
#else
    if (::stat(cPath("Cannot open", path), &st) != 0) throwSystemError("Cannot open", path, errno);
    refuseUnlessRegular(path, st);
#endif
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throwSystemError("Cannot open", path, errno);
    int flags = 0;
    if (::fstat(fd, &st) != 0 || (flags = ::fcntl(fd, F_GETFL)) < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int err = errno;
      closeQuietly(fd);
      throwSystemError("Cannot open", path, err);
    }
    try {
      refuseUnlessRegular(path, st);
    } catch (...) {
      closeQuietly(fd);
      throw;
    }
    return std::make_unique<PosixReadableFile>(fd, path);
  }

  std::unique_ptr<WritableFile> create(const std::string& path) override {
    const int fd =
        ::open(cPath("Cannot create", path), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throwSystemError("Cannot create", path, errno);
    return std::make_unique<PosixWritableFile>(fd, path);
  }

  void rename(const std::string& from, const std::string& to) override {
    const std::string what = "Cannot rename " + from + " to";
    if (::rename(cPath(what, from), cPath(what, to)) != 0) throwSystemError(what, to, errno);
  }

  void remove(const std::string& path) override {
#ifndef __linux__
    // Some systems let unlink() take a folder away from a privileged
    // process; Linux refuses it (EISDIR), so there the unlink alone asks
    // the disk once (a round trip on a shared folder).
    struct stat st;
    if (::lstat(cPath("Cannot delete", path), &st) != 0)
      throwSystemError("Cannot delete", path, errno);
    if (S_ISDIR(st.st_mode)) throwSystemError("Cannot delete", path, EISDIR);
#endif
    if (::unlink(cPath("Cannot delete", path)) != 0) throwSystemError("Cannot delete", path, errno);
  }

  void createFolder(const std::string& path) override {
    if (::mkdir(cPath("Cannot create folder", path), 0755) != 0)
      throwSystemError("Cannot create folder", path, errno);
  }

  void syncDir(const std::string& dir) override {
    const int fd = ::open(cPath("Cannot flush folder", dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwSystemError("Cannot flush folder", dir, errno);
    try {
      syncFolder(fd, dir);
    } catch (...) {
      closeQuietly(fd);
      throw;
    }
    closeQuietly(fd);
  }

  std::vector<DirEntry> list(const std::string& dir) override {
    DIR* d = ::opendir(cPath("Cannot list folder", dir));
    if (d == nullptr) throwSystemError("Cannot list folder", dir, errno);
    std::vector<DirEntry> out;
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    bool looked = false;  // an entry was looked at with lstat
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        const int err = errno;
        ::closedir(d);
        if (err != 0) throwSystemError("Cannot list folder", dir, err);
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The entry's type as the folder records it. The entry itself is
      // looked at only where that could fail or is needed: the first entry
      // (a folder that can be read but not searched fails the listing
      // here), a path too long for the system, and an entry of a file
      // system that records no types (DT_UNKNOWN).
      // Within the system's length it is looked at in the open folder, by
      // its name alone: on a share, a whole path costs a round trip for
      // each of its folders.
      const bool fits = prefix.size() + name.size() < PATH_MAX;
      mode_t type = 0;
#if defined(DT_UNKNOWN) && defined(DTTOIF)
      if (e->d_type != DT_UNKNOWN && looked && fits) type = DTTOIF(e->d_type);
#endif
      if (type == 0) {
        struct stat st;
        if ((fits ? ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                  : ::lstat((prefix + name).c_str(), &st)) != 0) {
          if (errno == ENOENT) continue;  // deleted since readdir saw it
          const int err = errno;
          ::closedir(d);
          throwSystemError("Cannot list folder", dir, err);
        }
        type = st.st_mode & S_IFMT;
        looked = true;
      }
      out.push_back(DirEntry{name, S_ISDIR(type), S_ISLNK(type)});
    }
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  bool exists(const std::string& path) override {
    struct stat st;
    if (::lstat(cPath("Cannot check", path), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      throwSystemError("Cannot check", path, errno);
    }
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
  }

  bool isDirectory(const std::string& path) override {
    struct stat st;
    if (::stat(cPath("Cannot check", path), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      throwSystemError("Cannot check", path, errno);
    }
    return S_ISDIR(st.st_mode);
  }

  std::unique_ptr<FileLock> lock(const std::string& path, LockMode mode) override {
    return posix::lockFile(path, mode);
  }

  bool isInUse(const std::string& path) override {
    return posix::isFileInUse(path);
  }

  bool isProtectedFromChange(const std::string& path) override {
    return posix::isProtectedFromChange(path);
  }

  std::string deletionRefusal(const std::string& path) override {
    return posix::deletionRefusal(path);
  }

  void adviseLargeBuffer(void* p, std::size_t n) override {
#ifdef MADV_HUGEPAGE
    // The whole pages inside the buffer; the advice is on address ranges.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
  }

  std::string scratchFolder() override {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? tmp : "/tmp";
  }

  FileOwnership fileOwnership(const std::string& path) override {
    return posix::fileOwnership(cPath("Cannot look at", path));
  }

  void applyOwnership(const std::string& path, const FileOwnership& from) override {
    posix::applyOwnership(cPath("Cannot change", path), from);
  }

  std::string writeRefusal(const std::string& path) override {
    return posix::writeRefusal(cPath("Cannot check", path));
  }

  std::unique_ptr<HeldFolder> createHeldFolder(const std::string& path) override {
    const char* what = "Cannot create folder";
    std::string parent = ".", name = path;
    if (const auto slash = path.find_last_of('/'); slash != std::string::npos) {
      parent = slash == 0 ? "/" : path.substr(0, slash);
      name = path.substr(slash + 1);
    }
    if (name.empty() || name == "." || name == "..")
      throw EDBEngineError(std::string(what) + " " + path + ": not a new folder's name",
                           ErrorKind::Other);
    const int above = ::open(cPath(what, parent), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (above < 0) throwSystemError(what, path, errno);
    if (::mkdirat(above, name.c_str(), 0755) != 0) {
      const int err = errno;
      closeQuietly(above);
      throwSystemError(what, path, err);
    }
    // Opened without following a link: a link put in the new folder's place
    // in the moment since it was made is refused, not followed.
    const int fd = ::openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    closeQuietly(above);
    if (fd < 0 && (err == ELOOP || err == ENOTDIR))
      throw EDBEngineError(std::string(what) + " " + path +
                               ": another program put something else in its place as it was made",
                           ErrorKind::Other);
    if (fd < 0) throwSystemError(what, path, err);
    return std::make_unique<PosixHeldFolder>(fd, path);
  }

  // Another program's open shows only through its locks here.
  bool isHeldOpen(const std::string& path) override {
    return posix::isFileInUse(path);
  }

  FileFacts fileFacts(const std::string& path) override {
    struct stat st;
    if (::stat(cPath("Cannot look at", path), &st) != 0)
      throwSystemError("Cannot look at", path, errno);
    return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
  }

  // The blocks free to an unprivileged writer (f_bavail, not f_bfree: the
  // root reserve is no room for a shop's user).
  std::uint64_t freeSpace(const std::string& dir) override {
    struct statvfs st;
    if (::statvfs(cPath("Cannot read the free space of", dir), &st) != 0)
      throwSystemError("Cannot read the free space of", dir, errno);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
};

}  // namespace

FileSystem& FileSystem::real() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace paradox
