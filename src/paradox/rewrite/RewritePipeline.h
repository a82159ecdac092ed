// A table's files written anew as a whole.
//
// Every change that touches existing files is a rewrite: the new .DB, .PX
// and secondary index files are written under temporary names in the same
// folder and replace the old ones together through a FileReplacement, so a
// failure at any moment leaves the complete old table or the complete new
// one. While a rewrite runs the table is locked exclusively; a table another
// program has open is refused with a clear message.
//
// Rewrites stream: records that already come in key order go straight to
// the new files, and sorting (records out of order, secondary indexes) takes
// at most the memory `sort` allows, spilling to scratch files beside the
// table. A table whose records would need more than 65535 blocks gets a
// larger block size, where its format allows one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/format/LanguageDriver.h"
#include "paradox/index/ExternalSort.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/index/SortOptions.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/TableSortOrder.h"

namespace paradox {

class FileLock;
class FileReplacement;
class FileSystem;

// Reports records done of total while a table is rewritten.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The new files of a table's rewrite, written and flushed under temporary
// names while the table is locked: commit() makes them the table's, as
// FileReplacement::commit() does; dropped uncommitted, it leaves the table
// as it was and deletes them.
class PreparedRewrite {
 public:
  PreparedRewrite(std::unique_ptr<FileLock> lock, std::unique_ptr<FileReplacement> files);
  ~PreparedRewrite();
  PreparedRewrite(const PreparedRewrite&) = delete;
  PreparedRewrite& operator=(const PreparedRewrite&) = delete;

  void commit();

 private:
  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<FileReplacement> files_;
};

// Writes the table's files anew from `records` in `layout` (a header read
// from the table: fields, key, code page, sort order and format version are
// kept): the .DB, the .PX when keyed (a stale one is removed when not) and
// every secondary index beside the table, built afresh from its definition,
// all through one crash-safe replacement. A keyed table's records must come
// in key order with no key repeated; a record out of order or a repeated
// key throws and changes nothing. `records` is called once and feeds at most
// `total` records. The caller holds the table's lock. Returns the new .DB's
// header.
using RecordFeed = std::function<void(const std::function<void(const std::uint8_t* record)>& sink)>;
TableHeader rewriteTable(FileSystem& fs, const TableLocation& table, const TableHeader& layout,
                         const RecordFeed& records, std::uint64_t total,
                         const ProgressFn& progress = {}, const SortOptions& sort = {});
// The same with the secondary indexes given (each built afresh from its
// definition, under its files' names) instead of those the folder's .X
// headers describe, and the files `dropped` (names in the table's folder)
// removed by the same replacement: a repair that rebuilds an index whose
// .X header is lost, or saves the table without it.
TableHeader rewriteTableWith(FileSystem& fs, const TableLocation& table, const TableHeader& layout,
                             const RecordFeed& records, std::uint64_t total,
                             std::vector<SecondaryIndexFiles> indexes,
                             const std::vector<std::string>& dropped,
                             const ProgressFn& progress = {}, const SortOptions& sort = {});

// What the rewrites of this room share: the record feeds, the checks made
// before any write, and the write of a table's files itself.
namespace rewriting {

// Feeds every record of the new table, in the new layout, to its argument.
using RecordSink = std::function<void(const std::uint8_t* record)>;
using RecordSource = std::function<void(const RecordSink&)>;

// Thrown out of a streaming write (or a build in place) when a record's key
// is below the one before it; the write is then redone through a sort.
struct NotInKeyOrder {};

// The key of `record` as text, for a message.
std::string keyText(const TableHeader& h, const std::uint8_t* record);

[[noreturn]] void missingField(const std::string& field, const TableLocation& t);
[[noreturn]] void throwRepeatedKey(const TableLocation& t, const TableHeader& h,
                                   const std::uint8_t* record);

// Refuses, before anything is written, indexes whose Alpha values could not
// be ordered here (an order this engine has no tables for, text in a code
// page it only reads): such an index would be built in a wrong order. The
// .PX of a keyed table and each of `secondaries` are looked at.
void requireOrderableIndexes(const TableHeader& h,
                             const std::vector<SecondaryIndexFiles>& secondaries,
                             const TableLocation& t);

// Writes the .PX over the blocks a TableWriter wrote.
void writePrimaryIndexFor(FileReplacement& rep, const TableHeader& h,
                          const std::vector<WrittenBlock>& blocks, const std::string& pxName);

// Memory the sorts of one rewrite may take before they spill to scratch
// files beside the table. Records that come in key order need no sort of
// their own, and the secondary indexes' sorts share all of it; otherwise
// the records' sort takes half and the indexes share the other half.
std::size_t recordSortBudget(const SortOptions& sort);
std::size_t indexSortBudget(const SortOptions& sort, bool recordsSorted);

// The blocks of `kib` KiB that `records` of `recordSize` bytes fill;
// SIZE_MAX when not even one fits a block.
std::size_t blocksFor(std::uint64_t records, std::size_t recordSize, std::size_t kib);

// A data file numbers its blocks with 16 bits. When `records` need more
// blocks than that at the table's block size, a larger block size that the
// table's format allows is chosen (16 and 32 KiB since format 7).
void fitBlockSize(TableHeader& layout, std::uint64_t records, const std::string& tableName);

// Scratch files of a sort beside the table.
SortScratch scratchBeside(FileSystem& fs, const TableLocation& t, std::size_t budget);

// Writes the table anew with `layout` from `source` (records in the new
// layout, `total` of them), stored in key order when keyed, with the .PX and
// every secondary index rebuilt, into a replacement that is flushed but not
// committed. Records that already come in key order stream straight
// through; otherwise they are sorted first, in bounded memory. With
// `outOfKeyOrder` (a read of them found one below the one before), they go
// to the sort at once.
std::unique_ptr<FileReplacement> writeTable(FileSystem& fs, const TableLocation& t,
                                            TableHeader layout, const RecordSource& source,
                                            std::uint64_t total,
                                            const std::vector<SecondaryIndexFiles>& secondaries,
                                            const ProgressFn& progress, const SortOptions& sort,
                                            bool outOfKeyOrder = false);

// writeTable(), committed.
void storeTable(FileSystem& fs, const TableLocation& t, TableHeader layout,
                const RecordSource& source, std::uint64_t total,
                const std::vector<SecondaryIndexFiles>& secondaries, const ProgressFn& progress,
                const SortOptions& sort, bool outOfKeyOrder = false);

// The table's records converted to the new layout by `convert`, which is
// given a record of `newSize` bytes to fill whole (it holds the record
// before's bytes).
RecordSource convertedRecords(const TableReader& reader, std::size_t newSize,
                              std::function<void(const std::uint8_t*, std::uint8_t*)> convert);
// The table's records as they are.
RecordSource sameRecords(const TableReader& reader);

// The lock a rewrite holds on the table from its first read to its commit.
std::unique_ptr<FileLock> lockForRewrite(FileSystem& fs, const TableLocation& t);

}  // namespace rewriting

}  // namespace paradox
