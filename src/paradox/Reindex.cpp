// Rebuilding a table's indexes (see Reindex.h): a keyed table's key set
// again (which rebuilds the .PX and every secondary index, in place when the
// records are in order), an unkeyed table rewritten as it is.
#include "paradox/Reindex.h"

#include "paradox/SecondaryIndexFiles.h"
#include "paradox/Table.h"
#include "paradox/TableOps.h"

namespace paradox {

std::vector<std::string> reindexTable(FileSystem& fs, const TableLocation& t,
                                      const SortOptions& sort) {
  std::vector<std::string> done;
  TableHeader h = TableReader(fs, t.dbPath()).header();
  requireKnownSortOrder(h, t);
  const auto secondaries = listSecondaryIndexes(fs, t);
  if (h.isKeyed()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < h.keyFields; ++i) names.push_back(h.fields[i].name);
    setPrimaryKey(fs, t, names, {}, sort);
    done.push_back(t.base + ".PX: primary index rebuilt");
  } else {
    updateAllRecords(
        fs, t, [](const TableHeader&, std::uint8_t*) {}, {}, sort);
  }
  for (const auto& s : secondaries)
    done.push_back(s.xName + ": secondary index " + (s.def.name.empty() ? "" : s.def.name + " ") +
                   "rebuilt");
  return done;
}

}  // namespace paradox
