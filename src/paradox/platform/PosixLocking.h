// The POSIX file system's locks and its checks of files other programs share
// (see FileSystem::lock, isInUse, isProtectedFromChange, deletionRefusal).
// Internal to PosixFileSystem: the engine reaches them through FileSystem.
//
// Other programs lock table files in one of three ways: BSD flock(), POSIX
// (fcntl) record locks, or open-file-description (OFD) locks. A lock here
// takes both a flock and an OFD lock over the whole file, so that a locker of
// every kind sees it and it sees a locker of every kind. OFD locks rather than
// POSIX ones because a process loses all its POSIX locks on a file as soon as
// it closes any descriptor of that file, which any read of the table would do.
//
// A lock sits on the file's inode: when a table's .DB is replaced by a
// rename, a lock taken on the old file no longer covers the new one.
#pragma once

#include <memory>
#include <string>

#include "paradox/platform/FileSystem.h"

namespace paradox::posix {

// Whether some program holds a flock, a POSIX record lock or an OFD lock on
// any byte of the file.
bool isFileInUse(const std::string& path);

// Whether the file is marked immutable or append-only (Linux file
// attributes). False for a symbolic link (a rename replaces the link itself).
bool isProtectedFromChange(const std::string& path);

std::unique_ptr<FileLock> lockFile(const std::string& path, LockMode mode);

// Waits until the descriptors of replaced files that are being closed on
// the engine's thread (see PosixLocking.cpp) are closed, their blocks freed;
// true when one was still open. A write the disk refused for lack of room
// may then be tried again: without threads those blocks would have been
// free already.
bool settleUnlinkedCloses();

// unlink(2) needs write and search permission on the folder, is refused by
// an immutable or append-only folder or file, and in a sticky folder only the
// owner of the file or of the folder may delete.
std::string deletionRefusal(const std::string& path);

}  // namespace paradox::posix
