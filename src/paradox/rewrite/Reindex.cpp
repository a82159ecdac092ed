// Rebuilding a table's indexes (see Reindex.h): the indexes that can be
// ordered are built over the table's blocks as they stand (the table
// rewritten only when its records are out of key order), the others named
// and left alone.
#include "paradox/rewrite/Reindex.h"

#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Errors.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/table/Table.h"
#include "paradox/table/TableSortOrder.h"

namespace paradox {

namespace {

std::string describe(const SecondaryIndexFiles& s) {
  return s.xName + ": secondary index " + (s.def.name.empty() ? "" : s.def.name + " ");
}

}  // namespace

ReindexResult reindexTable(FileSystem& fs, const TableLocation& t, const SortOptions& sort) {
  ReindexResult result;
  const TableHeader h = TableReader(fs, t.dbPath()).header();
  // An index is built from the definition its .X header holds: where that
  // header cannot be read, only a repair (which finds the definition
  // elsewhere) mends the table.
  const auto secondaries = [&] {
    try {
      return listSecondaryIndexes(fs, t);
    } catch (const EDatabaseError& e) {
      if (errorKindOf(e) != ErrorKind::Damaged) throw;
      throw EDBEngineError(std::string(e.what()) +
                               "; run repair, which builds the index anew from what still "
                               "defines it; nothing was changed",
                           ErrorKind::Damaged);
    }
  }();
  const std::string pxWhy = h.isKeyed() ? whyIndexCannotBeOrdered(h, primaryIndexOrder(h)) : "";
  std::vector<SecondaryIndexFiles> built;
  std::vector<std::string> refused;
  for (const auto& s : secondaries) {
    const std::string why = whyIndexCannotBeOrdered(h, secondaryIndexOrder(h, s.def.fieldNumbers));
    if (why.empty())
      built.push_back(s);
    else
      refused.push_back(describe(s) + "not rebuilt: " + why);
  }
  if (!pxWhy.empty()) {
    // Nothing of the table is built: every secondary index orders its ties
    // by the same key (and is refused above already).
    result.refused.push_back(t.base + ".PX: primary index not rebuilt: " + pxWhy);
    for (auto& r : refused) result.refused.push_back(std::move(r));
    return result;
  }
  rebuildIndexes(fs, t, built, !refused.empty(), {}, sort);
  if (h.isKeyed()) result.rebuilt.push_back(t.base + ".PX: primary index rebuilt");
  for (const auto& s : built) result.rebuilt.push_back(describe(s) + "rebuilt");
  result.refused = std::move(refused);
  return result;
}

}  // namespace paradox
