// What the main window owns for the whole run: the connection Db1, the table
// object Tbl, the query object Qry and DatabaseDir, with the connection
// sequence every operation starts with. Every front end (the two windows and
// the command line) holds one of these and hands it to the operations; the
// box text for a missing folder is the front end's, handed in here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/Database.h"
#include "db/OperationFolder.h"
#include "host/OperationHost.h"

namespace kalvon::db {

class DatabaseSession {
 public:
  // missingFolderText: the error box shown when the typed folder is missing.
  DatabaseSession(OperationHost& host, std::string missingFolderText);

  // Checks the folder typed in the folder box, records it in DatabaseDir and
  // opens Db1 on it. False (after the error box) when the folder is missing,
  // or when the shop's program works in it (HeldEngineLockFile): then
  // nothing else changes, DatabaseDir and an open Db1 included.
  bool ConnectDatabase();
  // ConnectDatabase(), with the typed folder seen by Db1 through one
  // listing from the first look at it (OperationFolder) for as long as
  // `listing` holds it.
  bool ConnectDatabase(std::unique_ptr<OperationFolder>& listing);

  OperationHost& Host() { return host_; }

  Database Db1;
  Table Tbl{Db1};
  Query Qry{Db1};
  std::string DatabaseDir;

 private:
  bool connect(const std::string& text);
  OperationHost& host_;
  std::string missingFolderText_;
};

// The first of the shop's engine's folder-wide lock files (PDOXUSRS.NET,
// PDOXUSRS.LCK, PARADOX.LCK) in `folder` that another program holds: the
// shop's program runs on some computer, and nothing in the folder may
// change. std::nullopt when none is held (stale ones stop nothing).
std::optional<std::string> HeldEngineLockFile(paradox::FileSystem& fs, const std::string& folder);

// The error box shown then, naming the held file's full path.
std::string ShopProgramRunsText(const std::string& lockFilePath);

}  // namespace kalvon::db
