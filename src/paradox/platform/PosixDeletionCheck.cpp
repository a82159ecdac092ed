// The POSIX forecast of whether a directory entry can be deleted: unlink(2)
// needs write and search permission on the folder, is refused by an
// immutable or append-only folder or file (Linux attribute flags), and in a
// sticky folder only the owner of the file or of the folder may delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "paradox/platform/PosixLocking.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace paradox::posix {
namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Immutable or append-only, as far as the file system tells; false when it
// keeps no such flags.
bool hasProtectingFlags(const std::string& path, int openFlags) {
#ifdef __linux__
  int fd = ::open(path.c_str(), openFlags | O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool protectedFile =
      ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
  ::close(fd);
  return protectedFile;
#else
  (void)path;
  (void)openFlags;
  return false;
#endif
}

}  // namespace

namespace {

// Immutable or append-only, asked of an open descriptor.
bool descriptorHasProtectingFlags(int fd) {
#ifdef __linux__
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#else
  (void)fd;
  return false;
#endif
}

// deletionRefusal() with the file's own looks made relative to the open
// folder, so that the folder's path is resolved once (on a shared folder each
// resolution is a round trip per component). Nothing when the folder cannot
// be opened for reading or the system lacks faccessat2 on a descriptor: the
// caller then asks by the paths.
std::optional<std::string> refusalThroughFolder(const std::string& dir, const std::string& path) {
#if defined(__linux__) && defined(AT_EMPTY_PATH)
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return std::nullopt;
  const std::string name = path.substr(slash + 1);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dfd};
  // access(2) of the folder: the real user's write and search permission.
  if (::faccessat(dfd, "", W_OK | X_OK, AT_EMPTY_PATH) != 0) {
    if (errno == EINVAL || errno == ENOSYS) return std::nullopt;
    return dir + ": " + std::strerror(errno);
  }
  if (descriptorHasProtectingFlags(dfd)) return dir + ": the folder is immutable or append-only";
  struct stat fileStat {};
  if (::fstatat(dfd, name.c_str(), &fileStat, AT_SYMLINK_NOFOLLOW) != 0)
    return std::string();  // gone already
  if (!S_ISLNK(fileStat.st_mode)) {
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const bool marked = descriptorHasProtectingFlags(fd);
      ::close(fd);
      if (marked) return path + ": the file is immutable or append-only";
    }
  }
  struct stat dirStat {};
  if (::fstat(dfd, &dirStat) == 0 && (dirStat.st_mode & S_ISVTX) != 0) {
    const uid_t me = ::geteuid();
    if (me != 0 && me != fileStat.st_uid && me != dirStat.st_uid)
      return path + ": owned by another user in a sticky folder";
  }
  return std::string();
#else
  (void)dir;
  (void)path;
  return std::nullopt;
#endif
}

}  // namespace

std::string deletionRefusal(const std::string& path) {
  const std::string dir = parentOf(path);
  if (auto why = refusalThroughFolder(dir, path)) return *why;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return dir + ": " + std::strerror(errno);
  }
  if (hasProtectingFlags(dir, O_DIRECTORY)) {
    return dir + ": the folder is immutable or append-only";
  }
  struct stat fileStat {};
  if (::lstat(path.c_str(), &fileStat) != 0) return {};  // gone already
  if (!S_ISLNK(fileStat.st_mode) && hasProtectingFlags(path, 0)) {
    return path + ": the file is immutable or append-only";
  }
  struct stat dirStat {};
  if (::stat(dir.c_str(), &dirStat) == 0 && (dirStat.st_mode & S_ISVTX) != 0) {
    const uid_t me = ::geteuid();
    if (me != 0 && me != fileStat.st_uid && me != dirStat.st_uid) {
      return path + ": owned by another user in a sticky folder";
    }
  }
  return {};
}

}  // namespace paradox::posix
