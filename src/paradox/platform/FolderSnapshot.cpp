// A folder's listing kept for one operation (see FolderSnapshot.h).
#include "paradox/platform/FolderSnapshot.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "paradox/platform/Ascii.h"
#include "paradox/platform/Paths.h"

namespace paradox {

namespace {

bool byName(const DirEntry& a, const DirEntry& b) {
  return a.name < b.name;
}

// `path` without its trailing separators (a root keeps its own).
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && isPathSeparator(path.back())) path.remove_suffix(1);
  return path;
}

// Runs `change` on the disk. When it throws, what it did is not known, so
// the snapshot is dropped (`listed` false under `mutex`): the next question
// lists the folder again.
template <class Change>
auto forgettingOnFailure(std::mutex& mutex, bool& listed, Change&& change) {
  try {
    return change();
  } catch (...) {
    std::lock_guard<std::mutex> hold(mutex);
    listed = false;
    throw;
  }
}

}  // namespace

FolderSnapshot::FolderSnapshot(FileSystem& target, std::string dir,
                               std::function<bool(const std::string& name)> seeOnDisk)
    : ForwardingFileSystem(target), dir_(std::move(dir)), seeOnDisk_(std::move(seeOnDisk)) {}

bool FolderSnapshot::isTheFolder(const std::string& path) const {
  return trimmed(path) == trimmed(dir_);
}

std::optional<std::string> FolderSnapshot::nameInFolder(const std::string& path) const {
  const std::string_view folder = trimmed(dir_);
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0)
    return std::nullopt;
  std::size_t at = folder.size();
  // The folder as given ends in a separator (a root), or one or more follow it.
  const bool rootLike = !folder.empty() && isPathSeparator(folder.back());
  if (!rootLike) {
    if (!isPathSeparator(path[at])) return std::nullopt;
    while (at < path.size() && isPathSeparator(path[at])) ++at;
  }
  std::string name = path.substr(at);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (char c : name)
    if (isPathSeparator(c)) return std::nullopt;
#ifdef _WIN32
  // A name Windows would read as another one (a stream, a trailing dot or
  // space) is left to the disk.
  if (name.find(':') != std::string::npos || name.back() == '.' || name.back() == ' ')
    return std::nullopt;
#endif
  return name;
}

void FolderSnapshot::ensureListed() {
  if (listed_) return;
  std::vector<DirEntry> entries = ForwardingFileSystem::list(dir_);
  std::sort(entries.begin(), entries.end(), byName);
  entries_ = std::move(entries);
  listed_ = true;
}

bool FolderSnapshot::listedIfItCanBe() {
  try {
    ensureListed();
    return true;
  } catch (const std::exception&) {
    return false;  // the disk answers, and reports what is wrong
  }
}

const DirEntry* FolderSnapshot::entry(const std::string& name) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), DirEntry{name}, byName);
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

bool FolderSnapshot::otherSpellingOnly(const std::string& name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const DirEntry& e) { return equalsIgnoreCase(e.name, name); });
}

void FolderSnapshot::put(DirEntry e) {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), e, byName);
  if (it != entries_.end() && it->name == e.name)
    *it = std::move(e);
  else
    entries_.insert(it, std::move(e));
}

void FolderSnapshot::erase(const std::string& name) {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), DirEntry{name}, byName);
  if (it != entries_.end() && it->name == name) entries_.erase(it);
}

void FolderSnapshot::lookAgain(const std::string& path) {
  const auto name = nameInFolder(path);
  if (!name) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listed_) return;  // the next question lists the folder anyway
  bool there = true;
  try {
    there = ForwardingFileSystem::exists(path);
  } catch (const std::exception&) {
    listed_ = false;  // cannot tell: the next question lists the folder
    return;
  }
  const DirEntry* e = entry(*name);
  if (there) {
    if (!e || e->isDirectory) listed_ = false;  // new since: its kind comes with the next listing
  } else if (e && !e->isDirectory) {
    erase(*name);  // (a folder is no file exists() would see)
  }
}

std::vector<DirEntry> FolderSnapshot::list(const std::string& dir) {
  if (!isTheFolder(dir)) return ForwardingFileSystem::list(dir);
  std::lock_guard<std::mutex> hold(mutex_);
  ensureListed();
  return entries_;
}

bool FolderSnapshot::exists(const std::string& path) {
  const auto name = nameInFolder(path);
  if (!name || !answered(*name)) return ForwardingFileSystem::exists(path);
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listedIfItCanBe()) return ForwardingFileSystem::exists(path);
  if (const DirEntry* e = entry(*name)) return !e->isDirectory;
  if (otherSpellingOnly(*name)) return ForwardingFileSystem::exists(path);
  return false;
}

bool FolderSnapshot::isDirectory(const std::string& path) {
  if (isTheFolder(path)) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (listed_) return true;  // listed as a folder
  }
  const auto name = nameInFolder(path);
  if (!name || !answered(*name)) return ForwardingFileSystem::isDirectory(path);
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listedIfItCanBe()) return ForwardingFileSystem::isDirectory(path);
  if (const DirEntry* e = entry(*name)) {
    if (e->isSymlink) return ForwardingFileSystem::isDirectory(path);  // where it leads
    return e->isDirectory;
  }
  if (otherSpellingOnly(*name)) return ForwardingFileSystem::isDirectory(path);
  return false;
}

std::unique_ptr<WritableFile> FolderSnapshot::create(const std::string& path) {
  const auto name = nameInFolder(path);
  if (!name) return ForwardingFileSystem::create(path);
  auto file =
      forgettingOnFailure(mutex_, listed_, [&] { return ForwardingFileSystem::create(path); });
  std::lock_guard<std::mutex> hold(mutex_);
  if (listed_) put(DirEntry{*name});
  return file;
}

void FolderSnapshot::rename(const std::string& from, const std::string& to) {
  const auto fromName = nameInFolder(from);
  const auto toName = nameInFolder(to);
  if (!fromName && !toName) return ForwardingFileSystem::rename(from, to);
  forgettingOnFailure(mutex_, listed_, [&] { ForwardingFileSystem::rename(from, to); });
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listed_) return;
  DirEntry moved;
  bool known = false;
  if (fromName) {
    if (const DirEntry* e = entry(*fromName)) {
      moved = *e;
      known = true;
    }
    erase(*fromName);
  }
  if (toName) {
    if (!known) {
      // What came from elsewhere is not in the listing: the next question
      // lists the folder again.
      listed_ = false;
      return;
    }
    moved.name = *toName;
    put(std::move(moved));
  }
}

void FolderSnapshot::remove(const std::string& path) {
  const auto name = nameInFolder(path);
  if (!name) return ForwardingFileSystem::remove(path);
  forgettingOnFailure(mutex_, listed_, [&] { ForwardingFileSystem::remove(path); });
  std::lock_guard<std::mutex> hold(mutex_);
  if (listed_) erase(*name);
}

void FolderSnapshot::createFolder(const std::string& path) {
  const auto name = nameInFolder(path);
  if (!name) return ForwardingFileSystem::createFolder(path);
  forgettingOnFailure(mutex_, listed_, [&] { ForwardingFileSystem::createFolder(path); });
  std::lock_guard<std::mutex> hold(mutex_);
  if (listed_) put(DirEntry{*name, true, false});
}

}  // namespace paradox
