// The maintenance run over the rebuild list. Progress: the bar's maximum is
// 15 and it steps once before each of the fourteen rows, so it is full as the
// last row starts.
#include "maintenance/RebuildIndexes.h"

#include <exception>
#include <string>
#include <vector>

#include "maintenance/DeleteFile.h"
#include "maintenance/ProgressForwarding.h"
#include "maintenance/RebuildList.h"

namespace kalvon::maintenance {
namespace {

constexpr int kProgressMax = 15;

}  // namespace

void RebuildIndexes(db::DatabaseSession& s) {
  if (!s.ConnectDatabase()) return;
  OperationHost& host = s.Host();
  ForwardWorkProgress forward(s.Db1, host);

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
    if (!DeleteFilesIfExist(paths, host, s.Db1.Fs())) continue;

    try {
      s.Tbl.IndexDefs.Clear();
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
