// How every folder command connects to its folder: through db::Database, as
// the operations do, so that a replacement a crash left unfinished is
// finished or discarded before a table is read or rewritten.
#include "cli/Command.h"
#include "db/Database.h"

namespace kalvon::cli {

void openDatabase(db::Database& db, const std::string& dir) {
  db.Params = db::ConnectionParams(dir);
  db.Open();
}

}  // namespace kalvon::cli
