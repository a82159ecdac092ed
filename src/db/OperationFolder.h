// The database folder as one operation sees it: listed once, when first
// asked, and that listing asked by every later step of the operation (the
// tables' files, their spellings, the replacements' names), kept current by
// what the operation itself creates, renames and deletes there
// (paradox::FolderSnapshot says what is still asked of the disk, and why
// that is safe). On a shared folder each listing and each look at a file is
// a round trip; an operation working through fourteen tables would
// otherwise list the folder for every step of every table.
#pragma once

#include <memory>
#include <string>

#include "db/Database.h"

namespace paradox {
class FolderSnapshot;
}  // namespace paradox

namespace kalvon::db {

class OperationFolder {
 public:
  // From here to the end of this object's life, the connection `db`
  // (db.Fs()) sees `folder` through one listing. The file system set
  // before is set again at the end.
  OperationFolder(Database& db, const std::string& folder);
  ~OperationFolder();
  OperationFolder(const OperationFolder&) = delete;
  OperationFolder& operator=(const OperationFolder&) = delete;

 private:
  Database& db_;
  paradox::FileSystem& before_;
  std::unique_ptr<paradox::FolderSnapshot> snapshot_;
};

// Whether the entry `name` of a database folder must be looked at on the
// disk each time rather than in the operation's listing: the operations'
// claim file, which the runs beside ours make and remove at any moment.
bool SeenOnDiskOnly(const std::string& name);

// Once the table `tableBase` of folder `dir` is locked for its rewrite:
// whether a journal of its replacement stands there is looked at on the
// disk again, when `fs` is an operation's listing. Another process makes
// or removes that journal only while it holds the table's lock, so from
// then on, as long as the lock is held, the listing answers for it as the
// disk would; before, another process may have left one since the listing
// was made (it committed a rewrite of the table, then stopped).
void LookAgainForJournal(paradox::FileSystem& fs, const std::string& dir,
                         const std::string& tableBase);

}  // namespace kalvon::db
