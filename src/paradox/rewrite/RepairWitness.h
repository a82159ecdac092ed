// What a repair takes from a table's other files to read its damaged data
// file: witnesses, each checked against the data before it is used.
#pragma once

#include "paradox/table/Folder.h"

namespace paradox {

class BlockSalvage;
class FileSystem;

// Hands `salvage` the level-1 entries of the table's primary index, where
// the table has a key and its .PX reads as a sound tree over the data
// file's blocks with the table's key length; an index that cannot be read
// is no witness (the repair builds it anew either way).
void addPrimaryIndexWitness(FileSystem& fs, const TableLocation& table, BlockSalvage& salvage);

}  // namespace paradox
