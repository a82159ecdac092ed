// One listing of a folder that a whole operation asks instead of the disk.
//
// On a shared folder every request is a round trip: a listing, every path
// the system resolves, every look at a file. An operation that works through
// a folder's tables asks the same questions of it again and again (which
// files a table has, how a name is spelled, whether a temporary file or a
// journal is there). A FolderSnapshot lists the folder once, when first
// asked, and answers list(), exists() and isDirectory() of that folder and
// of the files directly in it from that listing. What the operation itself
// does to the folder through the snapshot (create, rename, remove,
// createFolder) keeps the listing current; a change whose outcome is not
// known (it threw) makes the next question list the folder again.
//
// What another program may do meanwhile is not in the listing. That is
// safe for every question the snapshot answers because nothing is ever
// deleted or overwritten on its word alone: a file that went meanwhile
// makes its own open, lock or removal report it (Missing), a file created
// meanwhile is not one the operation knew of, so it neither deletes nor
// replaces it (create() refuses an existing path), and whether another
// program holds a file is asked of the disk each time (lock(), isInUse(),
// isHeldOpen() and every read or write pass straight through). Names whose
// appearance must be seen as it happens, such as another process's
// journal, are named by `seeOnDisk`: exists() and isDirectory() of them go
// to the disk (list() gives the listing whole, as kept current).
//
// Names are matched exactly, as the listing stores them. A name that is
// in the listing only in another letter case is asked of the disk (a
// system that ignores case would find it there).
//
// Threads: calls may come from several threads at once.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paradox/platform/FileSystem.h"

namespace paradox {

class FolderSnapshot : public ForwardingFileSystem {
 public:
  // The snapshot of `dir` over `target`. `seeOnDisk(name)`, when given,
  // names the entries of `dir` never answered from the listing.
  FolderSnapshot(FileSystem& target, std::string dir,
                 std::function<bool(const std::string& name)> seeOnDisk = {});

  // The folder the snapshot is of, as given.
  const std::string& dir() const { return dir_; }

  // Looks at the file `path` of the folder on the disk again, now: from
  // here on the snapshot answers for it as the disk does at this moment (a
  // file that appeared since the listing makes the next list() list the
  // folder again). For a caller that has just taken a lock which keeps
  // other processes from making or removing that file, so that what the
  // snapshot says of it stays true for as long as the lock is held.
  void lookAgain(const std::string& path);

  std::vector<DirEntry> list(const std::string& dir) override;
  bool exists(const std::string& path) override;
  bool isDirectory(const std::string& path) override;

  std::unique_ptr<WritableFile> create(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  void createFolder(const std::string& path) override;

 private:
  // The entry name of `path` when it names a file directly in the folder
  // (the folder as given, one or more separators, a plain name).
  std::optional<std::string> nameInFolder(const std::string& path) const;
  bool isTheFolder(const std::string& path) const;
  // Lists the folder when it is not listed yet; the caller holds mutex_.
  void ensureListed();
  // ensureListed(), false when the folder cannot be listed.
  bool listedIfItCanBe();
  // The entry of that exact name, or nullptr; the caller holds mutex_.
  const DirEntry* entry(const std::string& name) const;
  // Whether the listing holds another spelling of `name` only.
  bool otherSpellingOnly(const std::string& name) const;
  bool answered(const std::string& name) const { return !seeOnDisk_ || !seeOnDisk_(name); }
  void put(DirEntry e);
  void erase(const std::string& name);

  std::string dir_;
  std::function<bool(const std::string&)> seeOnDisk_;
  std::mutex mutex_;
  bool listed_ = false;
  std::vector<DirEntry> entries_;  // sorted by name, as FileSystem::list gives them
};

}  // namespace paradox
