// FileReplacement and recoverFolder: crash-safe replacement of a table's
// files through temporary files and a redo journal (see FileReplacement.h;
// the journal's bytes are ReplacementJournal.h's). The journal is acted on
// only when every byte of it checks out and it names only its table's files.
#include "paradox/replace/FileReplacement.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "paradox/format/TableFileNames.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/ReplacementJournal.h"
#include "paradox/replace/ReplacementNames.h"

namespace paradox {

namespace {

// The table base of a family file or journal name ("ugyfel.DB" -> "ugyfel").
std::string tableBaseOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The journal of table `base`, or nullopt when it is torn, damaged or names
// anything but that table's files.
std::optional<ReplacementJournal> trustedJournal(const std::string& bytes,
                                                 const std::string& base) {
  std::optional<ReplacementJournal> j = decodeJournal(bytes);
  if (!j || j->base != base) return std::nullopt;
  std::set<std::string> finals;  // each final name at most once
  for (const auto& [temp, fin] : j->renames) {
    if (!isTableFamilyFile(fin, base) || !isPlainFileName(temp) ||
        finalNameOfTemporary(temp) != fin || !finals.insert(fin).second) {
      return std::nullopt;
    }
  }
  for (const auto& name : j->removals) {
    if (!isTableFamilyFile(name, base) || !finals.insert(name).second) return std::nullopt;
  }
  return j;
}

std::optional<ReplacementJournal> readJournal(FileSystem& fs, const std::string& path,
                                              const std::string& base) {
  auto file = fs.openRead(path);
  const std::uint64_t size = file->size();
  if (size < kJournalHeaderSize || size > kMaxJournalSize) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  file->readAt(0, bytes.data(), bytes.size());
  return trustedJournal(bytes, base);
}

// Deletes `path` unless it is gone already (or goes meanwhile).
void removeIfPresent(FileSystem& fs, const std::string& path) {
  if (!fs.exists(path)) return;
  try {
    fs.remove(path);
  } catch (const EDatabaseError&) {
    if (fs.exists(path)) throw;
  }
}

// Carries out a committed journal. Idempotent: a temporary file that is gone
// was renamed already, a marked file that is gone was deleted already. The
// renames and deletions reach the disk before the journal goes; whether its
// removal does too is `flushRemoval`: a journal that comes back after a
// crash is only carried out again, finding nothing left to do.
void applyJournal(FileSystem& fs, const std::string& dir, const ReplacementJournal& j,
                  bool flushRemoval = true) {
  for (const auto& [temp, fin] : j.renames) {
    const std::string from = joinPath(dir, temp);
    if (!fs.exists(from)) continue;
    try {
      fs.rename(from, joinPath(dir, fin));
    } catch (const EDatabaseError&) {
      if (fs.exists(from)) throw;
    }
  }
  for (const auto& name : j.removals) removeIfPresent(fs, joinPath(dir, name));
  fs.syncDir(dir);
  removeIfPresent(fs, joinPath(dir, journalNameOf(j.base)));
  if (flushRemoval) fs.syncDir(dir);
}

// Finishes the committed journal of one table, or deletes it when it cannot
// be trusted. Returns whether a journal was there.
bool recoverTable(FileSystem& fs, const std::string& dir, const std::string& base, bool isSymlink) {
  const std::string path = joinPath(dir, journalNameOf(base));
  if (!fs.exists(path)) return false;
  std::optional<ReplacementJournal> j;
  try {
    if (!isSymlink && !base.empty()) j = readJournal(fs, path, base);
  } catch (const EDatabaseError&) {
    if (!fs.exists(path)) return false;  // finished meanwhile by its own process
    throw;
  }
  if (!j) {
    removeIfPresent(fs, path);
    fs.syncDir(dir);
    return true;
  }
  try {
    applyJournal(fs, dir, *j);
  } catch (const EDatabaseError& e) {
    throw EDBEngineError(
        "Cannot finish replacing the files of table " + joinPath(dir, base) + ": " + e.what(),
        errorKindOf(e));
  }
  return true;
}

// Whether another program has the table open, so that its replacement may
// be running now. A .DB that cannot even be checked counts as in use.
bool tableInUse(FileSystem& fs, const std::vector<DirEntry>& entries, const std::string& dir,
                const std::string& base) {
  for (const DirEntry& e : entries) {
    if (e.isDirectory || !equalsIgnoreCase(tableBaseOf(e.name), base)) continue;
    if (!equalsIgnoreCase(e.name.substr(base.size()), ".DB")) continue;
    try {
      if (fs.isInUse(joinPath(dir, e.name))) return true;
    } catch (const EDatabaseError&) {
      return true;
    }
  }
  return false;
}

// Locks a file this process is writing, so that another process's
// recoverFolder() leaves it alone. Best effort: a file that cannot be locked
// (a file system without locks) is only less protected.
std::unique_ptr<FileLock> holdWhileWriting(FileSystem& fs, const std::string& path) {
  try {
    return fs.lock(path, LockMode::Exclusive);
  } catch (const EDatabaseError&) {
    return nullptr;
  }
}

// Whether a process holds the file (a live replacement's journal or
// temporary file). One that cannot be checked counts as held.
bool heldByAProcess(FileSystem& fs, const std::string& path) {
  try {
    return fs.isInUse(path);
  } catch (const EDatabaseError&) {
    return true;
  }
}

// Locks the file `name` of the folder that a commit is about to replace or
// delete, refusing with InUse when another program holds it. Nothing when
// the file is not there, or when it cannot be locked for another reason (not
// a regular file, a file system without locks): the rename or deletion then
// reports what stands in its way.
std::unique_ptr<FileLock> lockOldFile(FileSystem& fs, const std::string& dir,
                                      const std::string& name) {
  const std::string path = joinPath(dir, name);
  if (!fs.exists(path)) return nullptr;
  try {
    return fs.lock(path, LockMode::Exclusive);
  } catch (const EDBEngineError& e) {
    if (e.kind() != ErrorKind::InUse) return nullptr;
    throw EDBEngineError("Cannot replace the files of table " + joinPath(dir, tableBaseOf(name)) +
                             ": " + path + " is in use by another program",
                         ErrorKind::InUse);
  }
}

}  // namespace

struct FileReplacement::NewFile {
  std::string finalName;
  std::string tempName;
  std::string tempPath;
  std::unique_ptr<WritableFile> file;  // open until commit or the end of the replacement
  std::unique_ptr<FileLock> lock;      // tells other processes the file is being written
  bool closedByOwner = false;
};

namespace {

// What create() hands out: writes go to the temporary file, which the
// replacement keeps open so that commit() can flush it.
class ReplacementFile final : public WritableFile {
 public:
  explicit ReplacementFile(std::shared_ptr<FileReplacement::NewFile> f) : f_(std::move(f)) {}

  void append(const void* data, std::size_t n) override { target("Cannot write").append(data, n); }
  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    target("Cannot write").writeAt(offset, data, n);
  }
  void sync() override { target("Cannot flush").sync(); }
  void close() override { f_->closedByOwner = true; }
  const std::string& path() const override { return f_->tempPath; }

 private:
  WritableFile& target(const char* what) {
    if (f_->closedByOwner || !f_->file) {
      throw EDBEngineError(std::string(what) + " " + f_->tempPath + ": file is closed",
                           ErrorKind::Other);
    }
    return *f_->file;
  }

  std::shared_ptr<FileReplacement::NewFile> f_;
};

}  // namespace

FileReplacement::FileReplacement(FileSystem& fs, std::string dir, std::string tableBase)
    : fs_(fs), dir_(std::move(dir)), base_(std::move(tableBase)) {
  if (!isPlainFileName(base_)) {
    throw EDBEngineError(
        "Cannot replace the files of table " + joinPath(dir_, base_) + ": not a valid table name",
        ErrorKind::Other);
  }
}

FileReplacement::~FileReplacement() {
  // After the commit point the temporary files are the new table: whatever
  // is left of the renames is recoverFolder's to finish.
  if (committed_) return;
  for (const auto& f : files_) {
    try {
      f->file.reset();  // closes quietly
      fs_.remove(f->tempPath);
    } catch (...) {  // also a simulated crash: recoverFolder deletes what stays
    }
  }
  if (!journalTemp_.empty()) {
    try {
      fs_.remove(joinPath(dir_, journalTemp_));
    } catch (...) {
    }
  }
}

void FileReplacement::checkOpen(const char* what) const {
  if (done_) {
    throw EDBEngineError(std::string(what) + " " + joinPath(dir_, base_) +
                             ": the replacement of its files is already committed",
                         ErrorKind::Other);
  }
}

std::unique_ptr<WritableFile> FileReplacement::create(const std::string& finalName) {
  checkOpen("Cannot create a file of table");
  const std::string finalPath = joinPath(dir_, finalName);
  if (!isTableFamilyFile(finalName, base_)) {
    throw EDBEngineError("Cannot replace " + finalPath + ": not a file of table " + base_,
                         ErrorKind::Other);
  }
  for (const auto& f : files_) {
    if (f->finalName == finalName) {
      throw EDBEngineError("Cannot replace " + finalPath + ": it is being written already",
                           ErrorKind::Other);
    }
  }
  if (std::find(removals_.begin(), removals_.end(), finalName) != removals_.end()) {
    throw EDBEngineError("Cannot replace " + finalPath + ": it is marked for deletion",
                         ErrorKind::Other);
  }
  auto f = std::make_shared<NewFile>();
  f->finalName = finalName;
  for (int attempt = 1;; ++attempt) {
    f->tempName = temporaryNameFor(finalName);
    f->tempPath = joinPath(dir_, f->tempName);
    f->file = fs_.create(f->tempPath);
    f->lock = holdWhileWriting(fs_, f->tempPath);
    // Another process opening the folder in the moment between the creation
    // and the lock takes the file for a crash's leftover and deletes it; the
    // writes would then go nowhere. Once locked, it is left alone.
    if (fs_.exists(f->tempPath)) break;
    f->lock.reset();
    f->file.reset();
    if (attempt == 3) {
      throw EDBEngineError(
          "Cannot create " + f->tempPath + ": another program deleted it as soon as it was made",
          ErrorKind::InUse);
    }
  }
  files_.push_back(f);
  return std::make_unique<ReplacementFile>(f);
}

void FileReplacement::removeOnCommit(const std::string& finalName) {
  checkOpen("Cannot delete a file of table");
  const std::string finalPath = joinPath(dir_, finalName);
  if (!isTableFamilyFile(finalName, base_)) {
    throw EDBEngineError("Cannot delete " + finalPath + ": not a file of table " + base_,
                         ErrorKind::Other);
  }
  for (const auto& f : files_) {
    if (f->finalName == finalName) {
      throw EDBEngineError("Cannot delete " + finalPath + ": it is being written anew",
                           ErrorKind::Other);
    }
  }
  if (std::find(removals_.begin(), removals_.end(), finalName) == removals_.end()) {
    removals_.push_back(finalName);
  }
}

void FileReplacement::discard(const std::string& finalName) {
  checkOpen("Cannot take back a file of table");
  const auto it = std::find_if(files_.begin(), files_.end(),
                               [&](const auto& f) { return f->finalName == finalName; });
  if (it == files_.end()) return;
  const std::shared_ptr<NewFile> f = *it;
  files_.erase(it);
  f->file.reset();
  try {
    fs_.remove(f->tempPath);
  } catch (const EDatabaseError&) {
    // Not named by any journal: recoverFolder() deletes it.
  }
  f->lock.reset();
}

void FileReplacement::flushFile(NewFile& f) {
  if (!f.file) return;  // flushed already
  f.file->sync();
  f.file->close();
  f.file.reset();
}

void FileReplacement::flush() {
  checkOpen("Cannot flush the files of table");
  for (const auto& f : files_) flushFile(*f);
}

void FileReplacement::commit() {
  checkOpen("Cannot commit the files of table");
  done_ = true;

  // A replacement of this table that was committed but not finished comes
  // first, so that its journal is not overwritten by ours; one that another
  // process is finishing right now is left to it.
  const std::string journalName = journalNameOf(base_);
  const std::string journalPath = joinPath(dir_, journalName);
  bool finishing = false;
  try {
    finishing = fs_.exists(journalPath) && fs_.isInUse(journalPath);
  } catch (const EDatabaseError&) {
    // Cannot tell (a file system without locks): finished here as before.
  }
  if (finishing) {
    throw EDBEngineError("Cannot replace the files of table " + joinPath(dir_, base_) +
                             ": another program is replacing them right now",
                         ErrorKind::InUse);
  }
  recoverTable(fs_, dir_, base_, false);

  // What the renames cannot replace stops the commit while the old files
  // are still the table's, rather than half way through the renames.
  auto refuse = [&](const std::string& name, const char* what) {
    const std::string path = joinPath(dir_, name);
    // A link to a folder is only a link: the rename replaces it.
    if (fs_.isDirectory(path) && !fs_.exists(path))
      throw EDBEngineError(std::string(what) + " " + path + ": it is a folder", ErrorKind::Other);
    if (fs_.exists(path) && fs_.isProtectedFromChange(path))
      throw EDBEngineError(std::string(what) + " " + path + ": the file is marked immutable",
                           ErrorKind::Other);
  };
  for (const auto& f : files_) refuse(f->finalName, "Cannot replace");
  for (const auto& name : removals_) refuse(name, "Cannot delete");
  // Every file the commit replaces or deletes is locked as a table's file
  // is before it is opened: a file another program holds (any kind of lock
  // on any byte of it) stops the commit here, whichever operation rewrites
  // it. The locks are held until the renames are done, so that nobody takes
  // the old files meanwhile; this process's own locks share them.
  std::vector<std::unique_ptr<FileLock>> oldFileLocks;
  for (const auto& f : files_) oldFileLocks.push_back(lockOldFile(fs_, dir_, f->finalName));
  for (const auto& name : removals_) oldFileLocks.push_back(lockOldFile(fs_, dir_, name));

  ReplacementJournal j;
  j.base = base_;
  for (const auto& f : files_) {
    // A temporary file that is gone (deleted by another process before we
    // could lock it) would be taken for one renamed already.
    if (!fs_.exists(f->tempPath)) {
      throw EDBEngineError("Cannot replace " + joinPath(dir_, f->finalName) + ": its new file " +
                               f->tempPath + " was deleted by another program",
                           ErrorKind::InUse);
    }
    flushFile(*f);
    j.renames.emplace_back(f->tempName, f->finalName);
  }
  j.removals = removals_;
  const std::string bytes = encodeJournal(j);

  journalTemp_ = temporaryNameFor(journalName);
  // The journal stays locked until it is removed, so that another process
  // opening the folder meanwhile does not carry it out at the same time.
  std::unique_ptr<FileLock> journalLock;
  {
    auto out = fs_.create(joinPath(dir_, journalTemp_));
    journalLock = holdWhileWriting(fs_, joinPath(dir_, journalTemp_));
    out->append(bytes.data(), bytes.size());
    out->sync();
    out->close();
  }
  // The names of the temporary files reach the disk before the journal that
  // names them: a folder whose entries are written out of order could
  // otherwise keep the journal without them, and the redo would take a
  // missing temporary file for one renamed already.
  fs_.syncDir(dir_);
  fs_.rename(joinPath(dir_, journalTemp_), journalPath);
  committed_ = true;  // the commit point: from here on, only forward
  journalTemp_.clear();

  try {
    fs_.syncDir(dir_);
    // The next flush of the folder (the next replacement's first) takes
    // the journal's removal with it.
    applyJournal(fs_, dir_, j, false);
  } catch (const EDatabaseError& e) {
    throw EUnfinishedReplacement("Cannot finish replacing the files of table " +
                                     joinPath(dir_, base_) +
                                     " (finished when the folder is opened next): " + e.what(),
                                 errorKindOf(e));
  }
  // The new files are the table's now; the locks would only get in the way
  // of whoever opens it next.
  for (const auto& f : files_) f->lock.reset();
}

void recoverFolder(FileSystem& fs, const std::string& dir) {
  std::vector<DirEntry> entries = fs.list(dir);
  bool changed = false;
  for (const DirEntry& e : entries) {
    const std::optional<std::string> journalOf = tableOfJournal(e.name);
    if (e.isDirectory || !journalOf) continue;
    const std::string& base = *journalOf;
    if (!base.empty() && tableInUse(fs, entries, dir, base)) continue;
    if (!e.isSymlink && heldByAProcess(fs, joinPath(dir, e.name))) continue;
    try {
      changed |= recoverTable(fs, dir, base, e.isSymlink);
    } catch (const EDatabaseError&) {
      // A journal that cannot be carried out now (a file in the way) stays
      // for the next try; it stops only its own table, whose next change
      // reports why, never the folder's other tables.
      changed = true;
    }
  }
  if (changed) entries = fs.list(dir);

  // Temporary files left by an interrupted replacement; no journal names
  // them any more (a journal still present belongs to a table in use).
  bool removed = false;
  for (const DirEntry& e : entries) {
    if (e.isDirectory) continue;
    const std::optional<std::string> fin = finalNameOfTemporary(e.name);
    if (!fin) continue;
    const std::string base = tableBaseOf(*fin);
    if (fs.exists(joinPath(dir, journalNameOf(base))) || tableInUse(fs, entries, dir, base))
      continue;
    const std::string path = joinPath(dir, e.name);
    std::unique_ptr<FileLock> claim;
    if (!e.isSymlink) {
      if (heldByAProcess(fs, path)) continue;
      // Locked while it is deleted: a replacement that made the file a
      // moment ago and locks it only now is refused its lock and sees the
      // file gone, instead of writing into a deleted file.
      try {
        claim = fs.lock(path, LockMode::Exclusive);
      } catch (const EDatabaseError&) {
        if (!fs.exists(path) || heldByAProcess(fs, path)) continue;  // taken or finished meanwhile
      }
    }
    removeIfPresent(fs, path);  // gone meanwhile: renamed into place by its replacement
    removed = true;
  }
  if (removed) fs.syncDir(dir);
}

}  // namespace paradox
