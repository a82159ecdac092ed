// What a repair takes from a table's other files to read its damaged data
// file: witnesses, each checked against the data before it is used.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/table/Folder.h"

namespace paradox {

class BlockSalvage;
class FileSystem;

// Hands `salvage` the level-1 entries of the table's primary index, where
// the table has a key and its .PX reads as a sound tree over the data
// file's blocks with the table's key length; an index that cannot be read
// is no witness (the repair builds it anew either way).
void addPrimaryIndexWitness(FileSystem& fs, const TableLocation& table, BlockSalvage& salvage);

// A field whose type in the table's header is not the one every index file
// naming it holds, the two of one size (a Long Integer that became a Time):
// the bytes are the same, their meaning is the index files'.
struct FieldTypeWitness {
  std::size_t field = 0;              // 0-based, in the table's header
  FieldType type = FieldType::Alpha;  // as the index files hold it
  std::vector<std::string> files;     // the index files that hold it so
  // "field nev is a Time in the header of t.DB but a Long Integer in t.PX".
  std::string text(const TableHeader& h) const;
};
// The fields the table's index files (.PX, and each .YGn/.Ynn whose .X
// reads) give another type of the same size than its header; none where an
// index file cannot be read or the files disagree among themselves.
std::vector<FieldTypeWitness> fieldTypesByIndexes(FileSystem& fs, const TableLocation& table,
                                                  const TableHeader& h);

// A structure to read a table under when its header's fields cannot be
// read: the header of a healthy table (named by the technician, or the
// layout this program knows for the shop's tables), and where it came from
// for the report ("kliens.DB", "the layout of the shop's ugyfel table").
struct BorrowedStructure {
  TableHeader header;
  std::string source;
};

// The structure of a table whose header's fields cannot be read only
// because some field descriptors are bad (an unknown type code, an
// impossible size), where every bad field is one an index file's header
// describes (.PX: the key fields; each .YGn/.Ynn whose .X reads: its
// index's fields and the key's): the header's other fields as they are,
// those as the index files hold them, all that name one agreeing, and the
// record size adding up. None otherwise.
std::optional<BorrowedStructure> structureFromIndexes(FileSystem& fs, const TableLocation& table);

// A secondary index a caller knows a table to have (the shop's own tables:
// their rebuild list), for an index whose .X header is lost.
struct KnownIndex {
  std::string table;  // the .DB's name, any case: "ugyfel.DB"
  std::string name;   // the index's name
  std::vector<std::string> fields;
  bool caseInsensitive = false;
};

// The secondary indexes a repair builds anew. Those whose .X header reads
// as they are; for an .X whose header cannot be read, the definition that
// what is left still gives: a single-field .Xnn names its field in its
// extension (checked against its .Ynn's key fields where that reads), a
// composite .XGn is the one index of `known` for the table that no other
// .X describes and whose fields match its .YGn's (where that reads). An
// index nothing defines any more is left out, its files removed from the
// folder (their copies are in the backup).
struct RepairIndexes {
  std::vector<SecondaryIndexFiles> indexes;
  std::vector<std::string> dropped;  // file names in the table's folder
  struct Finding {
    std::string text;  // one line, without the table's name
    bool lost = false;
  };
  std::vector<Finding> findings;
};
RepairIndexes secondaryIndexesForRepair(FileSystem& fs, const TableLocation& table,
                                        const TableHeader& h, const std::vector<KnownIndex>& known);

}  // namespace paradox
