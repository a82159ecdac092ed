// The connection sequence every operation starts with: check the folder typed
// in the folder box, record it in DatabaseDir and open Db1 on it.
#include "db/DatabaseSession.h"

#include <exception>
#include <utility>

#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/table/EngineLockFiles.h"

namespace kalvon::db {
namespace {

// The name must exist and be a folder; a file of that name does not count,
// nor does one the system cannot look at.
bool FolderExists(const std::string& path, paradox::FileSystem& fs) {
  if (path.empty()) return false;
  try {
    return fs.isDirectory(path);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

DatabaseSession::DatabaseSession(OperationHost& host, std::string missingFolderText)
    : host_(host), missingFolderText_(std::move(missingFolderText)) {}

bool DatabaseSession::ConnectDatabase() {
  return connect(host_.folderText());
}

bool DatabaseSession::ConnectDatabase(std::unique_ptr<OperationFolder>& listing) {
  const std::string text = host_.folderText();
  listing.reset();
  listing = std::make_unique<OperationFolder>(Db1, text);
  return connect(text);
}

bool DatabaseSession::connect(const std::string& text) {
  if (!FolderExists(text, Db1.Fs())) {
    host_.showError(missingFolderText_, BoxOwner::MainWindow);
    return false;
  }
  // Index files deleted or tables rewritten under the shop's program would
  // be lost to it: while its engine holds its lock files, nothing starts.
  if (const auto held = HeldEngineLockFile(Db1.Fs(), text)) {
    host_.showError(ShopProgramRunsText(*held), BoxOwner::MainWindow);
    return false;
  }
  // One trailing separator goes; a second one before it stays. Db1.Path()
  // gives the same folder back from the text, as typed in PATH=.
  DatabaseDir = paradox::withoutTrailingSeparator(text);

  if (Db1.Connected()) Db1.Close();
  Db1.Params = ConnectionParams(text);
  Db1.Open();
  return true;
}

std::optional<std::string> HeldEngineLockFile(paradox::FileSystem& fs, const std::string& folder) {
  const auto name = paradox::heldFolderControlFile(fs, folder);
  // Named as the index files' paths are: the folder less one trailing
  // separator, this system's separator, the name.
  if (!name) return std::nullopt;
  return paradox::pathInFolder(paradox::withoutTrailingSeparator(folder), *name);
}

std::string ShopProgramRunsText(const std::string& lockFilePath) {
  return "A Kalvon program egy másik számítógépen még használja az adatbázist:\r\n" + lockFilePath +
         "\r\nZárja be a Kalvon programot minden számítógépen, majd próbálja újra.";
}

}  // namespace kalvon::db
