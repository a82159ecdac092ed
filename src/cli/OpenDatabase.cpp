// How every folder command connects to its folder: through db::Database, as
// the operations do, so that a replacement a crash left unfinished is
// finished or discarded before a table is read or rewritten.
#include <iostream>

#include "cli/Command.h"
#include "db/Database.h"
#include "db/DatabaseSession.h"

namespace kalvon::cli {

void openDatabase(db::Database& db, const std::string& dir) {
  db.Params = db::ConnectionParams(dir);
  db.Open();
}

bool openDatabaseToChange(db::Database& db, const std::string& dir) {
  if (const auto held = db::HeldEngineLockFile(db.Fs(), dir)) {
    // The box's lines end in CR LF; a console line in a line feed.
    std::string text = db::ShopProgramRunsText(*held);
    for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
      text.erase(at, 1);
    std::cerr << text << "\n";
    return false;
  }
  openDatabase(db, dir);
  return true;
}

}  // namespace kalvon::cli
