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
// disk each time rather than in the operation's listing: a replacement's
// journal and the operations' claim file, which another process may make
// or remove at any moment.
bool SeenOnDiskOnly(const std::string& name);

}  // namespace kalvon::db
