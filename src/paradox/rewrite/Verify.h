// Consistency checks of a table and its indexes, for `verify` and for the
// tests: the header, the block chain, the record count, key order, the
// field values (FieldCheck.h), and that the .PX and every secondary index
// agree with the data. Reads only: the table's files are never written. The
// indexes built to compare with, and their sorts, go to scratch files beside
// the table under a replacement's temporary names (ReplacementNames.h),
// made exclusively and removed at the end; only when the table's folder
// takes no new file do the copies go to the file system's scratch folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "paradox/index/SortOptions.h"
#include "paradox/platform/Errors.h"
#include "paradox/table/Folder.h"

namespace paradox {

class FileSystem;

// A problem found, with its kind: Missing for an index file that is not
// there (the next maintenance builds it), Damaged for files that break their
// format or disagree with each other, Unsupported for what the engine cannot
// check here, and for an error met while reading, that error's kind.
struct TableProblem {
  ErrorKind kind = ErrorKind::Damaged;
  std::string text;  // one line naming the file and what is wrong with it
  // Damage a repair mends: to the table's records (its block chain, its
  // header's count, its key order, a field value that cannot be read), to
  // the header's fields, to a .X header; the rest concern the header or
  // the indexes, for reindex or maintain.
  bool inData = false;
  bool operator==(const TableProblem&) const = default;
};

// The problems found; none when the table is sound. `sort` bounds the
// memory the secondary indexes built to compare with may take.
std::vector<TableProblem> tableProblems(FileSystem& fs, const TableLocation& table,
                                        const SortOptions& sort = {});

// What a line about damage to the records ends with.
inline constexpr std::string_view kRepairHint = "; run repair";

// tableProblems()' texts as lines, those about the records ending in
// kRepairHint.
std::vector<std::string> verifyTable(FileSystem& fs, const TableLocation& table,
                                     const SortOptions& sort = {});

}  // namespace paradox
