// Executes the local-SQL statements (CREATE TABLE, INSERT, ALTER TABLE ADD,
// ALTER TABLE ALTER COLUMN, UPDATE) on the tables of a folder. Every value is checked against its
// field before any file changes, so a statement that fails changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/RewritePipeline.h"

namespace paradox {

class FileSystem;

void executeSql(FileSystem& fs, const std::string& dir, std::string_view statement,
                const TableSettings& settings, const ProgressFn& progress = {});

// Executes INSERT statements into one table as one change: every row is
// checked first, then all of them are added in one rewrite of the table, so
// either every row is in or, on a failure, none. Statements that are not
// INSERTs, or name more than one table, are refused before anything changes.
void executeInserts(FileSystem& fs, const std::string& dir,
                    const std::vector<std::string>& statements, const ProgressFn& progress = {});

}  // namespace paradox
