// repair DIR [TABLE]: saves every readable record of a table whose data file
// is damaged into a new, healthy table, after copying the damaged files into
// DIR/javitas-<local time>/ (see paradox/Repair.h). Without TABLE, every
// table whose records verify finds damaged is repaired. The folder is opened
// through db::Database first, so a replacement a crash left unfinished is
// finished or discarded before anything is read.
//
// The report goes to standard output, one line per finding and the totals;
// errors go to standard error. Exit status: 0 when every record was saved as
// it was, 1 when something could not be (the report's lines say what) or a
// repair failed, 2 for bad arguments or a missing folder or table.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "db/Database.h"
#include "maintenance/RebuildList.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/Repair.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"

namespace kalvon::cli {

namespace {

// The local time as YYYYMMDD-HHMMSS, the name of the backup folder.
std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

int repair(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.size() > 1 && a[0] == '-') return usageError("repair: unknown option " + a);
  if (args.empty() || args.size() > 2) return usageError("usage: repair DIR [TABLE]");
  const std::string& dir = args[0];
  if (!paradox::FileSystem::real().isDirectory(dir)) return usageError("folder not found: " + dir);
  db::Database db;
  if (!openDatabaseToChange(db, dir)) return kExitFailed;

  std::vector<std::string> names;
  if (args.size() == 2) {
    if (!db.TableExists(args[1])) return usageError("table not found: " + args[1] + " in " + dir);
    names.push_back(args[1]);
  } else {
    // The tables verify finds damaged in their records; damage to an index
    // alone is maintain's or reindex's to mend.
    std::vector<std::string> all;
    db.GetTableNames(all);
    for (const auto& name : all) {
      const auto t = paradox::locateTable(db.Fs(), db.Path(), name);
      if (!t) continue;
      for (const auto& p : paradox::tableProblems(db.Fs(), *t)) {
        if (!p.inData) continue;
        names.push_back(name);
        break;
      }
    }
    if (names.empty()) {
      std::cout << "No table in " << dir << " has damaged records\n";
      return kExitOk;
    }
  }

  const std::string stamp = localStamp();
  // The shop's own tables: their secondary indexes as the maintenance run
  // builds them, for an index whose .X header is lost.
  std::vector<paradox::KnownIndex> known;
  for (const auto& row : kalvon::maintenance::rebuildList())
    for (const auto& s : row.secondaries) known.push_back({row.tableFile, s.name, {s.field}, true});
  int status = kExitOk;
  for (const auto& name : names) {
    db::Table table(db);
    table.SetTableName(name);
    try {
      const paradox::RepairReport report =
          paradox::repairTable(db.Fs(), table.Location(), {stamp, {}, {}, known});
      for (const auto& line : report.lines()) std::cout << line << "\n";
      std::cout.flush();
      if (report.lostSomething()) status = kExitFailed;
    } catch (const paradox::EDatabaseError& e) {
      std::cout.flush();
      std::cerr << e.what() << "\n";
      status = kExitFailed;
    }
  }
  return status;
}

CommandRegistrar repairCmd({"repair", "repair DIR [TABLE]",
                            "saves the readable records of a damaged table into a new one, the "
                            "damaged files copied to DIR/javitas-<time>; without TABLE, every "
                            "table verify finds damaged",
                            repair});

}  // namespace
}  // namespace kalvon::cli
