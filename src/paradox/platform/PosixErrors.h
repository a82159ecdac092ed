// How the POSIX file system reports a failed system call: an EDBEngineError
// "<what> <path>: <the system's reason>", of the kind the error number says.
// Internal to PosixFileSystem.cpp and PosixLocking.cpp.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "paradox/platform/Errors.h"

namespace paradox::posix {

inline ErrorKind errorKindOfErrno(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return ErrorKind::DiskFull;
#endif
  if (err == ENOSPC) return ErrorKind::DiskFull;
  if (err == EIO) return ErrorKind::IoError;
  if (err == ENOENT || err == ENOTDIR) return ErrorKind::Missing;
  return ErrorKind::Other;
}

[[noreturn]] inline void throwSystemError(const std::string& what, const std::string& path,
                                          int err) {
  throw EDBEngineError(what + " " + path + ": " + std::strerror(err), errorKindOfErrno(err));
}

}  // namespace paradox::posix
