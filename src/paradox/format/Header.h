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
  std::uint8_t versionId = 0x0C;
  std::uint16_t codePage = 437;
  std::uint32_t autoInc = 0;
  std::string tableName;      // as stored (the name the file was created under)
  std::string sortOrderName;  // e.g. "ascii", "intl", "anhundc"
  std::vector<FieldDesc> fields;
  std::vector<std::uint16_t> fieldNumbers;  // as stored; 1..n for tables we write

  // The header bytes as read; empty for a table this engine creates.
  std::vector<std::uint8_t> raw;

  FormatVersion version() const;
  bool hasV4Section() const { return versionId >= 5; }
  std::size_t blockSize() const { return std::size_t{maxTableSize} * 1024; }
  std::size_t recordsPerBlock() const;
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
  return versionId >= 0x0C ? 261 : 79;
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
