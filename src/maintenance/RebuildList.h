// The fourteen tables whose indexes the maintenance run deletes and builds
// again, in the order of the run: for each table its file, its index files
// (deleted before the build), the fields of its primary index and its
// secondary indexes. Tables of the folder that are not listed are never
// touched.
#pragma once

#include <string>
#include <vector>

namespace kalvon::maintenance {

// One secondary index: maintained, case-insensitive, on a single field.
struct SecondaryIndex {
  std::string name;   // e.g. "idx_telefon"
  std::string field;  // e.g. "telefon"
};

struct RebuildRow {
  std::string tableFile;                    // e.g. "ugyfel.DB"
  std::vector<std::string> indexFiles;      // in the order of deletion
  std::string primaryFields;                // key order, separated by ';'
  std::vector<SecondaryIndex> secondaries;  // in the order they are added
};

// The rows in the order of the run.
const std::vector<RebuildRow>& rebuildList();

}  // namespace kalvon::maintenance
