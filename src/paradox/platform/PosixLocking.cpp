// File locks on POSIX systems (see PosixLocking.h).
//
// On Linux a lock is a flock() plus an OFD lock (F_OFD_SETLK) on one
// descriptor that stays open for the lock's life; closing that descriptor
// drops both. Elsewhere on POSIX, where OFD locks are missing, it is a flock()
// only, and POSIX record locks of other programs are detected (F_GETLK) but
// not held against them.
#include "paradox/platform/PosixLocking.h"

#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/PosixErrors.h"
#include "paradox/platform/Threads.h"

namespace paradox::posix {
namespace {

#ifdef F_OFD_SETLK
constexpr int kGetLock = F_OFD_GETLK;
#else
constexpr int kGetLock = F_GETLK;
#endif

[[noreturn]] void cannotCheck(const std::string& path, int err) {
  throw EDBEngineError("Cannot check whether " + path + " is in use: " + std::strerror(err),
                       errorKindOfErrno(err));
}

[[noreturn]] void inUse(const std::string& path) {
  throw EDBEngineError("Table " + path + " is in use by another program", ErrorKind::InUse);
}

struct flock wholeFile(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file and beyond
  fl.l_pid = 0;  // must be 0 for OFD requests
  return fl;
}

// Whether a record lock (POSIX or OFD) of another owner conflicts with a lock
// of `type` over the whole file.
bool recordLockConflicts(int fd, short type, const std::string& path) {
  struct flock fl = wholeFile(type);
  int rc;
  while ((rc = ::fcntl(fd, kGetLock, &fl)) != 0 && errno == EINTR) {
  }
#ifdef F_OFD_SETLK
  if (rc != 0 && errno == EINVAL) {  // a kernel without OFD locks
    fl = wholeFile(type);
    rc = ::fcntl(fd, F_GETLK, &fl);
  }
#endif
  if (rc != 0) cannotCheck(path, errno);
  return fl.l_type != F_UNLCK;
}

// flock(LOCK_NB) with EINTR retried; false when another holder conflicts.
bool tryFlock(int fd, int op, const std::string& path) {
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throwSystemError("Cannot lock", path, errno);
  }
}

// Opens without blocking on a FIFO and without becoming a terminal's owner.
int openForLocking(const std::string& path, int access) {
  if (path.find('\0') != std::string::npos) {
    throw EDBEngineError(
        "Cannot lock " + path.substr(0, path.find('\0')) + ": path contains a NUL character",
        ErrorKind::Other);
  }
  return ::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The files this process holds exclusively, by device and inode, with the
// number of locks sharing each hold.
struct ExclusiveHold {
  dev_t device;
  ino_t inode;
  int holders;
};
std::mutex holdsMutex;
std::vector<ExclusiveHold> holds;

ExclusiveHold* findHold(dev_t device, ino_t inode) {
  for (auto& h : holds)
    if (h.device == device && h.inode == inode) return &h;
  return nullptr;
}

// The lock of a table whose data file has just been replaced is often the
// last descriptor of the old file: closing it frees the file's blocks and
// drops its pages from the cache, which takes the kernel a while for a large
// table (about 0.4 s per GB). Nobody can open that file any more and its lock
// guards nothing, so such descriptors are closed on a thread of the engine's
// while the work goes on. The thread ends when it has nothing left to close;
// the last one is joined when the program ends, so none outlives it.
class UnlinkedCloser {
 public:
  ~UnlinkedCloser() {
    std::unique_ptr<Worker> last;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (owner_ != ::getpid()) (void)worker_.release();
      last = std::move(worker_);
    }
    last.reset();  // joins
  }

  void close(int fd) {
    std::unique_ptr<Worker> ended;
    bool queued = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (owner_ != ::getpid()) {
        // A process forked from the one that started the thread: the thread
        // is not there to join, nor the work it had left.
        (void)worker_.release();
        draining_ = false;
        queue_.clear();
        owner_ = ::getpid();
      }
      // Queued before a thread is started for it; without the memory to
      // queue it, it is closed here (this runs in a lock's destructor).
      try {
        queue_.push_back(fd);
        queued = true;
      } catch (const std::bad_alloc&) {
      }
      if (queued && !draining_) {
        ended = std::move(worker_);  // its thread has returned or is returning
        draining_ = true;
        worker_ = startThread([this] { drain(); });
        draining_ = worker_ != nullptr;
        if (!draining_) queue_.pop_back();
      }
      queued = queued && draining_;
    }
    ended.reset();             // joins
    if (!queued) ::close(fd);  // no thread to spare: closed here
  }

  // Waits until the thread has closed everything queued; true when it had.
  bool settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ != ::getpid() || !draining_) return false;
    drained_.wait(lock, [this] { return !draining_; });
    return true;
  }

 private:
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
      const int fd = queue_.front();
      queue_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
    draining_ = false;
    drained_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable drained_;
  std::deque<int> queue_;
  bool draining_ = false;  // a thread is emptying the queue
  pid_t owner_ = ::getpid();
  std::unique_ptr<Worker> worker_;
};

UnlinkedCloser& unlinkedCloser() {
  static UnlinkedCloser closer;
  return closer;
}

void closeUnlinked(int fd) {
  unlinkedCloser().close(fd);
}

// Held while a table is open; the descriptor stays open for the lock's life.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string path, LockMode mode)
      : FileLock(std::move(path), mode), fd_(fd) {}
  ~PosixFileLock() override;

 private:
  int fd_;
};

PosixFileLock::~PosixFileLock() {
  struct stat st;
  const bool known = ::fstat(fd_, &st) == 0;
  if (mode() == LockMode::Exclusive && known) {
    std::lock_guard<std::mutex> guard(holdsMutex);
    if (ExclusiveHold* h = findHold(st.st_dev, st.st_ino); h && --h->holders == 0)
      std::erase_if(holds, [](const ExclusiveHold& x) { return x.holders == 0; });
  }
  // Closing the only descriptor of this open file description releases the
  // flock and the OFD lock together; a lock that shared another's hold has
  // no lock of its own on its descriptor.
  if (known && st.st_nlink == 0)
    closeUnlinked(fd_);
  else
    ::close(fd_);
}

}  // namespace

bool settleUnlinkedCloses() {
  return unlinkedCloser().settle();
}

bool isFileInUse(const std::string& path) {
  Descriptor fd(openForLocking(path, O_RDONLY));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    cannotCheck(path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) cannotCheck(path, errno);
  if (!S_ISREG(st.st_mode)) return false;

  if (recordLockConflicts(fd.get(), F_WRLCK, path)) return true;
  // A flock holder shows only by refusing ours; an exclusive probe is taken
  // and dropped at once.
  if (!tryFlock(fd.get(), LOCK_EX, path)) return true;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

bool isProtectedFromChange(const std::string& path) {
#ifdef __linux__
  // A symbolic link is replaced itself, whatever its target is marked.
  Descriptor fd(openForLocking(path, O_RDONLY | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
  (void)path;
  return false;
#endif
}

std::unique_ptr<FileLock> lockFile(const std::string& dbPath, LockMode mode) {
  const bool exclusive = mode == LockMode::Exclusive;
  // A write lock needs a descriptor open for writing. A table we may only
  // read is locked through a read-only descriptor: then foreign readers are
  // detected (F_GETLK) instead of being refused by our own write lock.
  bool writable = exclusive;
  Descriptor fd(openForLocking(dbPath, exclusive ? O_RDWR : O_RDONLY));
  if (fd.get() < 0 && exclusive && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd.reset(openForLocking(dbPath, O_RDONLY));
  }
  if (fd.get() < 0) throwSystemError("Cannot open table", dbPath, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throwSystemError("Cannot open table", dbPath, errno);
  if (!S_ISREG(st.st_mode)) {
    throw EDBEngineError("Cannot open table " + dbPath + ": not a regular file", ErrorKind::Other);
  }

  // An exclusive lock this process holds already covers a nested one (an
  // operation that keeps a table locked while the engine rewrites it).
  std::unique_lock<std::mutex> guard(holdsMutex);
  if (exclusive) {
    if (ExclusiveHold* h = findHold(st.st_dev, st.st_ino)) {
      ++h->holders;
      return std::make_unique<PosixFileLock>(fd.release(), dbPath, mode);
    }
  }

  if (!tryFlock(fd.get(), exclusive ? LOCK_EX : LOCK_SH, dbPath)) inUse(dbPath);

#ifdef F_OFD_SETLK
  struct flock fl = wholeFile(writable ? F_WRLCK : F_RDLCK);
  int rc;
  while ((rc = ::fcntl(fd.get(), F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EAGAIN || errno == EACCES) inUse(dbPath);
    if (errno != EINVAL) throwSystemError("Cannot lock", dbPath, errno);
    // EINVAL: a kernel without OFD locks; fall through to the check below.
    if (recordLockConflicts(fd.get(), exclusive ? F_WRLCK : F_RDLCK, dbPath)) inUse(dbPath);
  }
#else
  if (recordLockConflicts(fd.get(), exclusive ? F_WRLCK : F_RDLCK, dbPath)) inUse(dbPath);
#endif
  if (exclusive && !writable && recordLockConflicts(fd.get(), F_WRLCK, dbPath)) inUse(dbPath);

  if (exclusive) holds.push_back({st.st_dev, st.st_ino, 1});
  return std::make_unique<PosixFileLock>(fd.release(), dbPath, mode);
}

}  // namespace paradox::posix
