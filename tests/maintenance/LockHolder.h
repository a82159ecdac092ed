// A child process that holds a flock on a file while a test runs: the
// stand-in for another program that has a table open.
#pragma once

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

}  // namespace kalvon::test
