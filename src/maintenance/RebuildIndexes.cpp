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

#include "db/OperationClaim.h"
#include "host/ProgressForwarding.h"
#include "maintenance/DeleteFile.h"
#include "maintenance/RebuildList.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/TableSortOrder.h"

namespace kalvon::maintenance {
namespace {

constexpr int kProgressMax = 15;

// A file of the list in the database folder: the folder, one separator and
// the name as the list spells it. DatabaseDir has lost one trailing
// separator only, so a folder typed with two keeps one and the path then
// holds two; the system reads such a path as the same file.
std::string listedFile(const std::string& databaseDir, const std::string& name) {
  return databaseDir + paradox::kPathSeparator + name;
}

// The first of the row's index files present (any letter case), which the
// box names as the list does when the row is left as it is; nothing when
// none is left.
std::optional<std::string> firstIndexFilePresent(const std::vector<std::string>& paths,
                                                 paradox::FileSystem& fs) {
  for (const auto& path : paths) {
    if (!FindFileIgnoringCase(path, fs).empty()) return path;
  }
  return std::nullopt;
}

// Another program that has the table open uses its index files too, though
// it may lock only the .DB (and another maintenance run locks the .DB while
// it builds an index). Deleting them would leave the table without indexes,
// since the engine then refuses to build new ones: the row stops at its
// first index file present, as if that file could not be deleted. Nothing
// when the table is free, missing (`table`: its files found, as
// FindFileIgnoringCase gives them), or has no index file left to delete.
std::optional<std::string> indexFileOfTableInUse(const std::vector<std::string>& table,
                                                 const std::vector<std::string>& paths,
                                                 paradox::FileSystem& fs) {
  if (table.empty()) return std::nullopt;
  try {
    if (!fs.isInUse(table.front())) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the engine reports what is wrong with the table
  }
  return firstIndexFilePresent(paths, fs);
}

// Why some index of the row cannot be built under the table's sort order:
// it orders by Alpha values the engine cannot weigh (an order it has no
// tables for, text in a code page it only reads). Empty when every index of
// the row can be built, whatever the order: the row deletes all its index
// files before it builds any, so a row with one such index keeps them all.
std::string whyRowCannotBeBuilt(paradox::FileSystem& fs, const paradox::TableLocation& t,
                                const RebuildRow& row) {
  const paradox::TableHeader h = paradox::TableReader(fs, t.dbPath()).header();
  // The fields of the row's key, which also order each secondary index's ties.
  std::vector<std::size_t> key;
  for (std::size_t from = 0; from <= row.primaryFields.size();) {
    const std::size_t end = std::min(row.primaryFields.find(';', from), row.primaryFields.size());
    const int i = h.fieldIndex(row.primaryFields.substr(from, end - from));
    if (i >= 0) key.push_back(static_cast<std::size_t>(i));
    from = end + 1;
  }
  std::string why = paradox::whyIndexCannotBeOrdered(h, key);
  if (!why.empty()) return t.base + ".PX: " + why;
  for (const auto& index : row.secondaries) {
    std::vector<std::size_t> order;
    const int i = h.fieldIndex(index.field);
    if (i >= 0) order.push_back(static_cast<std::size_t>(i));
    order.insert(order.end(), key.begin(), key.end());
    why = paradox::whyIndexCannotBeOrdered(h, order);
    if (!why.empty()) return index.name + ": " + why;
  }
  return {};
}

// One row of the list: its index files deleted and built again, or a box
// that says why not.
void rebuildRow(db::DatabaseSession& s, const RebuildRow& row) {
  OperationHost& host = s.Host();
  std::vector<std::string> paths;
  paths.reserve(row.indexFiles.size());
  for (const auto& file : row.indexFiles) paths.push_back(listedFile(s.DatabaseDir, file));
  const auto table = FindFileIgnoringCase(listedFile(s.DatabaseDir, row.tableFile), s.Db1.Fs());
  if (const auto inUse = indexFileOfTableInUse(table, paths, s.Db1.Fs())) {
    host.showError(UndeletableFileMessage(*inUse), BoxOwner::Application);
    return;
  }
  // The table stays locked from the deletion of its index files to the
  // end of their rebuild, so that another run cannot delete the files this
  // one has just built (the engine's own locks share this one).
  std::unique_ptr<paradox::FileLock> rowLock;
  if (!table.empty()) {
    try {
      rowLock = s.Db1.Fs().lock(table.front(), paradox::LockMode::Exclusive);
    } catch (const std::exception& e) {
      // Taken meanwhile by another program (or another run, which may be
      // rebuilding these very files): the row is left as it is.
      const auto inUse = paradox::errorKindOf(e) == paradox::ErrorKind::InUse
                             ? firstIndexFilePresent(paths, s.Db1.Fs())
                             : std::nullopt;
      if (inUse)
        host.showError(UndeletableFileMessage(*inUse), BoxOwner::Application);
      else
        host.showError(
            "Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + paradox::errorMessageOf(e),
            BoxOwner::MainWindow);
      return;
    }
  }
  // A table with an index the engine cannot build in its sort order, or
  // with a rewrite held back, or with a file this program may not write,
  // keeps the index files it has.
  try {
    if (const auto t = paradox::locateTable(s.Db1.Fs(), s.DatabaseDir, row.tableFile)) {
      paradox::refuseHeldReplacement(s.Db1.Fs(), t->dir, t->base);
      paradox::requireWritableTable(s.Db1.Fs(), t->dir, t->base);
      if (const std::string why = whyRowCannotBeBuilt(s.Db1.Fs(), *t, row); !why.empty())
        throw paradox::EDBEngineError(t->dbName + ": " + why, paradox::ErrorKind::Unsupported);
    }
  } catch (const std::exception& e) {
    host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + paradox::errorMessageOf(e),
                   BoxOwner::MainWindow);
    return;
  }
  if (!DeleteFilesIfExist(paths, host, s.Db1.Fs())) return;

  try {
    std::vector<std::pair<std::string, std::string>> secondaries;
    for (const auto& index : row.secondaries) secondaries.emplace_back(index.name, index.field);
    s.Tbl.AddIndexes(row.primaryFields, secondaries);
  } catch (const std::exception& e) {
    host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + paradox::errorMessageOf(e),
                   BoxOwner::MainWindow);
  }
}

}  // namespace

void RebuildIndexes(db::DatabaseSession& s) {
  if (!s.ConnectDatabase()) return;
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
      host.showError("Ismeretlen hiba: " + s.Tbl.TableName() + "\r\n" + paradox::errorMessageOf(e),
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
