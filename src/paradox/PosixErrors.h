// How the POSIX file system reports a failed system call: an EDBEngineError
// "<what> <path>: <the system's reason>", of the kind the error number says.
// Internal to PosixFileSystem.cpp and PosixLocking.cpp.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "paradox/Errors.h"

namespace paradox::posix {

inline ErrorKind errorKindOfErrno(int err) {
  switch (err) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return ErrorKind::DiskFull;
    case EIO:
      return ErrorKind::IoError;
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::Missing;
    default:
      return ErrorKind::Other;
  }
}

[[noreturn]] inline void throwSystemError(const std::string& what, const std::string& path,
                                          int err) {
  throw EDBEngineError(what + " " + path + ": " + std::strerror(err), errorKindOfErrno(err));
}

}  // namespace paradox::posix
