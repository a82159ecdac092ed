// One table's index rebuild planned before its files are deleted (see
// IndexPlan.h).
#include "db/IndexPlan.h"

#include <exception>

#include "db/OperationFolder.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RewritePipeline.h"

namespace kalvon::db {

// table_ stays empty when the folder holds no such table. The later methods test it first, so a
// missing table passes quietly through the steps before Build(). `db` is kept by reference and
// must outlive this object.
IndexPlan::IndexPlan(Database& db, const std::string& tableName) : db_(db), tableName_(tableName) {
  if (!db_.Connected()) throw EDBEngineError("The database is not open", ErrorKind::Other);
  table_ = paradox::locateTable(db_.Fs(), db_.Path(), tableName_);
}

IndexPlan::~IndexPlan() = default;

std::string IndexPlan::TablePath() const {
  return table_ ? table_->dbPath() : std::string();
}

bool IndexPlan::TableInUse() {
  if (!table_) return false;
  try {
    // Asked of the disk: another program's hold shows in no listing.
    return db_.Fs().isInUse(table_->dbPath());
  } catch (const std::exception&) {
    return false;
  }
}

void IndexPlan::Lock() {
  if (!table_ || lock_) return;
  lock_ = paradox::rewriting::lockForRewrite(db_.Fs(), *table_);
  // Looked for only under the lock: until then another program could still change the table's
  // files, and an earlier look would be out of date.
  LookAgainForJournal(db_.Fs(), table_->dir, table_->base);
}

void IndexPlan::Make(const TIndexDef& primary, const std::vector<TIndexDef>& secondaries) {
  if (!table_) return;
  if (!lock_) Lock();
  // The lock passes into the plan, so the table stays locked until the plan goes.
  plan_ = std::make_unique<paradox::IndexBuildPlan>(
      paradox::planIndexBuild(db_.Fs(), *table_, std::move(lock_), primary, secondaries));
}

void IndexPlan::Build() {
  if (!table_)
    throw EDBEngineError("Table " + tableName_ + " does not exist in " + db_.Path(),
                         ErrorKind::Missing);
  if (!plan_) throw EDBEngineError("Table " + tableName_ + ": no plan was made", ErrorKind::Other);
  const std::string name = table_->dbName;
  paradox::buildIndexes(
      db_.Fs(), *plan_,
      [this, &name](std::uint64_t done, std::uint64_t total) {
        if (db_.OnProgress) db_.OnProgress(name, done, total);
      },
      db_.Sort);
  // Not reached when buildIndexes throws: the plan and its lock then last until this object is
  // destroyed or a new plan replaces them.
  plan_.reset();  // the table's lock with it
}

}  // namespace kalvon::db
