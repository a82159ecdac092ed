// A child process that holds a file while a test runs: the stand-in for
// another program that has a table open. On POSIX systems it holds a flock;
// on Windows another program (kalvon-hold-file) keeps the file open without
// sharing its deletion, or, when shared, holds a shared byte-range lock.
//
// EngineFileHolder holds a file as the shop's database engine holds its lock
// and control files on some computer: by a flock or by an fcntl record lock
// on POSIX systems; on Windows open, sharing reading and writing but not
// deletion, or open sharing everything with a byte-range lock.
#pragma once

// How an EngineFileHolder holds its file.
enum class HoldBy { Flock, RecordLock };

#ifdef _WIN32
#include "support/HoldingProcess.h"

namespace kalvon::test {

class LockHolder {
 public:
  explicit LockHolder(const std::string& path, bool shared = false)
      : process_(path, shared ? HoldingProcess::Mode::SharedLock
                              : HoldingProcess::Mode::NoDeleteSharing) {}
  bool locked() const { return process_.held(); }

 private:
  HoldingProcess process_;
};

class EngineFileHolder {
 public:
  EngineFileHolder(const std::string& path, HoldBy by)
      : process_(path, by == HoldBy::RecordLock ? HoldingProcess::Mode::SharedLock
                                                : HoldingProcess::Mode::NoDeleteSharing) {}
  bool held() const { return process_.held(); }

 private:
  HoldingProcess process_;
};

}  // namespace kalvon::test

#else

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "support/LockingChild.h"

namespace kalvon::test {

// Holds a flock on `path` until destroyed; exclusive unless `shared`.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path, bool shared = false)
      : child_([&path, shared] {
          const int fd = ::open(path.c_str(), O_RDONLY);
          return (fd >= 0 && ::flock(fd, shared ? LOCK_SH : LOCK_EX) == 0) ? '1' : '0';
        }) {}
  bool locked() const { return child_.answer() == '1'; }

 private:
  LockingChild child_;
};

class EngineFileHolder {
 public:
  EngineFileHolder(const std::string& path, HoldBy by)
      : child_([&path, by] {
          const int fd = ::open(path.c_str(), O_RDONLY);
          if (fd < 0) return '0';
          if (by == HoldBy::Flock) return ::flock(fd, LOCK_SH) == 0 ? '1' : '0';
          struct flock range {};
          range.l_type = F_RDLCK;
          range.l_whence = SEEK_SET;  // every byte, from the first
          return ::fcntl(fd, F_SETLK, &range) == 0 ? '1' : '0';
        }) {}
  bool held() const { return child_.answer() == '1'; }

 private:
  LockingChild child_;
};

}  // namespace kalvon::test

#endif  // _WIN32
