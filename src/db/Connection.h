// What the main window owns for the whole run: the connection Db1, the table
// object Tbl, the query object Qry and DatabaseDir, with the connection
// sequence every operation starts with. Every front end (the two windows and
// the command line) holds one of these and hands it to the operations; the
// box text for a missing folder is the front end's, handed in here.
#pragma once

#include <string>

#include "db/Database.h"
#include "operation/OperationHost.h"

namespace kalvon::db {

class DatabaseSession {
 public:
  // missingFolderText: the error box shown when the typed folder is missing.
  DatabaseSession(OperationHost& host, std::string missingFolderText);

  // Checks the folder typed in the folder box, records it in DatabaseDir and
  // opens Db1 on it. False (after the error box) when the folder is missing.
  bool ConnectDatabase();

  OperationHost& Host() { return host_; }

  Database Db1;
  Table Tbl{Db1};
  Query Qry{Db1};
  std::string DatabaseDir;

 private:
  OperationHost& host_;
  std::string missingFolderText_;
};

}  // namespace kalvon::db
