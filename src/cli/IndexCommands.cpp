// reindex and verify: rebuilding and checking a table's indexes; recover:
// settling a rewrite recovery held back. Both open
// the folder through db::Database first, so a replacement a crash left
// unfinished is finished or discarded before any index is read or rebuilt.
#include <exception>
#include <iostream>

#include "cli/Command.h"
#include "db/Database.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/table/EngineLockFiles.h"
#include "paradox/table/Folder.h"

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
    // A named table's rewrite that recovery held back is told with it.
    if (args.size() > 1) {
      if (const auto t = paradox::locateTable(db.Fs(), db.Path(), n)) {
        try {
          paradox::refuseHeldReplacement(db.Fs(), t->dir, t->base);
        } catch (const std::exception& e) {
          std::cout << e.what() << "\n";
          any = true;
        }
      }
    }
  }
  // What recovery left alone when the folder opened: a rewrite held back,
  // a journal or temporary file that is not provably ours.
  if (args.size() == 1) {
    for (const auto& line : paradox::replacementLeftovers(db.Fs(), db.Path())) {
      std::cout << line << "\n";
      any = true;
    }
  }
  return any ? kExitFailed : kExitOk;
}

// Settles a rewrite that recovery held back because another program changed
// the table's files since it was committed.
int recover(const std::vector<std::string>& args) {
  if (args.size() != 3 || (args[2] != "--finish" && args[2] != "--keep"))
    return usageError("usage: recover DIR TABLE --finish|--keep");
  if (!folderExists(args[0])) return usageError("folder not found: " + args[0]);
  db::Database db;
  openDatabase(db, args[0]);
  // The table's name as stored; a table another program deleted has none.
  const auto t = paradox::locateTable(db.Fs(), db.Path(), args[1]);
  const std::string base = t ? t->base : paradox::stripDbExtension(args[1]);
  std::cout << paradox::settleHeldReplacement(db.Fs(), db.Path(), base,
                                              args[2] == "--finish"
                                                  ? paradox::HeldReplacementChoice::Finish
                                                  : paradox::HeldReplacementChoice::Keep)
            << "\n";
  return kExitOk;
}

CommandRegistrar reindexCmd({"reindex", "reindex DIR TABLE",
                             "rebuilds the table's primary and secondary indexes", reindex});
CommandRegistrar verifyCmd({"verify", "verify DIR [TABLE...]",
                            "checks tables and their indexes; prints each problem", verify});
CommandRegistrar recoverCmd({"recover", "recover DIR TABLE --finish|--keep",
                             "settles an interrupted rewrite that another program's later "
                             "changes held back: --finish carries it out anyway, --keep keeps "
                             "the files as they are and moves its leftovers into "
                             "DIR/TABLE.set-aside-<n>",
                             recover});

}  // namespace
}  // namespace kalvon::cli
