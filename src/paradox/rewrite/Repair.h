// Repairing a table whose data file is damaged (a power cut, a dropped
// network share): every record that can be read is saved into a new,
// healthy table of the same structure, nothing is guessed, and the damaged
// files are kept.
//
// What repairTable() does, in order:
//  1. Refuses a table another program has open (any of its files in use, or
//     its lock taken) and a data file whose header cannot be read; then
//     nothing has been written.
//  2. Copies every file of the table, byte for byte and flushed, into a new
//     folder beside it, DIR/javitas-<stamp> (DIR/javitas-<stamp>-2, -3, ...
//     when the name is taken). Nothing the repair does removes those copies.
//  3. Reads the records with BlockSalvage (the chain forward, then back from
//     its end where it broke; blocks off the chain apart). A blob field
//     whose .MB reference is bad is made blank; any other value that cannot
//     be taken as stored (FieldCheck.h: text, a date, a logical, ...) keeps
//     its stored bytes; each is named, and the record is saved either way.
//     Then every count the files give is held against what was read: each
//     block's count word against its .PX entry, the .PX's entries against
//     the blocks read, the header's record count, blocks in the file, in
//     use and last block against the records, the chain and the file. Where
//     the .PX's total is the header's, its count for a block is taken over
//     the block's count word: records past a count word that says too few
//     are read from the block, records past one that says too many go to
//     javitas-.../<TABLE>_szamon_kivul.DB. A shortfall no other count
//     explains is a loss.
//  4. A keyed table cannot hold two records with one key (nor two with a
//     value a unique secondary index holds once): of twins the one
//     the chain reaches first is kept, the others go to the table
//     javitas-.../<TABLE>_ismetlodo.DB. The records of blocks off the chain
//     go to javitas-.../<TABLE>_nem_lancolt.DB. Both are tables without a
//     key and with the table's fields (and a copy of its .MB), for a person
//     to look at; neither is merged into the table.
//  5. Writes the table anew (rewriteTable: same fields, key, code page, sort
//     order and format version; the .PX and every secondary index built
//     from its definition; the .MB, .VAL, .TV and .FAM left as they are)
//     through the crash-safe replacement.
//
// A failure before the commit point of step 5 (a full disk, a folder that
// cannot be written, an I/O error) changes none of the table's files: the
// error names the backup folder, which may remain. A failure after it is an
// EUnfinishedReplacement: the repaired table is in place once the folder is
// opened next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/index/SortOptions.h"
#include "paradox/rewrite/RepairWitness.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"

namespace paradox {

class FileSystem;

// The backup folder's name begins so; the stamp follows.
inline constexpr std::string_view kRepairFolderPrefix = "javitas-";
// The tables of records set aside, in the backup folder: <TABLE> + suffix.
inline constexpr std::string_view kOffChainSuffix = "_nem_lancolt";
inline constexpr std::string_view kTwinSuffix = "_ismetlodo";
// Records a block holds past the count its .PX entry and the header agree on.
inline constexpr std::string_view kBeyondCountSuffix = "_szamon_kivul";

enum class RepairIssue {
  BrokenLink,   // a block link out of the file, or not answered by the block it names
  ChainLoop,    // the chain comes back to a block it passed
  RecordCount,  // a block's record count beyond its size
  CutShort,     // the file ends inside a block
  Zeros,        // a block of zeros on the chain
  HeaderCount,  // the header's record count disagrees with the blocks
  OffChain,     // records in blocks the chain does not reach (set aside)
  BadBlob,      // a blob field whose .MB reference is bad (made blank)
  BadValue,     // a fixed-size value this engine cannot place (kept as stored)
  TextKept,     // text not valid in the code page (kept as stored)
  Twin,         // a record whose key an earlier one has (set aside)
  Witness,      // the blocks read in the order the primary index names them
  IndexMade,    // a secondary index whose .X header is lost, built from what defines it
  IndexLost,    // a secondary index nothing defines any more (left out)
  Structure,    // the header's fields unreadable: the structure borrowed
  FieldType,    // a field's type as the index files hold it, not as the header
  BlockCount,   // a block's count word disagrees with the .PX's entry for it
  IndexEntry,   // a .PX entry names a block the chain does not read
  FileBlocks,   // the header's block counts disagree with the file or the chain
};

struct RepairFinding {
  RepairIssue issue = RepairIssue::BrokenLink;
  std::string text;   // one line, without the table's name
  bool lost = false;  // something did not reach the repaired table as it was
};

struct RepairOptions {
  // The backup folder is javitas-<stamp>: the caller's local time as
  // YYYYMMDD-HHMMSS. Required.
  std::string stamp;
  ProgressFn progress;
  SortOptions sort;
  // Secondary indexes the caller knows the table to have, for one whose .X
  // header is lost.
  std::vector<KnownIndex> knownIndexes = {};
  // The structure to read the table under should its header's fields not
  // read; without it such a table is refused.
  std::optional<BorrowedStructure> structure = {};
};

struct RepairReport {
  std::string table;         // the .DB as stored
  std::string backupFolder;  // full path
  std::size_t filesCopied = 0;
  std::uint32_t headerRecords = 0;   // the damaged header's count
  std::uint32_t blocksInFile = 0;    // blocks the damaged file begins
  std::uint32_t chainBlocks = 0;     // blocks read on the chain
  std::uint64_t chainRecords = 0;    // records read on the chain
  std::uint64_t recordsSaved = 0;    // records in the repaired table
  std::uint32_t blocksWritten = 0;   // blocks of the repaired table
  std::size_t secondaryIndexes = 0;  // secondary indexes built
  bool keyed = false;
  std::uint64_t offChainRecords = 0;
  std::uint64_t twinRecords = 0;
  std::uint64_t fieldsBlanked = 0;
  std::uint64_t recordsRecovered = 0;    // read past a count word the .PX corrects
  std::uint64_t recordsBeyondCount = 0;  // past the count the .PX and header give
  std::string offChainTable, twinTable, beyondCountTable;  // full paths, when written
  std::vector<RepairFinding> findings;

  // Whether anything could not be saved into the repaired table as it was.
  bool lostSomething() const;
  // One line per finding, then the totals; each begins with the table's name.
  std::vector<std::string> lines() const;
};

RepairReport repairTable(FileSystem& fs, const TableLocation& table, const RepairOptions& options);

}  // namespace paradox
