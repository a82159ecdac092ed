// The connection sequence every operation starts with: check the folder typed
// in the folder box, record it in DatabaseDir and open Db1 on it.
#include "db/Connection.h"

#include <exception>
#include <utility>

#include "paradox/FileSystem.h"

namespace kalvon::db {
namespace {

bool IsFolderSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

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
  const std::string text = host_.folderText();
  if (!FolderExists(text, Db1.Fs())) {
    host_.showError(missingFolderText_, BoxOwner::MainWindow);
    return false;
  }
  // One trailing separator goes; a second one before it stays.
  DatabaseDir = text;
  if (!DatabaseDir.empty() && IsFolderSeparator(DatabaseDir.back())) DatabaseDir.pop_back();

  if (Db1.Connected()) Db1.Close();
  Db1.Params.clear();
  Db1.Params.push_back("PATH=" + text);  // as typed: a trailing separator stays here
  Db1.Params.push_back("DEFAULT DRIVER=PARADOX");
  Db1.Params.push_back("ENABLE BCD=FALSE");
  Db1.Params.push_back("LANGDRIVER=Pdox ANSI Hun. DC");
  Db1.Open();
  return true;
}

}  // namespace kalvon::db
