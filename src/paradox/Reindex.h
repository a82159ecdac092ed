// Rebuilding a table's indexes from what the table's files say of them.
//
// Guarantee: each rebuild is a rewrite through a FileReplacement (see
// TableOps.h): a failure leaves the old files; a table in an order this
// engine has no tables for is refused before anything is taken away.
#pragma once

#include <string>
#include <vector>

#include "paradox/Folder.h"
#include "paradox/SortOptions.h"

namespace paradox {

class FileSystem;

// Rebuilds the primary index from the key in the header and every existing
// secondary index from its own definition. Returns one line per index rebuilt.
std::vector<std::string> reindexTable(FileSystem& fs, const TableLocation& table,
                                      const SortOptions& sort = {});

}  // namespace paradox
