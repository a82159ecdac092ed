// A table's primary and secondary indexes built: over the blocks as they
// stand when the .DB holds its records in key order (the usual case after
// the index files were deleted), otherwise by a rewrite of the table in key
// order (RewritePipeline.h).
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "paradox/index/IndexDef.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/index/SortOptions.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"

namespace paradox {

class FileLock;
class ReadContents;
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

// The plan of one table's index build, made before any of its files is
// changed (a caller that deletes the old index files first makes it before
// it deletes them): the table locked for the build, its header read once
// (its .DB stays open for the build), every index resolved against that
// header, and each index's order checked once. What would stop the build
// before it writes anything is refused by planIndexBuild() itself, so that
// nothing is deleted for an index that cannot be built: a held-back
// rewrite, a file of the table this process may not write, a header that
// cannot be read, an index whose Alpha values cannot be ordered here. A
// key or an index that names a field the table lacks is refused on its
// turn in the build, as building them one after the other would.
struct IndexBuildPlan {
  TableLocation table;
  std::unique_ptr<FileLock> lock;        // held from the plan to the end of the build
  std::unique_ptr<TableReader> reader;   // the .DB, its header read
  std::shared_ptr<ReadContents> dbRead;  // what the reader has read of it
  IndexDef primary;
  std::vector<IndexDef> secondaries;  // in the order they are built
  // Each of `secondaries` resolved against the header, up to the first one
  // that cannot be (`refused` says why; thrown when its turn comes).
  std::vector<SecondaryIndexDef> resolved;
  std::exception_ptr keyRefused, refused;
};

// Plans the build of the table's primary index (`primary`: its fields, the
// table's first fields in order) and of `secondaries`; `lock` is the
// table's lock for its rewrite (lockForRewrite), taken by the caller.
IndexBuildPlan planIndexBuild(FileSystem& fs, const TableLocation& table,
                              std::unique_ptr<FileLock> lock, const IndexDef& primary,
                              const std::vector<IndexDef>& secondaries);

// Builds what `plan` holds: setPrimaryKey(primary), then addSecondaryIndex()
// of each secondary in turn, with their outcome: when one of them fails,
// those before it are built and it and those after it are not, and its
// failure is thrown. When the table has no secondary index yet, is keyed on
// those fields and its blocks hold the records in key order, they are all
// built from the plan's read of the records (their sorts fed on two
// threads) and committed in one replacement, the .DB left as it is, with
// neither the header read nor an order checked again.
void buildIndexes(FileSystem& fs, IndexBuildPlan& plan, const ProgressFn& progress = {},
                  const SortOptions& sort = {});

// planIndexBuild() and buildIndexes() in one, the table locked here.
void buildIndexes(FileSystem& fs, const TableLocation& table, const IndexDef& primary,
                  const std::vector<IndexDef>& secondaries, const ProgressFn& progress = {},
                  const SortOptions& sort = {});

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

// Builds secondary index `index` (replacing an index of the same name,
// else as the next .XGn/.YGn pair). Its options: ixCaseInsensitive,
// ixUnique, ixDescending (or DescFields naming the fields that run
// backwards); ixPrimary, ixExpression and ixNonMaintained are refused.
void addSecondaryIndex(FileSystem& fs, const TableLocation& table, const IndexDef& index,
                       const SortOptions& sort = {});
// The same for a maintained index `name` over `fieldNames`, ignoring case
// when `caseInsensitive`.
void addSecondaryIndex(FileSystem& fs, const TableLocation& table, const std::string& name,
                       const std::vector<std::string>& fieldNames, bool caseInsensitive,
                       const SortOptions& sort = {});

}  // namespace paradox
