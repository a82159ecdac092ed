// Owners, groups and permission bits carried from a table's old files to
// its new ones, and the check that the process may write a file (see
// PosixOwnership.h).
#include "paradox/platform/PosixOwnership.h"

#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/PosixErrors.h"
#include "paradox/platform/PosixLocking.h"

namespace paradox::posix {
namespace {

// The permission bits a data file is given: read, write and execute for the
// owner, the group and the others, nothing else.
constexpr mode_t kPermissionBits = 0777;

bool isMemberOf(gid_t gid) {
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileOwnership fileOwnership(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throwSystemError("Cannot look at", path, errno);
  FileOwnership o;
  o.known = true;
  o.uid = static_cast<std::uint32_t>(st.st_uid);
  o.gid = static_cast<std::uint32_t>(st.st_gid);
  o.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return o;
}

namespace {
const char* const kOwnershipWhat =
    "Cannot give the owner, group and permissions of the file it replaces to";
}  // namespace

void applyOwnership(const std::string& path, const FileOwnership& from) {
  if (!from.known) return;
  applyOwnershipAt(AT_FDCWD, path, path, from);
}

void applyOwnershipAt(int folder, const std::string& name, const std::string& path,
                      const FileOwnership& from) {
  if (!from.known) return;
  const std::string what = kOwnershipWhat;
  // The file itself, never a link planted in its place.
  Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throwSystemError(what, path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwSystemError(what, path, errno);

  const bool root = ::geteuid() == 0;
  const auto uid = static_cast<uid_t>(from.uid);
  const auto gid = static_cast<gid_t>(from.gid);
  const bool giveOwner = root && st.st_uid != uid;
  const bool giveGroup = st.st_gid != gid && (root || isMemberOf(gid));
  if (giveOwner || giveGroup) {
    const int rc = ::fchown(fd.get(), giveOwner ? uid : static_cast<uid_t>(-1),
                            giveGroup ? gid : static_cast<gid_t>(-1));
    const int err = errno;
    if (::fstat(fd.get(), &st) != 0) throwSystemError(what, path, errno);
    if (rc != 0 && ((giveOwner && st.st_uid != uid) || (giveGroup && st.st_gid != gid)))
      throwSystemError(what, path, err);
  }

  // After the owner: a change of owner clears setuid and setgid anyway. A
  // folder keeps setgid and sticky, which say how the files in it are made
  // and deleted.
  mode_t mode = static_cast<mode_t>(from.mode) &
                (S_ISDIR(st.st_mode) ? kPermissionBits | S_ISGID | S_ISVTX : kPermissionBits);
  if (st.st_gid != gid) mode = (mode & ~S_IRWXG) | ((mode & S_IRWXO) << 3);
  if ((st.st_mode & 07777) != mode) {
    const int rc = ::fchmod(fd.get(), mode);
    const int err = errno;
    if (::fstat(fd.get(), &st) != 0) throwSystemError(what, path, errno);
    if (rc != 0 && (st.st_mode & 07777) != mode) throwSystemError(what, path, err);
  }
}

namespace {

std::string writeRefusalFor(int err) {
  if (err == EROFS) return "the file system is read-only";
  if (err == EACCES || err == EPERM) return "this user may not write it";
  return std::strerror(err);
}

#if defined(__linux__) && defined(O_PATH) && defined(AT_EMPTY_PATH)
// writeRefusal() with the path resolved once (each resolution is a round
// trip per component on a shared folder): an O_PATH descriptor names the
// entry itself, and a regular file is opened through it for its marks and
// the system's check. Nothing where the answer is to be asked by the path:
// a link (judged by what it leads to), an entry that cannot be named or
// opened so, a kernel without faccessat2 on a descriptor.
std::optional<std::string> writeRefusalThroughDescriptor(const std::string& path) {
  const int named = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (named < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();  // gone: nothing to write over
    return std::nullopt;
  }
  struct stat st {};
  const bool looked = ::fstat(named, &st) == 0;
  if (!looked || S_ISLNK(st.st_mode)) {
    ::close(named);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(named);
    return std::string();  // a folder or device: the rewrite says what it is
  }
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    ::close(named);
    return std::string("the file is read-only");
  }
  const std::string through = "/proc/self/fd/" + std::to_string(named);
  const int fd = ::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(named);
  if (fd < 0) return std::nullopt;
  int flags = 0;
  const bool marked =
      ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
  const int may = marked ? -1 : ::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH);
  const int err = errno;
  ::close(fd);
  if (marked) return std::string("the file is marked immutable or append-only");
  if (may == 0) return std::string();
  if (err == EINVAL || err == ENOSYS) return std::nullopt;
  return writeRefusalFor(err);
}
#endif

}  // namespace

std::string writeRefusal(const std::string& path) {
#if defined(__linux__) && defined(O_PATH) && defined(AT_EMPTY_PATH)
  if (auto why = writeRefusalThroughDescriptor(path)) return *why;
#endif
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // gone: nothing to write over
    return std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode)) return {};  // a folder or device: the rewrite says what it is
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return "the file is read-only";
  if (isProtectedFromChange(path)) return "the file is marked immutable or append-only";
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return writeRefusalFor(errno);
  return {};
}

}  // namespace paradox::posix
