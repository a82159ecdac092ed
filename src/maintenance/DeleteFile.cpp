// Deleting index files: finding them in any letter case, checking the whole
// group before touching any of it, and reporting the file that stands in the
// way.
#include "maintenance/DeleteFile.h"

#include <exception>

#include "paradox/platform/Paths.h"
#include "paradox/table/Folder.h"

namespace kalvon::maintenance {
namespace {

// Another process holds a lock on the file. A check that cannot be made says
// no; the deletion itself then reports what goes wrong.
bool heldByAnotherProcess(const std::string& path, paradox::FileSystem& fs) {
  try {
    return fs.isInUse(path);
  } catch (const std::exception&) {
    return false;
  }
}

bool report(const std::string& path, OperationHost& host) {
  host.showError(UndeletableFileMessage(path), BoxOwner::Application);
  return false;
}

}  // namespace

std::string UndeletableFileMessage(const std::string& path) {
  return "A következő file nem törölhető, valószínüleg használatban van:\r\n" + path;
}

std::vector<std::string> FindFileIgnoringCase(const std::string& path, paradox::FileSystem& fs) {
  std::size_t slash = std::string::npos;  // the last separator
  for (std::size_t i = 0; i < path.size(); ++i)
    if (paradox::isPathSeparator(path[i])) slash = i;
  // A root (/, or C:\ on Windows) keeps its separator: without it, it
  // would name another folder.
  const bool root = slash != std::string::npos && (slash == 0 || path[slash - 1] == ':');
  const std::string dir = slash == std::string::npos ? "."
                          : root                     ? path.substr(0, slash + 1)
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);

  std::vector<paradox::DirEntry> entries;
  try {
    entries = paradox::findEntries(fs, dir, name);
  } catch (const std::exception&) {
    return {};  // no folder, no file
  }
  std::vector<std::string> found;
  for (const auto& e : entries) {
    const std::string full = prefix + e.name;
    if (e.isSymlink && fs.isDirectory(full)) continue;  // a link to a folder is no file
    found.push_back(full);
  }
  return found;
}

bool DeleteFilesIfExist(const std::vector<std::string>& paths, OperationHost& host,
                        paradox::FileSystem& fs) {
  std::vector<std::string> present;
  for (const auto& path : paths) {
    for (auto& actual : FindFileIgnoringCase(path, fs)) present.push_back(std::move(actual));
  }
  for (const auto& actual : present) {
    if (heldByAnotherProcess(actual, fs) || !fs.deletionRefusal(actual).empty()) {
      return report(actual, host);
    }
  }
  for (const auto& actual : present) {
    try {
      fs.remove(actual);
    } catch (const std::exception&) {
      return report(actual, host);
    }
  }
  return true;
}

bool DeleteFileIfExists(const std::string& path, OperationHost& host, paradox::FileSystem& fs) {
  return DeleteFilesIfExist({path}, host, fs);
}

}  // namespace kalvon::maintenance
