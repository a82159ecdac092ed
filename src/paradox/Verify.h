// Consistency checks of a table and its indexes, for `verify` and for the
// tests: the header, the block chain, the record count, key order, and that
// the .PX and every secondary index agree with the data. Reads only.
#pragma once

#include <string>
#include <vector>

#include "paradox/Folder.h"

namespace paradox {

class FileSystem;

// One line per problem found; empty when the table is sound.
std::vector<std::string> verifyTable(FileSystem& fs, const TableLocation& table);

// Rebuilds the primary index from the key in the header and every existing
// secondary index from its own definition. Returns one line per index rebuilt.
std::vector<std::string> reindexTable(FileSystem& fs, const TableLocation& table);

}  // namespace paradox
