// One table's index rebuild, planned before any of its files is deleted:
// the maintenance asks here, in this order, whether another program has
// the table open, locks it, has the plan made (the header read once, each
// index's order checked once, and the refusals of a held-back rewrite, of
// a file this program may not write and of an index the engine cannot
// order made there), deletes the old index files, and has the indexes
// built from the plan, with neither the table looked up nor its header
// read nor an order checked a second time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/Database.h"

namespace paradox {
struct IndexBuildPlan;
class FileLock;
}  // namespace paradox

namespace kalvon::db {

class IndexPlan {
 public:
  // The table `tableName` (with or without ".DB", any letter case) of the
  // open connection `db`, looked up once; a missing table is no error
  // until Build().
  IndexPlan(Database& db, const std::string& tableName);
  ~IndexPlan();
  IndexPlan(const IndexPlan&) = delete;
  IndexPlan& operator=(const IndexPlan&) = delete;

  // The table's .DB as found in the folder (its stored spelling); empty
  // when there is none.
  std::string TablePath() const;

  // Whether some program has the table's .DB in use now. False when the
  // table is missing or the check cannot be made (the steps after it then
  // report what is wrong).
  bool TableInUse();

  // Locks the table exclusively until the end of Build() or of this object
  // (another run cannot then delete the files this one builds). Throws
  // what the lock met: InUse when another program holds the table. Nothing
  // for a missing table.
  void Lock();

  // Makes the plan of the table's primary index `primary` (Fields: the key,
  // the table's first fields in order) and of `secondaries`, in that
  // order; throws what refuses the table before anything is deleted (see
  // the file comment). Nothing for a missing table.
  void Make(const TIndexDef& primary, const std::vector<TIndexDef>& secondaries);

  // Builds the planned indexes (paradox::buildIndexes): when one of them
  // fails, those before it are built and its failure is thrown. A missing
  // table throws (Missing). Progress reaches the connection's OnProgress.
  void Build();

 private:
  Database& db_;
  std::string tableName_;
  std::optional<paradox::TableLocation> table_;
  std::unique_ptr<paradox::FileLock> lock_;
  std::unique_ptr<paradox::IndexBuildPlan> plan_;
};

}  // namespace kalvon::db
