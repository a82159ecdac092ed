// Deleting index files before their indexes are built again.
//
// A file counts as present when an entry of that name exists in its folder in
// any letter case (a folder shared with Windows machines holds "UGYFEL.PX" as
// well as "ugyfel.PX"); every such entry is deleted. A directory of that name,
// or a link to one, counts as missing. A symbolic link is removed itself,
// never its target.
//
// A group of files is deleted all or nothing as far as the system lets us
// tell beforehand: every file is checked first (held by another program? would
// the system refuse?), and only when none stands in the way is any of them
// deleted. So a table never loses its primary index while one of its
// secondary index files is still in use.
#pragma once

#include <string>
#include <vector>

#include "db/Files.h"
#include "host/OperationHost.h"

namespace kalvon::maintenance {

// The box text for a file that could not be deleted.
std::string UndeletableFileMessage(const std::string& path);

// The entries of path's folder whose name equals path's last component with
// letter case ignored (db::findEntries), as full paths (the folder as
// `path` spells it, its separator, the entry name), the exact spelling
// first; directories and links to directories are left out. A missing
// folder gives none.
std::vector<std::string> FindFileIgnoringCase(const std::string& path, db::FileSystem& fs);

// Deletes the files of `paths` that exist (any letter case). When one of them
// is in use by another process or cannot be deleted, shows the box for it,
// naming it by its path in `paths` (not as spelled on disk)
// (owned by the application, so the main window stays usable), deletes
// nothing and returns false. True when every file is gone.
bool DeleteFilesIfExist(const std::vector<std::string>& paths, OperationHost& host,
                        db::FileSystem& fs = db::FileSystem::real());

// The single-file form of DeleteFilesIfExist.
bool DeleteFileIfExists(const std::string& path, OperationHost& host,
                        db::FileSystem& fs = db::FileSystem::real());

}  // namespace kalvon::maintenance
