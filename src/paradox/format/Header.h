// The header of a Paradox data file (.DB) — and of the data-like secondary
// index files (.Xnn, .XGn), which share its layout: the fixed part, the
// field descriptors, the table name, the field names, the field numbers and
// the sort order name.
//
// parseHeader() validates everything a reader relies on before anything is
// read from the blocks; a header that lies (field count, record size, block
// size, string lengths) is refused with a message naming the file.
// serializeHeader() keeps every byte of a header read from disk that this
// engine does not manage, so a rewritten table differs from the original only
// where its structure changed. It is the one writer of this layout: the
// secondary index builder writes its .X headers through it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/format/Format.h"

namespace paradox {

class ReadableFile;

struct FieldDesc {
  std::string name;  // as stored, in the table's code page
  FieldType type = FieldType::Alpha;
  std::uint8_t descSize = 0;  // the size byte of the descriptor

  // Bytes the field takes in a record (BCD fields always take 17).
  int length() const { return type == FieldType::BCD ? 17 : descSize; }
};

// The size a user sees: n for CHAR(n), the leader length for blobs, the byte
// count for BYTES, the digits after the point for BCD, 0 for the rest.
int declaredSize(const FieldDesc& f);

// The descriptor size byte for a field of `type` with user size `size`
// (ignored for fixed-size types). Throws EDBEngineError when out of range.
std::uint8_t descriptorSize(FieldType type, int size);

// Table format versions by the header's version byte.
enum class FormatVersion { V3, V35, V4, V5, V7 };

// The version byte (headerfield::kVersion) of each format: 0x03 for 3.0,
// 0x04 for 3.5, 0x05 to 0x09 for 4.x (mostly 0x09), 0x0A and 0x0B for 5.x,
// 0x0C for 7.x. From format 4 on, a .DB and its .X files have the fixed
// part's second section (0x58 to 0x77).
inline constexpr std::uint8_t kVersionFormat3 = 0x03;
inline constexpr std::uint8_t kVersionFormat35 = 0x04;
inline constexpr std::uint8_t kVersionFormat4 = 0x05;
inline constexpr std::uint8_t kVersionFormat4Last = 0x09;
inline constexpr std::uint8_t kVersionFormat5 = 0x0A;
inline constexpr std::uint8_t kVersionFormat7 = 0x0C;

// Where the fields of a header's fixed part lie, in every Paradox file that
// has one (.DB, .PX, .Xnn/.XGn, .Ynn/.YGn); what an index file keeps there
// of its own is in IndexFormat.h. Numbers are little-endian.
namespace headerfield {
inline constexpr std::size_t kRecordSize = 0x00;      // 16 bits
inline constexpr std::size_t kHeaderSize = 0x02;      // 16 bits
inline constexpr std::size_t kFileType = 0x04;        // a FileType
inline constexpr std::size_t kBlockSizeKiB = 0x05;    // "maxTableSize": the block size in KiB
inline constexpr std::size_t kNumRecords = 0x06;      // 32 bits
inline constexpr std::size_t kNextBlock = 0x0A;       // 16 bits
inline constexpr std::size_t kFileBlocks = 0x0C;      // 16 bits
inline constexpr std::size_t kFirstBlock = 0x0E;      // 16 bits
inline constexpr std::size_t kLastBlock = 0x10;       // 16 bits
inline constexpr std::size_t kSequence = 0x12;        // 16 bits, changed as records are added
inline constexpr std::size_t kModifiedFlags1 = 0x14;  // not zero: a rebuild is required
inline constexpr std::size_t kIndexFieldNumber = 0x15;
inline constexpr std::size_t kNumFields = 0x21;    // 16 bits
inline constexpr std::size_t kKeyFields = 0x23;    // 16 bits
inline constexpr std::size_t kEncryption1 = 0x25;  // 32 bits
inline constexpr std::size_t kSortOrder = 0x29;
inline constexpr std::size_t kModifiedFlags2 = 0x2A;  // not zero: a rebuild is required
inline constexpr std::size_t kChangeCount1 = 0x2D;    // counts the header's updates
inline constexpr std::size_t kChangeCount2 = 0x2E;
inline constexpr std::size_t kVersion = 0x39;    // the version byte
inline constexpr std::size_t kMaxBlocks = 0x3A;  // 16 bits, written as fileBlocks
inline constexpr std::size_t kAutoInc = 0x49;    // 32 bits
inline constexpr std::size_t kFreeBlock = 0x4D;  // 16 bits: the first block of the free list
// The end of the header's used part (just past its last name), as an index
// file states it; 16 bits.
inline constexpr std::size_t kNamesEnd = 0x51;
// Format 4 and later.
inline constexpr std::size_t kFileVersion = 0x58;  // 16 bits: 0x0100 and the version byte
inline constexpr std::size_t kFileVersion2 = 0x5A;
inline constexpr std::size_t kEncryption2 = 0x5C;  // 32 bits
inline constexpr std::size_t kUpdateTime = 0x60;   // 32 bits
inline constexpr std::size_t kHighFieldId = 0x64;  // 16 bits: the highest field number + 1
inline constexpr std::size_t kCodePage = 0x6A;     // 16 bits
}  // namespace headerfield

// Where the field descriptors begin: the fixed part's end, 0x58 before
// format 4 (and in .PX and .Y files), 0x78 from format 4 on.
inline constexpr std::size_t kFixedPartV3 = 0x58;
inline constexpr std::size_t kFixedPartV4 = 0x78;

// A data block (of a .DB, and of an index file, whose blocks are laid out
// alike) starts with a head of three 16-bit numbers: the next block on the
// chain (0 at its end), the previous one, and the offset of the block's
// last record from its first, negative (one record back) in a block of
// none. The records follow.
inline constexpr std::size_t kDataBlockHeadSize = 6;
struct DataBlockHead {
  std::uint16_t next = 0;
  std::uint16_t previous = 0;
  std::int16_t lastRecordOffset = 0;
};
DataBlockHead readDataBlockHead(const std::uint8_t* block);
// The head of a block of `count` records of `recordSize` bytes.
void writeDataBlockHead(std::uint8_t* block, std::uint16_t next, std::uint16_t previous,
                        std::size_t count, std::size_t recordSize);

// Records of `recordSize` bytes a block of `blockSize` bytes holds after
// its head; 0 when not one fits (or the size is 0).
std::size_t recordsPerBlock(std::size_t blockSize, std::size_t recordSize);

struct TableHeader {
  std::string path;  // for messages only

  std::uint16_t recordSize = 0;
  std::uint16_t headerSize = 0x800;
  FileType fileType = FileType::IndexedDB;
  std::uint8_t maxTableSize = 4;  // block size in KiB
  std::uint32_t numRecords = 0;
  std::uint16_t nextBlock = 0;
  std::uint16_t fileBlocks = 0;
  std::uint16_t firstBlock = 0;
  std::uint16_t lastBlock = 0;
  std::uint8_t indexFieldNumber = 0;
  std::uint16_t keyFields = 0;
  std::uint8_t sortOrder = 0;
  std::uint8_t versionId = kVersionFormat7;
  std::uint16_t codePage = 437;
  std::uint32_t autoInc = 0;
  std::string tableName;      // as stored (the name the file was created under)
  std::string sortOrderName;  // e.g. "ascii", "intl", "anhundc"
  std::vector<FieldDesc> fields;
  std::vector<std::uint16_t> fieldNumbers;  // as stored; 1..n for tables we write

  // The header bytes as read; empty for a table this engine creates.
  std::vector<std::uint8_t> raw;

  FormatVersion version() const;
  bool hasV4Section() const { return versionId >= kVersionFormat4; }
  std::size_t blockSize() const { return std::size_t{maxTableSize} * 1024; }
  std::size_t recordsPerBlock() const { return paradox::recordsPerBlock(blockSize(), recordSize); }
  // Fields of a header read from disk that only `raw` holds; 0 for a table
  // this engine creates.
  std::uint16_t sequence() const;     // headerfield::kSequence
  std::uint8_t changeCount1() const;  // headerfield::kChangeCount1
  std::uint8_t changeCount2() const;  // headerfield::kChangeCount2
  bool isKeyed() const { return keyFields > 0; }

  // Case-insensitive (ASCII letters) look-up of a field; -1 when absent.
  int fieldIndex(std::string_view name) const;
  // Offset of each field inside a record.
  std::vector<std::size_t> fieldOffsets() const;
  // Sets recordSize from the fields.
  void computeRecordSize();
};

// Bytes reserved for the stored table name: 79 before format 7, 261 since.
inline std::size_t tableNameField(std::uint8_t versionId) {
  return versionId >= kVersionFormat7 ? 261 : 79;
}

// Reads and validates the header of a data file. `fileSize` bounds every
// count and offset taken from it.
TableHeader parseHeader(const ReadableFile& file);

// Reads a header as parseHeader() does, except that a field descriptor with
// an unknown type code or an impossible size does not stop it: the field's
// number (0-based) goes to `bad` and the field is left an Alpha of size 0,
// and where any is bad the record size is not held to the fields' sum (the
// caller that learns those fields elsewhere checks it).
TableHeader parseHeaderWithBadFields(const ReadableFile& file, std::vector<std::size_t>& bad);

// Whether `size` is a possible descriptor size for a field of `type`.
bool fieldSizeFits(FieldType type, std::uint8_t size);

// What a secondary index file's header (.Xnn, .XGn) writes beyond what a
// table's holds: its name pointer slots stay zero, and a composite index
// carries its name after the sort order name.
struct IndexHeaderParts {
  std::optional<std::string> indexName;  // NUL-terminated after the sort order name
};

// Where the parts after the field descriptors lie in a header as
// serializeHeader() writes it (offsets from the start of the file).
struct HeaderLayout {
  std::size_t namePointers = 0;   // the table name's slot, then one per field
  std::size_t tableName = 0;      // tableNameField() bytes
  std::size_t fieldNumbers = 0;   // after the NUL-terminated field names
  std::size_t sortOrderName = 0;  // NUL-terminated
  std::size_t indexName = 0;      // an index file's index name; 0 when none
  std::size_t end = 0;            // just past the last NUL
};
HeaderLayout headerLayout(const TableHeader& header, const IndexHeaderParts* index = nullptr);

// The header bytes (exactly headerSize long, which grows in steps of 2 KiB
// when the field list no longer fits). With `index`, the header of a
// secondary index file; its own fields beyond that layout are the index
// builder's to set.
std::vector<std::uint8_t> serializeHeader(TableHeader& header,
                                          const IndexHeaderParts* index = nullptr);

// A header for a new format-7 table with 4 KiB blocks.
TableHeader newTableHeader(std::string tableName, std::vector<FieldDesc> fields,
                           std::uint16_t keyFields, std::uint16_t codePage, std::uint8_t sortOrder,
                           std::string sortOrderName);

}  // namespace paradox
