// A table's files and the files beside them, for the operations that make
// or remove whole tables: the removal of a table, whether a rewrite of it is
// still pending, and the marker files that stand in the folder while work
// on a table is under way.
#pragma once

#include <memory>
#include <string>

#include "db/Database.h"
#include "paradox/platform/FileSystem.h"

namespace kalvon::db {

using paradox::FileLock;

// Deletes every file of the table `table` in the open folder (the .DB and the
// files that belong to it: .PX, .MB, .VAL, .TV, .FAM, .XGn/.YGn, .Xnn/.Ynn),
// whatever their letter case, and a committed rewrite of it this program left
// unfinished, the .DB last. The table must be closed. Throws EDBEngineError
// naming the file that could not be deleted, or, deleting none, the file this
// program may not write (kind ReadOnly).
void RemoveTableFiles(Database& db, const std::string& table);

// Whether a rewrite of the table is still pending in the open folder (its
// journal or temporary files), to be finished when the folder opens next.
bool RewritePending(Database& db, const std::string& table);

// A marker at `path` (a file of the open folder): whether it is there, and,
// of one that is, whether another run holds it.
bool MarkerPresent(Database& db, const std::string& path);
bool MarkerHeldElsewhere(Database& db, const std::string& path);
// Writes the marker (empty, flushed, the folder too) and holds it until the
// lock returned goes.
std::unique_ptr<FileLock> WriteMarker(Database& db, const std::string& path);
// Removes the marker when it is there, and flushes the folder.
void RemoveMarker(Database& db, const std::string& path);

}  // namespace kalvon::db
