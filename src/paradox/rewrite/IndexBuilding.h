// A table's primary and secondary indexes built: over the blocks as they
// stand when the .DB holds its records in key order (the usual case after
// the index files were deleted), otherwise by a rewrite of the table in key
// order (RewritePipeline.h).
#pragma once

#include <string>
#include <vector>

#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/index/SortOptions.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"

namespace paradox {

class FileSystem;

// Makes `fieldNames` (the table's first fields, in order) the primary key:
// sorts the records, writes the .DB in key order and a new .PX, and builds
// the secondary indexes again. When the table is keyed on those fields and
// its blocks already hold the records in key order, the .DB is left exactly
// as it is and only the index files are written. Duplicate keys throw,
// naming the table and the key, and change nothing.
void setPrimaryKey(FileSystem& fs, const TableLocation& table,
                   const std::vector<std::string>& fieldNames, const ProgressFn& progress = {},
                   const SortOptions& sort = {});

// A secondary index to build: its name, its fields, whether it ignores case.
struct NewSecondaryIndex {
  std::string name;
  std::vector<std::string> fieldNames;
  bool caseInsensitive = true;
};

// setPrimaryKey(keyNames), then addSecondaryIndex() of each of
// `secondaries` in turn, with their outcome: when one of them fails, those
// before it are built and it and those after it are not, and its failure is
// thrown. When the table has no secondary index yet, is keyed on those
// fields and its blocks hold the records in key order, they are all built
// from one read of the records (their sorts fed on two threads) and
// committed in one replacement, the .DB left as it is.
void buildIndexes(FileSystem& fs, const TableLocation& table,
                  const std::vector<std::string>& keyNames,
                  const std::vector<NewSecondaryIndex>& secondaries,
                  const ProgressFn& progress = {}, const SortOptions& sort = {});

// Rebuilds a table's indexes from what its files say of them: the .PX from
// the key in the header (a keyed table) and each of `secondaries` from its
// own definition. They are built over the blocks as they stand, the .DB left
// exactly as it is, whenever its records are in key order (free blocks,
// blocks without records and a cut last block included); otherwise the
// table is rewritten in key order. Index files not among `secondaries` are
// left as they are; `othersKept` says there are such files, and a table
// that would need a rewrite is then refused, changing nothing, since a
// rewrite moves the records those files point at.
void rebuildIndexes(FileSystem& fs, const TableLocation& table,
                    const std::vector<SecondaryIndexFiles>& secondaries, bool othersKept,
                    const ProgressFn& progress = {}, const SortOptions& sort = {});

// Builds secondary index `name` over `fieldNames` (replacing an index of the
// same name, else as the next .XGn/.YGn pair).
void addSecondaryIndex(FileSystem& fs, const TableLocation& table, const std::string& name,
                       const std::vector<std::string>& fieldNames, bool caseInsensitive,
                       const SortOptions& sort = {});

}  // namespace paradox
