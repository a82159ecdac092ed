// What the main window owns for the whole run: the connection Db1, the table
// object Tbl, the query object Qry and DatabaseDir, with the connection
// sequence every operation starts with. Both front ends (window and command
// line) hold one of these and hand it to the operations.
#pragma once

#include <string>

#include "app/OperationHost.h"
#include "db/Database.h"

namespace kalvon::db {

class DatabaseSession {
 public:
  explicit DatabaseSession(OperationHost& host);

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
};

}  // namespace kalvon::db
