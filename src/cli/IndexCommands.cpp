// reindex and verify: rebuilding and checking a table's indexes. Both open
// the folder through db::Database first, so a replacement a crash left
// unfinished is finished or discarded before any index is read or rebuilt.
#include <iostream>

#include "cli/Command.h"
#include "db/Database.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/table/EngineLockFiles.h"

namespace kalvon::cli {

namespace {

bool folderExists(const std::string& dir) {
  return paradox::FileSystem::real().isDirectory(dir);
}

int reindex(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("usage: reindex DIR TABLE");
  if (!folderExists(args[0])) return usageError("folder not found: " + args[0]);
  db::Database db;
  if (!openDatabaseToChange(db, args[0])) return kExitFailed;
  if (!db.TableExists(args[1])) return usageError("table not found: " + args[1] + " in " + args[0]);
  db::Table table(db);
  table.SetTableName(args[1]);
  const paradox::ReindexResult result = table.Reindex();
  for (const auto& line : result.rebuilt) std::cout << line << "\n";
  for (const auto& line : result.refused) std::cerr << line << "\n";
  return result.refused.empty() ? kExitOk : kExitFailed;
}

int verify(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("usage: verify DIR [TABLE...]");
  if (!folderExists(args[0])) return usageError("folder not found: " + args[0]);
  db::Database db;
  openDatabase(db, args[0]);
  std::vector<std::string> names(args.begin() + 1, args.end());
  bool any = false;
  if (names.empty()) {
    db.GetTableNames(names);
    // The whole folder: the shop's engine's files left behind by a crash too.
    for (const auto& line : paradox::staleLockFileLines(db.Fs(), args[0])) {
      std::cout << line << "\n";
      any = true;
    }
  }
  for (const auto& n : names) {
    if (!db.TableExists(n)) return usageError("table not found: " + n + " in " + args[0]);
    db::Table table(db);
    table.SetTableName(n);
    for (const auto& p : table.Verify()) {
      std::cout << p << "\n";
      any = true;
    }
  }
  return any ? kExitFailed : kExitOk;
}

CommandRegistrar reindexCmd({"reindex", "reindex DIR TABLE",
                             "rebuilds the table's primary and secondary indexes", reindex});
CommandRegistrar verifyCmd({"verify", "verify DIR [TABLE...]",
                            "checks tables and their indexes; prints each problem", verify});

}  // namespace
}  // namespace kalvon::cli
