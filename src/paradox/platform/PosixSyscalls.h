// The system calls through which the POSIX file system moves data, in one
// table that a test may change (as SQLite's aSyscall): a replaced call lets
// a test make a write come back short or interrupted, or a flush fail,
// exactly where the file system makes it, on whatever thread makes it.
// Internal to PosixFileSystem; outside tests the table holds the system's
// own calls.
#pragma once

#include <sys/types.h>

namespace paradox::posix {

struct Syscalls {
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);  // the early flush of a large file being written
};

// The table in use. Change it only while no file of the POSIX file system
// is being read or written.
Syscalls& syscalls();

// The system's own calls.
const Syscalls& systemCalls();

}  // namespace paradox::posix
