// Executes the local-SQL statements (CREATE TABLE, INSERT, ALTER TABLE ADD,
// UPDATE) on the tables of a folder. Every value is checked against its field
// before any file changes, so a statement that fails changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "paradox/TableOps.h"

namespace paradox {

class FileSystem;

void executeSql(FileSystem& fs, const std::string& dir, std::string_view statement,
                const TableSettings& settings, const ProgressFn& progress = {});

}  // namespace paradox
