// The maintenance run over the rebuild list. Progress: the bar's maximum is
// 15 and it steps once before each of the fourteen rows, so it is full as the
// last row starts.
#include "maintenance/RebuildIndexes.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/Files.h"
#include "db/IndexPlan.h"
#include "db/OperationClaim.h"
#include "db/OperationFolder.h"
#include "host/ProgressForwarding.h"
#include "maintenance/DeleteFile.h"
#include "maintenance/RebuildList.h"

namespace kalvon::maintenance {
namespace {

constexpr int kProgressMax = 15;

// A file of the list in the database folder: the folder, one separator and
// the name as the list spells it. DatabaseDir has lost one trailing
// separator only, so a folder typed with two keeps one and the path then
// holds two; the system reads such a path as the same file.
std::string listedFile(const std::string& databaseDir, const std::string& name) {
  return databaseDir + db::kPathSeparator + name;
}

// The first of the row's index files present (any letter case), which the
// box names as the list does when the row is left as it is; nothing when
// none is left.
std::optional<std::string> firstIndexFilePresent(const std::vector<std::string>& paths,
                                                 db::FileSystem& fs) {
  for (const auto& path : paths) {
    if (!FindFileIgnoringCase(path, fs).empty()) return path;
  }
  return std::nullopt;
}

// One row of the list: its index files deleted and built again, or a box
// that says why not.
void rebuildRow(db::DatabaseSession& s, const RebuildRow& row) {
  OperationHost& host = s.Host();
  auto unknownError = [&](const std::exception& e) {
    host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + db::errorMessageOf(e),
                   BoxOwner::MainWindow);
  };
  std::vector<std::string> paths;
  paths.reserve(row.indexFiles.size());
  for (const auto& file : row.indexFiles) paths.push_back(listedFile(s.DatabaseDir, file));
  db::IndexPlan plan(s.Db1, row.tableFile);
  // Another program that has the table open uses its index files too,
  // though it may lock only the .DB (and another maintenance run locks the
  // .DB while it builds an index). Deleting them would leave the table
  // without indexes, since the engine then refuses to build new ones: the
  // row stops at its first index file present, as if that file could not
  // be deleted. With none left to delete, the row is refused all the same:
  // the table opens exclusively, and a lock alone does not tell on every
  // system (on Windows another program may hold the file open without a
  // lock).
  if (plan.TableInUse()) {
    if (const auto inUse = firstIndexFilePresent(paths, s.Db1.Fs()))
      host.showError(UndeletableFileMessage(*inUse), BoxOwner::Application);
    else
      unknownError(db::EDBEngineError("Table " + plan.TablePath() + " is in use by another program",
                                      db::ErrorKind::InUse));
    return;
  }
  // The table stays locked from the deletion of its index files to the
  // end of their rebuild, so that another run cannot delete the files this
  // one has just built (the engine's own locks share this one).
  try {
    plan.Lock();
  } catch (const std::exception& e) {
    // Taken meanwhile by another program (or another run, which may be
    // rebuilding these very files): the row is left as it is.
    const auto inUse = db::errorKindOf(e) == db::ErrorKind::InUse
                           ? firstIndexFilePresent(paths, s.Db1.Fs())
                           : std::nullopt;
    if (inUse)
      host.showError(UndeletableFileMessage(*inUse), BoxOwner::Application);
    else
      unknownError(e);
    return;
  }
  // A table with an index the engine cannot build in its sort order, or
  // with a rewrite held back, or with a file this program may not write,
  // keeps the index files it has: the plan refuses it before any is
  // deleted.
  try {
    plan.Make(row.primary, row.secondaries);
  } catch (const std::exception& e) {
    unknownError(e);
    return;
  }
  if (!DeleteFilesIfExist(paths, host, s.Db1.Fs())) return;

  try {
    plan.Build();
  } catch (const std::exception& e) {
    unknownError(e);
  }
}

}  // namespace

void RebuildIndexes(db::DatabaseSession& s) {
  // The folder is listed once for the whole run, the recovery on opening
  // it included; every row asks that listing.
  std::unique_ptr<db::OperationFolder> listing;
  if (!s.ConnectDatabase(listing)) return;
  // One folder-wide run at a time: beside another, refused before any row.
  db::OperationClaim claim(s.Db1.Fs(), s.DatabaseDir, "the maintenance");
  OperationHost& host = s.Host();
  ForwardWorkProgress forward(s.Db1.OnProgress, host);

  s.Tbl.SetActive(false);
  s.Tbl.SetExclusive(true);
  host.setProgressMax(kProgressMax);

  for (const RebuildRow& row : rebuildList()) {
    host.stepProgress();
    s.Tbl.SetTableName(row.tableFile);
    host.setStatus("Index készítés: " + s.Tbl.TableName(), true);
    // Whatever one table's files do (a link that loops, a file that goes
    // meanwhile), it stops that row alone, with its box.
    try {
      rebuildRow(s, row);
    } catch (const std::exception& e) {
      host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + db::errorMessageOf(e),
                     BoxOwner::MainWindow);
    }
  }

  claim.release();
  host.showInfo("Indexek újraépítése kész.");
  s.Db1.Close();
  host.setStatus("", true);
  host.setProgressPosition(0);
}

}  // namespace kalvon::maintenance
