// Consistency checks of a table and its indexes, for `verify` and for the
// tests: the header, the block chain, the record count, key order, and that
// the .PX and every secondary index agree with the data. Reads only: the
// table's files are never written (the indexes built to compare with go to
// scratch files in the file system's scratch folder).
#pragma once

#include <string>
#include <vector>

#include "paradox/Folder.h"
#include "paradox/SortOptions.h"

namespace paradox {

class FileSystem;

// One line per problem found; empty when the table is sound. `sort` bounds
// the memory the secondary indexes built to compare with may take.
std::vector<std::string> verifyTable(FileSystem& fs, const TableLocation& table,
                                     const SortOptions& sort = {});

}  // namespace paradox
