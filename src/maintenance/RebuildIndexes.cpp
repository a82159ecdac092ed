// The maintenance run over the rebuild list. Progress: the bar's maximum is
// 15 and it steps once before each of the fourteen rows, so it is full as the
// last row starts.
#include "maintenance/RebuildIndexes.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/DeleteFile.h"
#include "maintenance/RebuildList.h"
#include "operation/ProgressForwarding.h"
#include "paradox/Folder.h"
#include "paradox/TableOps.h"

namespace kalvon::maintenance {
namespace {

constexpr int kProgressMax = 15;

// Another program that has the table open uses its index files too, though
// it may lock only the .DB (and another maintenance run locks the .DB while
// it builds an index). Deleting them would leave the table without indexes,
// since the engine then refuses to build new ones: the row stops at its
// first index file present, as if that file could not be deleted. Nothing
// when the table is free, missing, or has no index file left to delete.
std::optional<std::string> indexFileOfTableInUse(const std::string& dir, const RebuildRow& row,
                                                 const std::vector<std::string>& paths,
                                                 paradox::FileSystem& fs) {
  const auto table = FindFileIgnoringCase(dir + "/" + row.tableFile, fs);
  if (table.empty()) return std::nullopt;
  try {
    if (!fs.isInUse(table.front())) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the engine reports what is wrong with the table
  }
  for (const auto& path : paths) {
    const auto found = FindFileIgnoringCase(path, fs);
    if (!found.empty()) return found.front();
  }
  return std::nullopt;
}

}  // namespace

void RebuildIndexes(db::DatabaseSession& s) {
  if (!s.ConnectDatabase()) return;
  OperationHost& host = s.Host();
  ForwardWorkProgress forward(s.Db1.OnProgress, host);

  s.Tbl.SetActive(false);
  s.Tbl.SetExclusive(true);
  host.setProgressMax(kProgressMax);

  for (const RebuildRow& row : rebuildList()) {
    host.stepProgress();
    s.Tbl.SetTableName(row.tableFile);
    host.setStatus("Index készítés: " + s.Tbl.TableName(), true);

    std::vector<std::string> paths;
    paths.reserve(row.indexFiles.size());
    for (const auto& file : row.indexFiles) paths.push_back(s.DatabaseDir + "/" + file);
    if (const auto inUse = indexFileOfTableInUse(s.DatabaseDir, row, paths, s.Db1.Fs())) {
      host.showError(UndeletableFileMessage(*inUse), BoxOwner::Application);
      continue;
    }
    // The table stays locked from the deletion of its index files to the
    // end of their rebuild, so that another run cannot delete the files this
    // one has just built (the engine's own locks share this one).
    std::unique_ptr<paradox::FileLock> rowLock;
    if (const auto table = FindFileIgnoringCase(s.DatabaseDir + "/" + row.tableFile, s.Db1.Fs());
        !table.empty()) {
      try {
        rowLock = s.Db1.Fs().lock(table.front(), paradox::LockMode::Exclusive);
      } catch (const std::exception& e) {
        // Taken meanwhile by another program (or another run, which may be
        // rebuilding these very files): the row is left as it is.
        if (const auto inUse = indexFileOfTableInUse(s.DatabaseDir, row, paths, s.Db1.Fs()))
          host.showError(UndeletableFileMessage(*inUse), BoxOwner::Application);
        else
          host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + e.what(),
                         BoxOwner::MainWindow);
        continue;
      }
    }
    // A table whose sort order the engine cannot build indexes in keeps
    // the index files it has.
    try {
      if (const auto t = paradox::locateTable(s.Db1.Fs(), s.DatabaseDir, row.tableFile))
        paradox::requireKnownSortOrder(s.Db1.Fs(), *t);
    } catch (const std::exception& e) {
      host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + e.what(),
                     BoxOwner::MainWindow);
      continue;
    }
    if (!DeleteFilesIfExist(paths, host, s.Db1.Fs())) continue;

    try {
      s.Tbl.AddIndex("", row.primaryFields, db::ixPrimary);
      for (const auto& index : row.secondaries) {
        s.Tbl.AddIndex(index.name, index.field, db::ixCaseInsensitive);
      }
    } catch (const std::exception& e) {
      host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + e.what(),
                     BoxOwner::MainWindow);
    }
  }

  host.showInfo("Indexek újraépítése kész.");
  s.Db1.Close();
  host.setStatus("", true);
  host.setProgressPosition(0);
}

}  // namespace kalvon::maintenance
