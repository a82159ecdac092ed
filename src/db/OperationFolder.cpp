// One listing of the database folder for a whole operation (see
// OperationFolder.h).
#include "db/OperationFolder.h"

#include "db/OperationClaim.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/FolderSnapshot.h"
#include "paradox/replace/ReplacementNames.h"

namespace kalvon::db {

bool SeenOnDiskOnly(const std::string& name) {
  // Another process's journal appears when it commits a rewrite, and the
  // claim file comes and goes with the runs beside ours: what the listing
  // said of them may be out of date by the time it is asked.
  return paradox::tableOfJournal(name).has_value() ||
         paradox::equalsIgnoreCase(name, OperationClaimFileName());
}

OperationFolder::OperationFolder(Database& db, const std::string& folder)
    : db_(db),
      before_(db.Fs()),
      snapshot_(std::make_unique<paradox::FolderSnapshot>(before_, folder, SeenOnDiskOnly)) {
  db_.SetFileSystem(*snapshot_);
}

OperationFolder::~OperationFolder() {
  db_.SetFileSystem(before_);
}

}  // namespace kalvon::db
