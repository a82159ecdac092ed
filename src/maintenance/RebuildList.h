// The fourteen tables whose indexes the maintenance run deletes and builds
// again, in the order of the run: for each table its file, its index files
// (deleted before the build), the fields of its primary index and its
// secondary indexes. Tables of the folder that are not listed are never
// touched.
#pragma once

#include <string>
#include <vector>

#include "db/Database.h"

namespace kalvon::maintenance {

struct RebuildRow {
  std::string tableFile;                // e.g. "ugyfel.DB"
  std::vector<std::string> indexFiles;  // in the order of deletion
  db::TIndexDef primary;                // ixPrimary; Fields in key order, separated by ';'
  // Maintained, case-insensitive, each on a single field, in the order
  // they are added.
  std::vector<db::TIndexDef> secondaries;
};

// The rows in the order of the run.
const std::vector<RebuildRow>& rebuildList();

}  // namespace kalvon::maintenance
