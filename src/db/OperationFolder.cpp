// One listing of the database folder for a whole operation (see
// OperationFolder.h).
#include "db/OperationFolder.h"

#include "db/OperationClaim.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/FolderSnapshot.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/ReplacementNames.h"

namespace kalvon::db {

bool SeenOnDiskOnly(const std::string& name) {
  // What the listing said of the claim file may be out of date by the time
  // it is asked.
  return paradox::equalsIgnoreCase(name, OperationClaimFileName());
}

void LookAgainForJournal(paradox::FileSystem& fs, const std::string& dir,
                         const std::string& tableBase) {
  if (auto* listing = dynamic_cast<paradox::FolderSnapshot*>(&fs))
    listing->lookAgain(paradox::joinPath(dir, paradox::journalNameOf(tableBase)));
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
