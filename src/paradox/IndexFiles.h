// The index files of a Paradox table: the primary index (.PX) and the two
// files of each secondary index — the sorted, data-file-like .XGn/.Xnn and the
// tree over it, .YGn/.Ynn, which has the layout of a .PX.
//
// A .PX (or .Y) file is a 2 KiB header followed by index blocks. Each index
// record is the key fields (stored like record fields) plus three shorts
// stored the same way: a block number, a record count and a zero. Level-1
// records point at data blocks (of the .DB, or of the .X for a .Y file), one
// per data block with its first key; records of higher levels point at index
// blocks of the level below and carry the sum of their counts. The readers
// here check every count, offset and block number before use, so a hostile
// file yields an EDBEngineError naming it, never a wild read or a hang.
//
// The writers build complete files from sorted input, the way the original
// engine lays out a freshly built index: the root in block 1, the levels
// below it in order, every block on one chain (docs/index-format.md). The
// reader follows the tree from the root, whatever the order of the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/Errors.h"
#include "paradox/Format.h"

namespace paradox {

class ExternalSorter;
class FileSystem;
class ReadableFile;
class TableReader;
class WritableFile;
class SortOrder;
struct WrittenBlock;

// One field of an index record, as described in an index file's header.
struct IndexField {
  FieldType type = FieldType::Alpha;
  std::uint8_t descSize = 0;  // the descriptor's size byte
  // Bytes the field takes in a record (BCD fields always take 17).
  int length() const { return type == FieldType::BCD ? 17 : descSize; }
};

// One index record: the stored key-field bytes (concatenated), the block it
// points to and the record count under it.
struct IndexBlockEntry {
  std::string key;
  std::uint16_t block = 0;
  std::uint16_t count = 0;
};

// The header of a .PX, .Ynn or .YGn file, as read.
struct PrimaryIndexInfo {
  std::string path;
  FileType fileType = FileType::PrimaryIndex;
  std::uint16_t recordSize = 0;  // key length + 6
  std::uint16_t headerSize = 0;
  std::size_t blockSize = 0;
  std::uint32_t numRecords = 0;  // index records in all levels
  std::uint16_t fileBlocks = 0;
  std::uint16_t firstBlock = 0;
  std::uint16_t lastBlock = 0;
  std::uint16_t root = 0;
  std::uint8_t levels = 0;
  std::vector<IndexField> keyFields;
  std::uint8_t sortOrder = 0;
  std::uint8_t versionId = 0;
  std::uint16_t sequence = 0;         // offset 0x12
  std::uint8_t tableChangeCount = 0;  // offset 0x2C
  std::string tableName;              // the name stored in the header
  // Sum of the level-1 counts: the records the index covers.
  std::uint32_t indexedRecords = 0;

  std::size_t keyLength() const { return recordSize >= 6 ? recordSize - 6u : 0u; }
};

// Reads and validates a .PX (or .Ynn/.YGn) file: header fields consistent
// with each other and with the file size, every block inside the file, every
// child block number in range and visited once (no cycles or shared blocks),
// levels as declared, upper-level counts equal to the sums below them.
// The tree is followed from the root, whatever the order of the block chain.
// Returns the header; fills `level1` (when given) with the level-1 records in
// key order (none for an index without records: the header alone, or what
// the original engine leaves of an emptied table's index, blocks without
// records and 0 levels). `dataBlockLimit`, when not 0, is the number of blocks of the
// indexed file: every level-1 block number must be within it.
PrimaryIndexInfo readPrimaryIndex(const ReadableFile& f,
                                  std::vector<IndexBlockEntry>* level1 = nullptr,
                                  std::uint32_t dataBlockLimit = 0);

// The faults of the block chain of a .PX (or .Y) file whose header
// readPrimaryIndex() returned, one line each, naming the file; empty when
// the chain is sound. Every block of the file must be on one chain linked
// both ways, from the header's first block (whose previous is 0) to its
// last (whose next is 0); the order of the blocks on it is free (an index
// grown by inserts chains 1, 3, 2, 4, 5). readPrimaryIndex() follows the
// tree from the root and does not need the chain; other programs (pxlib)
// walk the chain to find the index records.
std::vector<std::string> indexChainProblems(const ReadableFile& f, const PrimaryIndexInfo& info);

// What a new .PX/.Y file's header holds besides the tree itself.
struct PrimaryIndexLayout {
  FileType fileType = FileType::PrimaryIndex;  // or SecondaryYnn, SecondaryYGn
  std::vector<IndexField> keyFields;
  std::uint8_t blockSizeKiB = 2;  // 1..32; the original engine mostly uses 2
  std::uint8_t versionId = 0x0C;  // the table's version byte (offset 0x39)
  std::uint8_t sortOrder = 0;     // the table's sort order byte
  // Offset 0x12: a per-table sequence number; the original engine gives the
  // .PX the data file's value + 1 (see docs/index-format.md).
  std::uint16_t sequence = 0;
  // Offset 0x2C: the indexed file's change counter (its offset 0x2D) at the
  // time the index was built.
  std::uint8_t tableChangeCount = 0;
  std::string tableName;  // stored in the header, e.g. "ugyfel.PX"
};

// Index records of one block of `blockSize` bytes for keys of `keyLength`.
std::size_t indexRecordsPerBlock(std::size_t blockSize, std::size_t keyLength);

// Writes a complete index file laid out as the original engine lays out a
// freshly built one: the header block, the root in block 1, then the blocks
// of each level below it, level by level from the top, each level's blocks
// filled in key order, the level-1 blocks last; every block on one chain in
// block order (1, 2, ..., n) and the header naming 1 as the first block and
// the root, n as the last. `dataBlocks` holds
// one record per block of the indexed file, in key order (the first key of
// the block, its number, its record count). Throws EDBEngineError when the
// layout is invalid or the tree does not fit the format's 16-bit numbers.
void writePrimaryIndex(WritableFile& out, const PrimaryIndexLayout& layout,
                       const std::vector<IndexBlockEntry>& dataBlocks);

// A secondary index as the header of its .XGn/.Xnn file describes it.
struct SecondaryIndexDef {
  std::string name;               // the index name (empty for a .Xnn index)
  std::vector<int> fieldNumbers;  // 1-based numbers of the table's fields, key order
  bool composite = true;          // a "G" index (.XGn/.YGn), named
  bool maintained = true;         // the "incrementing" file types 5 and 8
  bool caseInsensitive = false;   // Alpha values stored upper-cased, ordered so
  bool descending = false;        // values ordered backwards (see descendingFields)
  bool unique = false;            // no two records with the same indexed values
  // Per indexed field (parallel to fieldNumbers): whether its values run
  // backwards. Empty: every field follows `descending`.
  std::vector<bool> descendingFields{};

  bool fieldDescending(std::size_t i) const {
    return i < descendingFields.size() ? descendingFields[i] : descending;
  }
};

// Reads the definition from the header of an .XGn or .Xnn file (validated
// like a data file's header; the blocks are not read). The file lists the
// indexed fields, then the table's primary key fields and the block number;
// `tableKeyFields`, the number of primary key fields of the table, tells
// where the indexed fields end. When it is not known (-1) the indexed fields
// are taken to end where the numbers start counting positions in the file,
// which misreads an index whose last fields happen to sit at their own
// positions (fields 3, 2 of a table keyed on field 1).
SecondaryIndexDef readSecondaryIndexDef(const ReadableFile& xFile, int tableKeyFields = -1);

// A field of the table a secondary index is built on.
struct IndexTableField {
  std::string name;  // as stored, in the table's code page
  IndexField field;
};

// What a secondary index needs to know of its table (all from the .DB header).
struct SecondaryIndexTable {
  std::vector<IndexTableField> fields;
  int keyFieldCount = 0;          // the primary key: the first fields
  std::uint8_t blockSizeKiB = 4;  // the data file's block size
  std::uint8_t versionId = 0x0C;  // 5 or more (the .X has a format-4 header)
  std::uint8_t sortOrder = 0;
  std::string sortOrderName;
  std::uint16_t codePage = 1252;
  std::uint16_t sequence = 0;     // the data file's offset 0x12
  std::uint8_t changeCount1 = 0;  // the data file's offset 0x2D
  std::uint8_t changeCount2 = 0;  // the data file's offset 0x2E
  std::string baseName;           // "ugyfel" for ugyfel.DB
};

// A record of the table and the data block (1-based) it lives in.
struct IndexedRecord {
  std::string_view data;  // the stored record, at least the table's record length
  std::uint16_t block = 0;
};

// The extension of secondary index `slot` (0-based): "XG0"/"YG0" for a
// composite index, "X02"/"Y02" (hex field number) for a single-field one.
std::string secondaryIndexExtension(const SecondaryIndexDef& def, int slot, bool yFile);

// Where a sort may spill when its items outgrow `memoryBudget` bytes: scratch
// files named `stem`.SRT.~kt<pid>-<n> in `dir`. The default never spills.
struct SortScratch {
  FileSystem* fs = nullptr;
  std::string dir;
  std::string stem;
  std::size_t memoryBudget = std::numeric_limits<std::size_t>::max();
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
  // Whether finish() may run on another thread than the one that fed the
  // builder: it follows an old .X file that takes reads from any thread,
  // so it opens no file of its own (a sorted index may open scratch files).
  bool finishesOnAnyThread() const;

  // Appends the sort key of an index record as stored in the .X file (its
  // block number left off): the order the index's records must rise in.
  void appendSortKeyOfIndexRecord(std::string_view x, std::string& out) const { sortKeyOf(x, out); }

 private:
  struct Part;
  SecondaryIndexTable table_;
  SecondaryIndexDef def_;
  int slot_;
  const SortOrder& order_;
  std::vector<std::size_t> offsets_;
  std::size_t recordLength_ = 0;
  std::vector<Part> parts_;
  std::vector<IndexField> xFields_;
  std::size_t keyLength_ = 0;
  std::size_t xRecordSize_ = 0;
  std::size_t perBlock_ = 0;
  std::string xRecord_, sortKey_;
  std::unique_ptr<ExternalSorter> sorter_;
  // followOrderOf(): the old .X, and the records added so far: their
  // number and two sums of hashes of their index records without the block
  // number (equal multisets give equal sums).
  std::unique_ptr<TableReader> oldX_;
  std::uint64_t added_ = 0;
  std::uint64_t fingerprint_[2] = {0, 0};

  // Unique indexes: the indexed fields' sort key of the record before.
  std::size_t indexedParts_ = 0;
  bool uniqueSeen_ = false;
  std::string uniqueKey_, previousUniqueKey_, previousUniqueRecord_;

  void sortKeyOf(std::string_view x, std::string& out, std::size_t firstPart = 0,
                 std::size_t endPart = SIZE_MAX) const;
  // The values of parts [firstPart, endPart) of index record `x`, as a
  // technician reads them: "MOSCOW", 5.
  std::string describe(std::string_view x, std::size_t firstPart, std::size_t endPart) const;
  // Called with each index record in the index's order: throws
  // EDBEngineError naming the index and the value when a unique index's
  // record repeats the indexed values of the one before.
  void checkUnique(std::string_view x);
  void finishInOldOrder(const std::function<void(std::string_view)>& put,
                        const std::vector<WrittenBlock>& blocks);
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
// SecondaryIndexBuilder with the default scratch).
void writeSecondaryIndex(WritableFile& xOut, WritableFile& yOut, const SecondaryIndexTable& table,
                         const SecondaryIndexDef& def, int slot,
                         const std::vector<IndexedRecord>& records, const SortOrder& order,
                         std::uint32_t updateTime = 0);

}  // namespace paradox
