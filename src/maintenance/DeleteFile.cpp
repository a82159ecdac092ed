// Deleting index files: finding them in any letter case, checking the whole
// group before touching any of it, and reporting the file that stands in the
// way.
#include "maintenance/DeleteFile.h"

#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "db/Files.h"

namespace kalvon::maintenance {
namespace {

// Another process holds a lock on the file. A check that cannot be made says
// no; the deletion itself then reports what goes wrong.
bool heldByAnotherProcess(const std::string& path, db::FileSystem& fs) {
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

namespace {

// A path split into the folder to list, the name to look for in it and the
// prefix that makes an entry's full path.
struct FolderAndName {
  std::string dir, name, prefix;
};

FolderAndName splitPath(const std::string& path) {
  std::size_t slash = std::string::npos;  // the last separator
  for (std::size_t i = 0; i < path.size(); ++i)
    if (db::isPathSeparator(path[i])) slash = i;
  // A root (/, or C:\ on Windows) keeps its separator: without it, it
  // would name another folder.
  const bool root = slash != std::string::npos && (slash == 0 || path[slash - 1] == ':');
  FolderAndName out;
  out.dir = slash == std::string::npos ? "."
            : root                     ? path.substr(0, slash + 1)
                                       : path.substr(0, slash);
  out.name = slash == std::string::npos ? path : path.substr(slash + 1);
  out.prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return out;
}

// Whether a link leads to a folder. One whose target cannot be looked at
// (a link that loops, one into a folder that cannot be searched) leads to
// no folder: it is an entry like a link to nothing, deleted as one.
bool linksToFolder(const std::string& path, db::FileSystem& fs) {
  try {
    return fs.isDirectory(path);
  } catch (const std::exception&) {
    return false;
  }
}

// The files of `where` in its folder's listing, as FindFileIgnoringCase
// gives them.
std::vector<std::string> filesIn(const std::vector<db::DirEntry>& listing,
                                 const FolderAndName& where, db::FileSystem& fs) {
  std::vector<std::string> found;
  for (const auto& e : db::findEntries(listing, where.name)) {
    const std::string full = where.prefix + e.name;
    if (e.isSymlink && linksToFolder(full, fs)) continue;  // a link to a folder is no file
    found.push_back(full);
  }
  return found;
}

}  // namespace

std::vector<std::string> FindFileIgnoringCase(const std::string& path, db::FileSystem& fs) {
  const FolderAndName where = splitPath(path);
  std::vector<db::DirEntry> listing;
  try {
    listing = fs.list(where.dir);
  } catch (const std::exception&) {
    return {};  // no folder, no file
  }
  return filesIn(listing, where, fs);
}

bool DeleteFilesIfExist(const std::vector<std::string>& paths, OperationHost& host,
                        db::FileSystem& fs) {
  // Each folder is listed once for the whole group (nothing is deleted
  // before every file is found); a folder that cannot be listed holds none.
  std::map<std::string, std::optional<std::vector<db::DirEntry>>> listings;
  // Each entry found, with the path it was asked for: the box names a file
  // as the caller does, whatever its spelling on disk.
  std::vector<std::pair<std::string, const std::string*>> present;
  for (const auto& path : paths) {
    const FolderAndName where = splitPath(path);
    auto listing = listings.find(where.dir);
    if (listing == listings.end()) {
      std::optional<std::vector<db::DirEntry>> entries;
      try {
        entries = fs.list(where.dir);
      } catch (const std::exception&) {
      }
      listing = listings.emplace(where.dir, std::move(entries)).first;
    }
    if (!listing->second) continue;
    for (auto& actual : filesIn(*listing->second, where, fs))
      present.emplace_back(std::move(actual), &path);
  }
  for (const auto& [actual, asked] : present) {
    if (heldByAnotherProcess(actual, fs) || !fs.deletionRefusal(actual).empty()) {
      return report(*asked, host);
    }
  }
  for (const auto& [actual, asked] : present) {
    try {
      fs.remove(actual);
    } catch (const std::exception& e) {
      // Gone since the listing (another program deleted it): as deleted.
      if (db::errorKindOf(e) == db::ErrorKind::Missing) continue;
      return report(*asked, host);
    }
  }
  return true;
}

bool DeleteFileIfExists(const std::string& path, OperationHost& host, db::FileSystem& fs) {
  return DeleteFilesIfExist({path}, host, fs);
}

}  // namespace kalvon::maintenance
