// The definition of a secondary index (its fields, name and flags) as the
// header of its .XGn/.Xnn file stores it, and the names of its files.
//
// Guarantee: readSecondaryIndexDef() validates the header like a data
// file's before use; a damaged or foreign header, or a flag this engine does
// not know (an index it could not rebuild in its engine's order), yields an
// EDBEngineError naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace paradox {

class ReadableFile;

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
  // A non-maintained single-field index (file type 3): each record holds the
  // indexed value, then where the table's record is instead of its primary
  // key: its number in the table (Long, 1-based, in block order), its data
  // block (Short) and its offset in that block (Short: bytes after the first
  // record, as a block header counts them).
  bool locator = false;

  bool fieldDescending(std::size_t i) const {
    return i < descendingFields.size() ? descendingFields[i] : descending;
  }
};

// Reads the definition from the header of an .XGn or .Xnn file (validated
// like a data file's header; the blocks are not read). The file lists the
// indexed fields, then the table's primary key fields and the block number
// (a non-maintained .Xnn, `locator`: its field, then the record's number,
// block and offset);
// `tableKeyFields`, the number of primary key fields of the table, tells
// where the indexed fields end. When it is not known (-1) the indexed fields
// are taken to end where the numbers start counting positions in the file,
// which misreads an index whose last fields happen to sit at their own
// positions (fields 3, 2 of a table keyed on field 1).
SecondaryIndexDef readSecondaryIndexDef(const ReadableFile& xFile, int tableKeyFields = -1);

// The extension of secondary index `slot` (0-based): "XG0"/"YG0" for a
// composite index, "X02"/"Y02" (hex field number) for a single-field one.
std::string secondaryIndexExtension(const SecondaryIndexDef& def, int slot, bool yFile);

// The flags byte (offset 0x55) of an .X file for this definition.
std::uint8_t indexFlagsByte(const SecondaryIndexDef& def);

// The field numbers of an .X header mark a descending field with their top
// bit (SearchIndex.XG1, descending on field 3, lists 0x8003).
inline constexpr std::uint16_t kDescendingField = 0x8000;

}  // namespace paradox
