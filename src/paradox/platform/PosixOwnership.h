// The POSIX file system's owners and permissions (see
// FileSystem::fileOwnership, applyOwnership, writeRefusal). Internal to
// PosixFileSystem: the engine reaches them through FileSystem.
#pragma once

#include <string>

#include "paradox/platform/FileSystem.h"

namespace paradox::posix {

FileOwnership fileOwnership(const std::string& path);

// What the file may be given depends on the process's privilege:
// - the owner only by root (only root may give a file away): otherwise the
//   new file stays this process's user's, and whoever owned the old one
//   keeps the access its group and the others' bits give;
// - the group by root, or by a process that is a member of it; otherwise
//   the file keeps the group it was created with, and its group bits are
//   the others' bits, so that no one gains access through the other group;
// - the permission bits always (the process owns the new file), without
//   setuid, setgid or sticky: a table is data, never a program (a folder
//   keeps setgid and sticky).
// A change that fails is no error when the file already has what was asked
// (a file system that keeps one owner for all its files); otherwise it is.
void applyOwnership(const std::string& path, const FileOwnership& from);
// The same for the file `name` of the open folder `folder` (a descriptor, or
// AT_FDCWD for a path); `path` names it in messages.
void applyOwnershipAt(int folder, const std::string& name, const std::string& path,
                      const FileOwnership& from);

// Empty when the file may be written. A file with no write permission bit
// at all is refused even to root (who may write any file): the programs
// sharing the folder take it for read-only, as its owner meant it. Otherwise
// the system's own check for this process's effective user, and the
// immutable and append-only flags.
std::string writeRefusal(const std::string& path);

}  // namespace paradox::posix
