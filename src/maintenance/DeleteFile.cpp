// Deleting index files: finding them in any letter case, checking the whole
// group before touching any of it, and reporting the file that stands in the
// way.
#include "maintenance/DeleteFile.h"

#include <exception>
#include <string_view>

#include "paradox/Ascii.h"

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

// The characters that end a folder in a path on this system.
#ifdef _WIN32
constexpr char kSeparators[] = "\\/";
constexpr char kSeparator = '\\';
#else
constexpr char kSeparators[] = "/";
constexpr char kSeparator = '/';
#endif

bool report(const std::string& path, OperationHost& host) {
  host.showError(UndeletableFileMessage(path), BoxOwner::Application);
  return false;
}

}  // namespace

std::string UndeletableFileMessage(const std::string& path) {
  return "A következő file nem törölhető, valószínüleg használatban van:\r\n" + path;
}

std::string PathInFolder(const std::string& dir, const std::string& name) {
  if (!dir.empty() && std::string_view(kSeparators).find(dir.back()) != std::string_view::npos)
    return dir + name;
  return dir + kSeparator + name;
}

std::vector<std::string> FindFileIgnoringCase(const std::string& path, paradox::FileSystem& fs) {
  const auto slash = path.find_last_of(kSeparators);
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
    entries = fs.list(dir);
  } catch (const std::exception&) {
    return {};  // no folder, no file
  }
  std::vector<std::string> found;
  for (const auto& e : entries) {
    if (e.isDirectory || !paradox::equalsIgnoreCase(e.name, name)) continue;
    const std::string full = prefix + e.name;
    if (e.isSymlink && fs.isDirectory(full)) continue;  // a link to a folder is no file
    if (e.name == name) {
      found.insert(found.begin(), full);
    } else {
      found.push_back(full);
    }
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
