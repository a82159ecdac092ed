// Rebuilding a table's indexes from what the table's files say of them.
//
// Guarantee: the rebuild is a rewrite through a FileReplacement (see
// RewritePipeline.h): a failure leaves the old files. An index whose Alpha values
// this engine cannot order (a sort order it has no tables for, text in a
// code page it only reads) is refused, its files left as they are, and
// named; the table's other indexes are rebuilt all the same.
#pragma once

#include <string>
#include <vector>

#include "paradox/index/SortOptions.h"
#include "paradox/table/Folder.h"

namespace paradox {

class FileSystem;

struct ReindexResult {
  std::vector<std::string> rebuilt;  // one line per index rebuilt
  std::vector<std::string> refused;  // one line per index left as it was, saying why
};

// Rebuilds the primary index from the key in the header and every existing
// secondary index from its own definition, each that can be ordered here.
// Throws EDBEngineError when the table cannot be read or rewritten; then
// nothing changed.
ReindexResult reindexTable(FileSystem& fs, const TableLocation& table,
                           const SortOptions& sort = {});

}  // namespace paradox
