// The secondary indexes that lie beside a table: each one's definition, slot
// and file names as found in the folder, and what an index needs to know of
// its table. Used by the rewrites, the checks and the maintenance alike.
//
// Guarantee: listing reads only the .X headers (validated) and the table's
// header; it changes nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/table/Folder.h"

namespace paradox {

class FileSystem;

// A secondary index beside a table: its definition, slot and files.
struct SecondaryIndexFiles {
  SecondaryIndexDef def;
  int slot = 0;
  std::string xName, yName;  // as stored; yName empty when missing
  // A rewrite that keeps this index's fields and the table's key as they
  // are takes the order of its records from the .X file (checked against
  // the table, sorted afresh when it does not agree) instead of sorting.
  bool keepsOrder = false;
};
// The secondary indexes whose .X files lie beside the table.
std::vector<SecondaryIndexFiles> listSecondaryIndexes(FileSystem& fs, const TableLocation& table);
// The same from what a caller has read already: the table's files
// (familyFiles) and its header's number of key fields. `onFile` is handed
// each .X file as it is open, for anything else the caller reads of it.
std::vector<SecondaryIndexFiles> listSecondaryIndexes(
    FileSystem& fs, const TableLocation& table, const std::vector<std::string>& files,
    int keyFields,
    const std::function<void(const SecondaryIndexFiles&, ReadableFile&)>& onFile = {});

// What a secondary index needs to know of its table, from the .DB header.
SecondaryIndexTable secondaryIndexTableOf(const TableHeader& h, const std::string& baseName);

}  // namespace paradox
