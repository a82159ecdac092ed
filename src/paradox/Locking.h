// Locks that tell programs sharing a database folder which tables are open.
//
// Other programs lock table files in one of three ways: BSD flock(), POSIX
// (fcntl) record locks, or open-file-description (OFD) locks. A TableLock
// takes both a flock and an OFD lock over the whole file, so that a locker of
// every kind sees it and it sees a locker of every kind. OFD locks rather than
// POSIX ones because a process loses all its POSIX locks on a file as soon as
// it closes any descriptor of that file, which any read of the table would do.
//
// A lock sits on the file's inode: when a table's .DB is replaced by a
// rename, a TableLock taken on the old file no longer covers the new one.
#pragma once

#include <memory>
#include <string>

namespace paradox {

// Whether some program holds a flock, a POSIX record lock or an OFD lock on
// any byte of the file. False for a missing path and for anything that is not
// a regular file. This process's own TableLocks count too (they cannot be
// told apart from another program's). Throws EDBEngineError when the file
// exists but cannot be opened to look.
bool isFileInUse(const std::string& path);

// Whether the file is marked immutable or append-only (Linux file
// attributes), so that it can be neither replaced by a rename nor deleted.
// False for a symbolic link (a rename replaces the link itself), where the
// system has no such marks, or when the file cannot be looked at.
bool isProtectedFromChange(const std::string& path);

enum class LockMode { Shared, Exclusive };

// Held while a table is open; released in the destructor. An exclusive lock
// asked for a file this process already holds exclusively shares that hold
// (the engine's rewrite of a table an operation keeps locked); it must be
// released before the lock it shares.
class TableLock {
 public:
  // Throws EDBEngineError "Table <path> is in use by another program" when a
  // conflicting lock is held (Exclusive conflicts with every lock, Shared
  // with exclusive ones), or a message naming the path when the file cannot
  // be opened.
  static std::unique_ptr<TableLock> acquire(const std::string& dbPath, LockMode mode);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  const std::string& path() const { return path_; }
  LockMode mode() const { return mode_; }

 private:
  TableLock(int fd, std::string path, LockMode mode);
  int fd_;
  std::string path_;
  LockMode mode_;
};

}  // namespace paradox
