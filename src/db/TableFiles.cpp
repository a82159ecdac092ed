// Removing a table's files and the markers beside the tables.
#include "db/TableFiles.h"

#include <algorithm>
#include <vector>

#include "paradox/platform/Ascii.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/replace/ReplacementNames.h"
#include "paradox/table/Folder.h"

namespace kalvon::db {
namespace {

void requireConnected(const Database& db) {
  if (!db.Connected()) throw EDBEngineError("The database is not open", ErrorKind::Other);
}

}  // namespace

void RemoveTableFiles(Database& db, const std::string& table) {
  requireConnected(db);
  paradox::FileSystem& fs = db.Fs();
  const std::string dir = db.Path();
  // A table with a file this program may not write is left whole.
  paradox::requireWritableTable(fs, dir, table);
  // A rewrite of the table this program committed but could not finish goes
  // with it: carried out later over the removed table, it would bring back
  // a part of it.
  paradox::discardReplacement(fs, dir, table);
  std::vector<std::string> doomed;
  for (const auto& name : paradox::familyFiles(fs, dir, table))
    doomed.push_back(paradox::pathInFolder(dir, name));
  // The .DB goes last: a table interrupted half way keeps its data file and
  // loses only files the engine can do without.
  std::stable_partition(doomed.begin(), doomed.end(), [&](const std::string& path) {
    return paradox::upperAscii(path.substr(path.size() - 3)) != ".DB";
  });
  for (const auto& path : doomed) fs.remove(path);
  if (!doomed.empty()) fs.syncDir(dir);
}

bool RewritePending(Database& db, const std::string& table) {
  requireConnected(db);
  for (const auto& e : db.Fs().list(db.Path()))
    if (paradox::isReplacementFileOf(e.name, table)) return true;
  return false;
}

bool MarkerPresent(Database& db, const std::string& path) {
  return db.Fs().exists(path);
}

bool MarkerHeldElsewhere(Database& db, const std::string& path) {
  return db.Fs().isInUse(path);
}

std::unique_ptr<FileLock> WriteMarker(Database& db, const std::string& path) {
  requireConnected(db);
  paradox::FileSystem& fs = db.Fs();
  auto out = fs.create(path);
  out->sync();
  out->close();
  auto lock = fs.lock(path, paradox::LockMode::Exclusive);
  fs.syncDir(db.Path());
  return lock;
}

void RemoveMarker(Database& db, const std::string& path) {
  requireConnected(db);
  paradox::FileSystem& fs = db.Fs();
  if (fs.exists(path)) fs.remove(path);
  fs.syncDir(db.Path());
}

}  // namespace kalvon::db
