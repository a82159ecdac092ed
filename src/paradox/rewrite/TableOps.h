// Operations that change a table: create it, add records, set a field in
// every record, add or widen fields, and build its primary and secondary
// indexes.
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
// table.
// A table whose records would need more than 65535 blocks gets a larger
// block size, where its format allows one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/format/LanguageDriver.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/index/SortOptions.h"
#include "paradox/table/Folder.h"
#include "paradox/table/TableSortOrder.h"

namespace paradox {

class FileLock;
class FileReplacement;
class FileSystem;

// Reports records done of total while a table is rewritten.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A new empty table `name`.DB (format 7) with its .PX when keyed. Fails when
// a table of that name exists in any letter case.
void createTable(FileSystem& fs, const std::string& dir, const std::string& name,
                 std::vector<FieldDesc> fields, std::uint16_t keyFields,
                 const TableSettings& settings);

// A new table filled from `next`, which writes one record (zeroed before)
// and returns false when there are no more. The records must come in key
// order for a keyed table (checked). Streams: one block in memory at a time.
// `expectedRecords`, when known, lets a table too large for the default
// block size get larger blocks.
void createTableWithRecords(FileSystem& fs, const std::string& dir, const std::string& name,
                            std::vector<FieldDesc> fields, std::uint16_t keyFields,
                            const TableSettings& settings,
                            const std::function<bool(std::uint8_t* record)>& next,
                            std::uint64_t expectedRecords = 0);

// A value for one field of a record, already checked against the field.
using RecordFiller = std::function<void(const TableHeader& h, std::uint8_t* record)>;

// Appends records (each built by its filler on a zeroed record).
void insertRecords(FileSystem& fs, const TableLocation& table,
                   const std::vector<RecordFiller>& records, const ProgressFn& progress = {},
                   const SortOptions& sort = {});

// Calls `change` on every record (in place); then stores the table again.
void updateAllRecords(FileSystem& fs, const TableLocation& table, const RecordFiller& change,
                      const ProgressFn& progress = {}, const SortOptions& sort = {});

// Appends new fields (null in every record) at the end of the record.
void addFields(FileSystem& fs, const TableLocation& table, const std::vector<FieldDesc>& fields,
               const ProgressFn& progress = {}, const SortOptions& sort = {});

// Widens an Alpha field to `newSize` characters in place, keeping every value.
void widenAlphaField(FileSystem& fs, const TableLocation& table, std::string_view field,
                     int newSize, const ProgressFn& progress = {}, const SortOptions& sort = {});

// Several changes of a table's layout and contents in one rewrite: Alpha
// fields widened (in order), then new fields appended (null in every
// record), then Alpha fields (old or new) set to a text (UTF-8) in every
// record. All checks come before any write.
struct FieldWidening {
  std::string field;
  int newSize = 0;
};
struct FieldText {
  std::string field;
  std::string text;
};
struct LayoutChange {
  std::vector<FieldWidening> widen;
  std::vector<FieldDesc> add;
  std::vector<FieldText> set;
};
void changeLayout(FileSystem& fs, const TableLocation& table, const LayoutChange& change,
                  const ProgressFn& progress = {}, const SortOptions& sort = {});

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

// The most room prepareLayoutChange(change) takes at once, its new files and
// its sorts' scratch files together, plus its commit's journal: an upper
// bound, from the table's header and the sizes of its files (a data file
// of the new record size, block for block; a primary index over it; each
// index file twice its size, grown by the change; every sort spilling all
// its records), so that a rewrite may be started beside other work only
// when the disk has room for both.
std::uint64_t layoutChangeRoom(FileSystem& fs, const TableLocation& table,
                               const LayoutChange& change);

// changeLayout() up to its commit.
std::unique_ptr<PreparedRewrite> prepareLayoutChange(FileSystem& fs, const TableLocation& table,
                                                     const LayoutChange& change,
                                                     const ProgressFn& progress = {},
                                                     const SortOptions& sort = {});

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

// Builds secondary index `name` over `fieldNames` (replacing an index of the
// same name, else as the next .XGn/.YGn pair).
void addSecondaryIndex(FileSystem& fs, const TableLocation& table, const std::string& name,
                       const std::vector<std::string>& fieldNames, bool caseInsensitive,
                       const SortOptions& sort = {});

}  // namespace paradox
