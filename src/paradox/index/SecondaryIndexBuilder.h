// Building a secondary index (.XGn/.Xnn and its .YGn/.Ynn tree) from a
// table's records, sorted in the table's sort order as the original engine
// orders them.
//
// Guarantee: memory stays bounded when the scratch allows spilling; the
// files written are the same bytes whether the sort spilled or not; a
// unique index over repeated values, or an old .X whose order was to be
// kept but does not agree with the table, is refused with an exception
// before the caller commits anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paradox/format/Format.h"
#include "paradox/format/Header.h"
#include "paradox/index/IndexTree.h"
#include "paradox/index/RecordFingerprint.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"

namespace paradox {

class BlockFinder;
class ExternalSorter;
class FileSystem;
class TableReader;
class WritableFile;
class SortOrder;
struct WrittenBlock;

// A field of the table a secondary index is built on.
struct IndexTableField {
  std::string name;  // as stored, in the table's code page
  IndexField field;
};

// What a secondary index needs to know of its table (all from the .DB header).
struct SecondaryIndexTable {
  std::vector<IndexTableField> fields;
  int keyFieldCount = 0;                     // the primary key: the first fields
  std::uint8_t blockSizeKiB = 4;             // the data file's block size
  std::uint8_t versionId = kVersionFormat7;  // kVersionFormat4 or more (a format-4 header)
  std::uint8_t sortOrder = 0;
  std::string sortOrderName;
  std::uint16_t codePage = 1252;
  std::uint16_t sequence = 0;     // the data file's TableHeader::sequence()
  std::uint8_t changeCount1 = 0;  // and its change counts
  std::uint8_t changeCount2 = 0;
  std::string baseName;  // "ugyfel" for ugyfel.DB
};

// A record of the table and the data block (1-based) it lives in.
struct IndexedRecord {
  std::string_view data;  // the stored record, at least the table's record length
  std::uint16_t block = 0;
};

// Where a sort may spill when its items outgrow `memoryBudget` bytes: scratch
// files named `stem`.SRT.~kt<pid>-<n> in `dir`, made, written and removed
// through `fs` (the file system the engine was given, so that a test's
// failing or recording one sees them too). The default budget never spills.
struct SortScratch {
  explicit SortScratch(FileSystem& fs, std::string dir = {}, std::string stem = {},
                       std::size_t memoryBudget = std::numeric_limits<std::size_t>::max())
      : fs(&fs), dir(std::move(dir)), stem(std::move(stem)), memoryBudget(memoryBudget) {}
  FileSystem* fs;  // never null
  std::string dir;
  std::string stem;
  std::size_t memoryBudget;
};

// Builds secondary index `slot` (0-based, in the order the table's indexes
// were added) from the table's records fed one at a time, in bounded memory
// when `scratch` allows spilling: the records' indexed fields, primary key
// and data block number, sorted by the indexed fields under `order` (Alpha
// values upper-cased by the order when the index ignores case, descending
// fields backwards), then by the primary key (always ascending). The
// constructor checks the definition against the table and throws
// EDBEngineError when they do not fit. A unique index over records that
// repeat its values is refused by finish(), with an EDBEngineError naming
// the index, the value and the records' keys.
class SecondaryIndexBuilder {
 public:
  SecondaryIndexBuilder(const SecondaryIndexTable& table, const SecondaryIndexDef& def, int slot,
                        const SortOrder& order, const SortScratch& scratch);
  ~SecondaryIndexBuilder();
  SecondaryIndexBuilder(const SecondaryIndexBuilder&) = delete;
  SecondaryIndexBuilder& operator=(const SecondaryIndexBuilder&) = delete;

  // A stored record of the table (at least its record length) and the data
  // block (1-based) it lives in.
  void add(std::string_view record, std::uint16_t block);
  // Writes the .XGn/.Xnn file (`xOut`) and its .YGn/.Ynn tree (`yOut`).
  // `table` is the table as finally written (its header's counters); its
  // fields must be the ones the builder was made with. `updateTime` is
  // stored as the .X file's update time (DOS packed date and time).
  // `blocks`, the table's blocks as written, is needed after
  // followOrderOf() only. When it throws, what it wrote is to be thrown
  // away (it writes into a replacement the caller does not commit).
  void finish(WritableFile& xOut, WritableFile& yOut, const SecondaryIndexTable& table,
              std::uint32_t updateTime = 0, const std::vector<WrittenBlock>* blocks = nullptr);

  // Before the first add(): takes the order of the index records from
  // `oldX`, the index's .X file as it stood before a rewrite that keeps
  // every record with its key and indexed fields as they were (fields
  // added at the end, other fields widened), instead of sorting them; only
  // their block numbers change. add() then keeps a fingerprint of the
  // records only, and finish() copies the old file's records in their
  // order with each one's block found in `blocks`, checking that they are
  // in strictly rising order and are, together, exactly the records added.
  // When they are not (an index that no longer agrees with its table),
  // finish() throws IndexOrderMismatch and what it wrote is to be thrown
  // away.
  void followOrderOf(std::unique_ptr<TableReader> oldX);
  // After followOrderOf(), before finish(): checks the old .X file's
  // records among themselves (their layout and order, a unique index's
  // values) and takes their fingerprint, leaving finish() only to give
  // each record its block and compare the fingerprints. It reads only the
  // old file and the builder's own check state, so it may run on another
  // thread while records are still being added, when followsOldOrder().
  // What it finds wrong is kept and thrown by finish(). Without it,
  // finish() does the same checks itself.
  void checkOldOrder();
  // Whether the builder follows an old .X file's order: finish() then opens
  // no file of its own (a sorted index may open scratch files), so it may
  // run on another thread than the one that fed the builder.
  bool followsOldOrder() const { return oldX_ != nullptr; }
  // Sorts the index's full buffers on a thread of their own while the
  // records go on coming (ExternalSorter::sortBehind); before the first.
  void sortBehind();
  // Upper bounds, for `records` records, of the bytes finish() writes (the
  // .X file and its tree) and of those its sort may spill to scratch files
  // (every record, with a sort key of a few bytes a letter), so that work
  // beside it is started only where the disk has room for both.
  std::uint64_t filesRoom(std::uint64_t records) const;
  std::uint64_t scratchRoom(std::uint64_t records) const;

  // The bytes of a table's record that add() reads: the offset and length
  // of each field it copies.
  std::vector<ByteSpan> bytesRead() const;
  // Before the first add(), or between two: add() is given records that
  // hold only `spans` (offset and length in the table's record) of each,
  // one span after the other; every field add() reads must lie in one.
  // With no spans, whole records again.
  void takeRecordsOf(const std::vector<ByteSpan>& spans);

 private:
  struct Part;
  // How add() makes an index record: a field's bytes copied from the
  // record, upper-cased for a case-insensitive index's Alpha fields.
  struct FieldCopy {
    std::size_t from, at, length;
    bool upperCase;
    bool alpha;  // sorted with its trailing NULs cut (see packRecord)
  };
  SecondaryIndexTable table_;
  SecondaryIndexDef def_;
  int slot_;
  const SortOrder& order_;
  std::vector<std::size_t> offsets_;
  std::size_t recordLength_ = 0;       // of the records add() is given
  std::size_t tableRecordLength_ = 0;  // of the table's
  std::vector<Part> parts_;
  std::vector<FieldCopy> copies_;
  std::size_t inTable(std::size_t copy) const;
  std::vector<IndexField> xFields_;
  std::size_t keyLength_ = 0;
  std::size_t xRecordSize_ = 0;
  std::size_t perBlock_ = 0;
  std::string xRecord_, sortKey_, packed_;
  std::unique_ptr<ExternalSorter> sorter_;
  // followOrderOf(): the old .X, and the fingerprint of the index records
  // added so far (without their block numbers).
  std::unique_ptr<TableReader> oldX_;
  RecordFingerprint added_;
  // checkOldOrder(): done, the fingerprint of the old file's records, and
  // what it found wrong.
  bool oldOrderChecked_ = false;
  RecordFingerprint oldRecords_;
  std::exception_ptr oldOrderFailure_;

  // The indexed fields: how many parts_ they are, the bytes of an index
  // record they take (the primary key's follow).
  std::size_t indexedParts_ = 0;
  std::size_t indexedLength_ = 0;
  // Unique indexes: the indexed fields' sort key of the record before.
  bool uniqueSeen_ = false;
  std::string uniqueKey_, previousUniqueKey_, previousUniqueRecord_;

  void sortKeyOf(std::string_view x, std::string& out, std::size_t firstPart = 0,
                 std::size_t endPart = SIZE_MAX) const;
  // An index record (its fields, keyLength_ bytes) and its block as the
  // sort carries them beside its sort key: each Alpha field cut after its
  // last byte that is not NUL (a byte telling how many are kept, then
  // those), the other fields as they are but for those that end the sort
  // key (see keyTail_), then the block. Names and numbers fill a fraction
  // of their fields, so the sort holds and moves far fewer bytes. Written
  // into `out`, whose bytes the returned view is.
  std::string_view packRecord(const std::string& x, std::uint16_t block, std::string& out) const;
  // What add() does without an old order to follow, when direct_: the same
  // sort key and packed record made from the table's record without the
  // index record between. False, having added nothing, for a record with
  // bytes after an Alpha value's end.
  bool addDirect(std::string_view record, std::uint16_t block);
  bool direct_ = false;
  // What add() does for a non-maintained .Xnn (def_.locator): the record's
  // number and offset counted from the records and blocks fed so far.
  void addPlaced(std::string_view record, std::uint16_t block);
  std::uint64_t placedRecords_ = 0;
  std::uint16_t placedBlock_ = 0;
  std::size_t placedInBlock_ = 0;
  // Writes the index record packRecord() made `packed` of, with the sort
  // key `key` it was sorted by, block included (xRecordSize_ bytes), at
  // `out`.
  void unpackRecord(std::string_view key, std::string_view packed, char* out) const;
  // The fields from copies_[keyTail_] on are not Alpha and end the sort
  // key, tailBytes_ of it: the packed record leaves them out.
  std::size_t keyTail_ = 0;
  std::size_t tailBytes_ = 0;
  // The values of parts [firstPart, endPart) of index record `x`, as a
  // technician reads them: "MOSCOW", 5.
  std::string describe(std::string_view x, std::size_t firstPart, std::size_t endPart) const;
  // Called with each index record in the index's order: throws
  // EDBEngineError naming the index and the value when a unique index's
  // record repeats the indexed values of the one before.
  void checkUnique(std::string_view x);
  void finishInOldOrder(const std::function<void(std::string_view)>& put,
                        const std::vector<WrittenBlock>& blocks);
  // One pass over the old .X file's records in their order: with `check`,
  // the checks of checkOldOrder() and the fingerprint into `seen`; with
  // `put`, each record with its block found by `finder`.
  void walkOldOrder(bool check, RecordFingerprint& seen, const BlockFinder* finder,
                    const std::function<void(std::string_view)>* put);
  [[noreturn]] void oldOrderMismatch(const std::string& why) const;
};

// Thrown by SecondaryIndexBuilder::finish() when the .X file whose order it
// was to follow does not agree with the table.
class IndexOrderMismatch : public EDBEngineError {
 public:
  using EDBEngineError::EDBEngineError;
};

// Writes the .XGn/.Xnn file (`xOut`) and its .YGn/.Ynn tree (`yOut`) of
// secondary index number `slot` (0-based, in the order the table's indexes
// were added): the records' indexed fields, primary key and data block number
// sorted as SecondaryIndexBuilder sorts them, all in memory (a
// SecondaryIndexBuilder whose scratch on `fs` never spills).
void writeSecondaryIndex(FileSystem& fs, WritableFile& xOut, WritableFile& yOut,
                         const SecondaryIndexTable& table, const SecondaryIndexDef& def, int slot,
                         const std::vector<IndexedRecord>& records, const SortOrder& order,
                         std::uint32_t updateTime = 0);

}  // namespace paradox
