// What the operations use of the engine's files and paths, through db:
// the file system seam, a folder's entries and how they are matched, the
// paths the boxes name, and how a failure tells its kind and message.
#pragma once

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/table/Folder.h"

namespace kalvon::db {

using paradox::DirEntry;
using paradox::FileSystem;

// A folder's entries named `name` in any letter case (paradox::findEntries).
using paradox::findEntries;

using paradox::isPathSeparator;
using paradox::kPathSeparator;
using paradox::pathInFolder;

using paradox::ErrorKind;
using paradox::errorKindOf;
using paradox::errorMessageOf;

}  // namespace kalvon::db
