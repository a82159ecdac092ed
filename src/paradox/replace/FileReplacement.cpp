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
#include "paradox/replace/WrittenContents.h"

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
  for (const auto& r : j->renames) {
    if (!isTableFamilyFile(r.fin, base) || !isPlainFileName(r.temp) ||
        finalNameOfTemporary(r.temp) != r.fin || !finals.insert(r.fin).second) {
      return std::nullopt;
    }
  }
  for (const auto& f : j->removals) {
    if (!isTableFamilyFile(f.name, base) || !finals.insert(f.name).second) return std::nullopt;
  }
  for (const auto& f : j->sources) {
    if (!isTableFamilyFile(f.name, base) || !finals.insert(f.name).second) return std::nullopt;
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

// What the file at `path` holds now, hashed as `hashing` says (a journal of
// an earlier layout is checked with its own hash). A folder (or a link to
// one) matches no file's contents. A file this replacement made and holds
// (`own`) is opened at once (on a share every look at a path is a round
// trip); only when that fails is it looked at as any other.
FileContents contentsOf(FileSystem& fs, const std::string& path, bool own = false,
                        ContentHashing hashing = ContentHashing::Chunked,
                        const ReadContents* seen = nullptr) {
  FileContents c;
  std::unique_ptr<ReadableFile> file;
  if (own) {
    try {
      file = fs.openRead(path);
    } catch (const EDBEngineError& e) {
      if (e.kind() != ErrorKind::Missing && e.kind() != ErrorKind::Other) throw;
    }
  }
  if (!file) {
    if (fs.isDirectory(path)) {  // a folder, or a link to one
      c.present = true;
      c.size = ~std::uint64_t{0};
      return c;
    }
    if (!fs.exists(path)) return c;
    file = fs.openRead(path);
  }
  // An old file the rewrite read gives the chunks it read whole from that
  // read (when it is still as long; see ReadContents.h).
  if (seen)
    if (const std::optional<FileContents> read = seen->contents(*file)) return *read;
  c.present = true;
  c.size = file->size();
  // Read a piece of whole chunks at a time (on a share each read is a round
  // trip). Chained: every piece continues the hash of those before it,
  // which works because the piece is a multiple of 8 bytes (see
  // contentHash()).
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  static_assert(kPiece % kContentChunk == 0);
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kPiece)));
  std::uint64_t h = 0;
  std::vector<std::uint64_t> chunks;
  for (std::uint64_t at = 0; at < c.size; at += kPiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(c.size - at, kPiece));
    file->readAt(at, buf.data(), n);
    if (hashing == ContentHashing::Chained)
      h = contentHash(buf.data(), n, h);
    else
      for (std::size_t k = 0; k < n; k += kContentChunk)
        chunks.push_back(contentHash(buf.data() + k, std::min(n - k, kContentChunk), 0));
  }
  c.hash = hashing == ContentHashing::Chained ? h : combineChunkHashes(chunks, c.size);
  return c;
}

// How one file a journal names stands now.
enum class FileStanding {
  Waiting,     // as the rewrite found it; its new file (or deletion) still to come
  New,         // the rewrite's new file, renamed into place already
  Gone,        // deleted as the journal says
  Kept,        // a file the rewrite read and leaves, as it found it
  Changed,     // neither: another program changed, made or deleted it since
  NewChanged,  // the rewrite's new file, renamed into place, then changed by another program
  Unknown,     // still to replace or delete, but the journal cannot tell what it held
};

struct JournalReview {
  std::vector<std::pair<std::string, FileStanding>> files;
  bool mayFinish = true;  // nothing another program did would be undone
};

// Compares the folder with what the journal expects. Only a journal whose
// every file is as it was written (or already the rewrite's) may be carried
// out unasked: another program's later work is never replaced.
JournalReview reviewJournal(FileSystem& fs, const std::string& dir, const ReplacementJournal& j) {
  JournalReview review;
  auto note = [&](const std::string& name, FileStanding s) {
    review.files.emplace_back(name, s);
    if (s == FileStanding::Changed || s == FileStanding::NewChanged || s == FileStanding::Unknown)
      review.mayFinish = false;
  };
  for (const auto& r : j.renames) {
    const bool waiting = fs.exists(joinPath(dir, r.temp));
    if (!j.verifiable) {
      note(r.fin, waiting ? FileStanding::Unknown : FileStanding::New);
      continue;
    }
    const FileContents now = contentsOf(fs, joinPath(dir, r.fin), false, j.hashing);
    if (waiting)
      note(r.fin, now == r.finalBefore ? FileStanding::Waiting : FileStanding::Changed);
    else
      note(r.fin, now == r.written ? FileStanding::New : FileStanding::NewChanged);
  }
  for (const auto& f : j.removals) {
    const FileContents now = contentsOf(fs, joinPath(dir, f.name), false, j.hashing);
    if (!now.present)
      note(f.name, FileStanding::Gone);
    else if (!j.verifiable)
      note(f.name, FileStanding::Unknown);
    else
      note(f.name, now == f.found ? FileStanding::Waiting : FileStanding::Changed);
  }
  for (const auto& f : j.sources) {
    const FileContents now = contentsOf(fs, joinPath(dir, f.name), false, j.hashing);
    note(f.name, now == f.found ? FileStanding::Kept : FileStanding::Changed);
  }
  return review;
}

std::string namesOf(const JournalReview& review, FileStanding wanted) {
  std::string out;
  for (const auto& [name, s] : review.files) {
    if (s != wanted) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Quotes a command-line argument when it needs it.
std::string argument(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t\"'") == std::string::npos) return s;
  return "\"" + s + "\"";
}

// Why the journal of `base` is held instead of carried out, and the two
// ways out.
std::string heldMessage(const std::string& dir, const std::string& base,
                        const ReplacementJournal& j, const JournalReview& review) {
  std::string m = "Table " + joinPath(dir, base) +
                  " is held back: a rewrite of its files was interrupted after it was committed, ";
  if (j.verifiable)
    m += "and another program changed the table's files since, so the rest of the rewrite was "
         "not carried out and every file was left as it is.";
  else
    m += "and its journal, written by an earlier version of this program, does not say what "
         "the files held, so whether another program changed them since cannot be told; the "
         "rest of the rewrite was not carried out and every file was left as it is.";
  auto list = [&](const char* title, FileStanding s) {
    const std::string names = namesOf(review, s);
    if (!names.empty()) m += std::string(" ") + title + ": " + names + ".";
  };
  list("Old, changed by another program since the rewrite", FileStanding::Changed);
  list("New, put in place by the rewrite and changed by another program since",
       FileStanding::NewChanged);
  list("Old, still to be replaced or deleted by the rewrite", FileStanding::Waiting);
  list("Old, still to be replaced or deleted by the rewrite (unchecked)", FileStanding::Unknown);
  list("New, put in place by the rewrite", FileStanding::New);
  const std::string cmd = "kalvon-upd-cli recover " + argument(dir) + " " + argument(base);
  m += " To finish the rewrite anyway (what another program changed in the files it replaces or "
       "deletes is lost): " +
       cmd +
       " --finish. To keep the files as they are and set the rewrite's leftovers aside in a "
       "folder beside the table: " +
       cmd + " --keep.";
  return m;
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
  for (const auto& r : j.renames) {
    const std::string from = joinPath(dir, r.temp);
    if (!fs.exists(from)) continue;
    try {
      fs.rename(from, joinPath(dir, r.fin));
    } catch (const EDatabaseError&) {
      if (fs.exists(from)) throw;
    }
  }
  for (const auto& f : j.removals) removeIfPresent(fs, joinPath(dir, f.name));
  fs.syncDir(dir);
  removeIfPresent(fs, joinPath(dir, journalNameOf(j.base)));
  if (flushRemoval) fs.syncDir(dir);
}

// What recoverTable() found at a table's journal name.
enum class JournalFound {
  None,      // no journal
  Finished,  // a journal of ours, carried out
  Held,      // a journal of ours that another program's later work stops
  NotOurs,   // a file that is not a journal of this program: left alone
};

struct TableJournal {
  JournalFound found = JournalFound::None;
  std::string message;  // for Held and NotOurs: why nothing was done
};

std::string notOursMessage(const std::string& path) {
  return path +
         " is not a journal of this program (it lacks the mark or its checksum is wrong); "
         "it was left as it is";
}

// Finishes the committed journal of one table when nothing another program
// did since would be undone by it (or when `anyway`); leaves alone any file
// that is not provably a journal of ours.
TableJournal recoverTable(FileSystem& fs, const std::string& dir, const std::string& base,
                          bool isSymlink, bool anyway = false) {
  const std::string path = joinPath(dir, journalNameOf(base));
  if (!fs.exists(path)) return {};
  std::optional<ReplacementJournal> j;
  try {
    if (!isSymlink && !base.empty()) j = readJournal(fs, path, base);
  } catch (const EDatabaseError&) {
    if (!fs.exists(path)) return {};  // finished meanwhile by its own process
    throw;
  }
  if (!j) return {JournalFound::NotOurs, notOursMessage(path)};
  if (!anyway) {
    const JournalReview review = reviewJournal(fs, dir, *j);
    if (!review.mayFinish) return {JournalFound::Held, heldMessage(dir, base, *j, review)};
  }
  try {
    applyJournal(fs, dir, *j);
  } catch (const EDatabaseError& e) {
    throw EDBEngineError(
        "Cannot finish replacing the files of table " + joinPath(dir, base) + ": " + e.what(),
        errorKindOf(e));
  }
  return {JournalFound::Finished, {}};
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

// The first of the table's files in `entries` that this process may not
// write throws; see requireWritableTable().
void refuseReadOnlyFiles(FileSystem& fs, const std::vector<DirEntry>& entries,
                         const std::string& dir, const std::string& base) {
  for (const DirEntry& e : entries) {
    if (e.isDirectory || !isTableFamilyFile(e.name, base)) continue;
    const std::string path = joinPath(dir, e.name);
    const std::string why = fs.writeRefusal(path);
    if (!why.empty()) {
      throw EDBEngineError("Cannot change table " + joinPath(dir, base) + ": " + path + ": " + why,
                           ErrorKind::ReadOnly);
    }
  }
}

bool isDbName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && equalsIgnoreCase(std::string_view(name).substr(dot), ".DB");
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

void requireWritableTable(FileSystem& fs, const std::string& dir, const std::string& tableBase) {
  refuseReadOnlyFiles(fs, fs.list(dir), dir, tableBase);
}

struct FileReplacement::NewFile {
  std::string finalName;
  std::string tempName;
  std::string tempPath;
  std::unique_ptr<WritableFile> file;  // open until commit or the end of the replacement
  std::unique_ptr<FileLock> lock;      // tells other processes the file is being written
  bool closedByOwner = false;
  WrittenContents written;               // what went into it, for the journal
  std::optional<FileContents> contents;  // what it holds, once flushed
};

namespace {

// What create() hands out: writes go to the temporary file, which the
// replacement keeps open so that commit() can flush it.
class ReplacementFile final : public WritableFile {
 public:
  explicit ReplacementFile(std::shared_ptr<FileReplacement::NewFile> f) : f_(std::move(f)) {}

  // Every byte is followed on its way (a write that fails may have left
  // part of its bytes: the file is then read back whole at commit).
  void append(const void* data, std::size_t n) override {
    WritableFile& out = target("Cannot write");
    try {
      out.append(data, n);
    } catch (...) {
      f_->written.lose();
      throw;
    }
    f_->written.appended(data, n);
  }
  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    WritableFile& out = target("Cannot write");
    try {
      out.writeAt(offset, data, n);
    } catch (...) {
      f_->written.lose();
      throw;
    }
    f_->written.patched(offset, data, n);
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

// What the flushed new file `f` holds: as followed while it was written,
// reading back only chunks patched after they were hashed; a file whose
// writes could not be followed is read back whole.
FileContents contentsWritten(FileSystem& fs, const FileReplacement::NewFile& f) {
  std::unique_ptr<ReadableFile> file;
  if (f.written.known() && f.written.needsFile()) file = fs.openRead(f.tempPath);
  if (const std::optional<FileContents> c = f.written.contents(file.get())) return *c;
  return contentsOf(fs, f.tempPath, true);
}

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

// Once, before the first file is made or marked: refuses a table this
// process may not write, and notes where each new file's ownership comes
// from. Links are no source: what a link points to need not be the table's.
void FileReplacement::lookAtFolder() {
  if (looked_) return;
  const std::vector<DirEntry> entries = fs_.list(dir_);
  if (!writabilityChecked_) refuseReadOnlyFiles(fs_, entries, dir_, base_);
  for (const DirEntry& e : entries) {
    if (e.isDirectory || e.isSymlink) continue;
    if (isTableFamilyFile(e.name, base_)) {
      regularFiles_.insert(e.name);
      if (isDbName(e.name) && (tableDb_.empty() || e.name == base_ + ".DB")) tableDb_ = e.name;
    } else if (isDbName(e.name) && isPlainFileName(e.name) && e.name[0] != '_' &&
               (otherTableDb_.empty() || lessIgnoreCase(e.name, otherTableDb_))) {
      otherTableDb_ = e.name;
    }
  }
  looked_ = true;
}

// The ownership the new file `finalName` is given: that of the file it
// replaces, else of the table's .DB, else of the folder's other table.
FileOwnership FileReplacement::ownershipFor(const std::string& finalName) {
  if (regularFiles_.count(finalName) != 0) return fs_.fileOwnership(joinPath(dir_, finalName));
  if (!tableDb_.empty()) {
    if (!tableDbOwnership_) tableDbOwnership_ = fs_.fileOwnership(joinPath(dir_, tableDb_));
    return *tableDbOwnership_;
  }
  if (!otherTableDb_.empty()) {
    if (!otherTableOwnership_)
      otherTableOwnership_ = fs_.fileOwnership(joinPath(dir_, otherTableDb_));
    return *otherTableOwnership_;
  }
  return {};
}

std::unique_ptr<WritableFile> FileReplacement::create(const std::string& finalName) {
  checkOpen("Cannot create a file of table");
  const std::string finalPath = joinPath(dir_, finalName);
  if (!isTableFamilyFile(finalName, base_)) {
    throw EDBEngineError("Cannot replace " + finalPath + ": not a file of table " + base_,
                         ErrorKind::Other);
  }
  lookAtFolder();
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
  const FileOwnership ownership = ownershipFor(finalName);
  auto f = std::make_shared<NewFile>();
  f->finalName = finalName;
  for (int attempt = 1;; ++attempt) {
    f->tempName = temporaryNameFor(finalName);
    f->tempPath = joinPath(dir_, f->tempName);
    f->file = fs_.create(f->tempPath);
    // Another process opening the folder in the moment between the creation
    // and the lock takes the file for a crash's leftover and deletes it; the
    // writes would then go nowhere. Once locked, it is left alone. The lock
    // opens the file by its path, so the lock itself tells whether it is
    // still there: taken, it was; refused as missing, it went (a look at
    // the folder would not tell: an operation may keep one listing of it).
    // Only where no lock can be had for another reason is the folder asked.
    bool gone = false;
    try {
      f->lock = fs_.lock(f->tempPath, LockMode::Exclusive);
    } catch (const EDatabaseError& e) {
      gone = errorKindOf(e) == ErrorKind::Missing;  // otherwise only less protected
    }
    if (!gone && (f->lock || fs_.exists(f->tempPath))) break;
    f->lock.reset();
    f->file.reset();
    if (attempt == 3) {
      throw EDBEngineError(
          "Cannot create " + f->tempPath + ": another program deleted it as soon as it was made",
          ErrorKind::InUse);
    }
  }
  files_.push_back(f);  // from here on deleted with the replacement, should the next fail
  // Before the first byte: the file never stands in the folder open to
  // others than the one it replaces.
  fs_.applyOwnership(f->tempPath, ownership);
  return std::make_unique<ReplacementFile>(f);
}

void FileReplacement::useContentsRead(const std::string& name,
                                      std::shared_ptr<const ReadContents> seen) {
  contentsRead_[name] = std::move(seen);
}

// What the old file `name` holds, looked at as any other file is; one the
// rewrite read through watchReads() is read again only where that read was
// not whole.
FileContents FileReplacement::contentsFound(const std::string& name) {
  const auto seen = contentsRead_.find(name);
  return contentsOf(fs_, joinPath(dir_, name), false, ContentHashing::Chunked,
                    seen != contentsRead_.end() ? seen->second.get() : nullptr);
}

void FileReplacement::removeOnCommit(const std::string& finalName) {
  checkOpen("Cannot delete a file of table");
  const std::string finalPath = joinPath(dir_, finalName);
  if (!isTableFamilyFile(finalName, base_)) {
    throw EDBEngineError("Cannot delete " + finalPath + ": not a file of table " + base_,
                         ErrorKind::Other);
  }
  lookAtFolder();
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
  if (f.file) {
    f.file->sync();
    f.file->close();
    f.file.reset();
  }
  if (f.contents) return;  // flushed already
  // Nothing more is written to it: its contents are told now, and the
  // bytes kept for them let go.
  f.contents = contentsWritten(fs_, f);
  f.written = WrittenContents{};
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
  const TableJournal before = recoverTable(fs_, dir_, base_, false);
  if (before.found == JournalFound::Held) throw EDBEngineError(before.message, ErrorKind::InUse);
  if (before.found == JournalFound::NotOurs) {
    throw EDBEngineError("Cannot replace the files of table " + joinPath(dir_, base_) + ": " +
                             before.message +
                             ", and it stands where the replacement's journal goes; "
                             "move it out of the folder",
                         ErrorKind::Other);
  }

  // What the renames cannot replace stops the commit while the old files
  // are still the table's, rather than half way through the renames.
  auto refuse = [&](const std::string& name, const char* what) {
    const std::string path = joinPath(dir_, name);
    // A link to a folder is only a link: the rename replaces it.
    const bool present = fs_.exists(path);
    if (!present && fs_.isDirectory(path))
      throw EDBEngineError(std::string(what) + " " + path + ": it is a folder", ErrorKind::Other);
    if (present && fs_.isProtectedFromChange(path))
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

  // The journal records what each file holds now, old and new, so that a
  // recovery finishes the rewrite only while nobody changed them since.
  ReplacementJournal j;
  j.base = base_;
  std::set<std::string> named;
  for (const auto& f : files_) {
    // A temporary file that is gone (deleted by another process before we
    // could lock it) would be taken for one renamed already.
    if (!fs_.exists(f->tempPath)) {
      throw EDBEngineError("Cannot replace " + joinPath(dir_, f->finalName) + ": its new file " +
                               f->tempPath + " was deleted by another program",
                           ErrorKind::InUse);
    }
    flushFile(*f);
    j.renames.push_back({f->tempName, f->finalName, contentsFound(f->finalName), *f->contents});
    named.insert(upperAscii(f->finalName));
  }
  for (const auto& name : removals_) {
    j.removals.push_back({name, contentsFound(name)});
    named.insert(upperAscii(name));
  }
  // The table's data, which every new file is made from, when it stays.
  for (const DirEntry& e : fs_.list(dir_)) {
    if (e.isDirectory || !isTableFamilyFile(e.name, base_) || named.count(upperAscii(e.name)))
      continue;
    const std::string ext = upperAscii(e.name.substr(base_.size()));
    if (ext == ".DB" || ext == ".MB") j.sources.push_back({e.name, contentsFound(e.name)});
  }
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
      // A journal held back or not ours stays, with its table's files.
      changed |= recoverTable(fs, dir, base, e.isSymlink).found == JournalFound::Finished;
    } catch (const EDatabaseError&) {
      // A journal that cannot be carried out now (a file in the way) stays
      // for the next try; it stops only its own table, whose next change
      // reports why, never the folder's other tables.
      changed = true;
    }
  }
  if (changed) entries = fs.list(dir);

  // Temporary files left by an interrupted replacement; no journal names
  // them any more (a journal still present belongs to a table in use, is
  // held back, or is not ours). Only a file whose name carries our seal is
  // deleted: any other, even of a name like ours, may be another program's.
  bool removed = false;
  for (const DirEntry& e : entries) {
    if (e.isDirectory || e.isSymlink || !isSealedTemporaryName(e.name)) continue;
    const std::optional<std::string> fin = finalNameOfTemporary(e.name);
    if (!fin) continue;
    const std::string base = tableBaseOf(*fin);
    if (fs.exists(joinPath(dir, journalNameOf(base))) || tableInUse(fs, entries, dir, base))
      continue;
    const std::string path = joinPath(dir, e.name);
    std::unique_ptr<FileLock> claim;
    if (heldByAProcess(fs, path)) continue;
    // Locked while it is deleted: a replacement that made the file a
    // moment ago and locks it only now is refused its lock and sees the
    // file gone, instead of writing into a deleted file.
    try {
      claim = fs.lock(path, LockMode::Exclusive);
    } catch (const EDatabaseError&) {
      if (!fs.exists(path) || heldByAProcess(fs, path)) continue;  // taken or finished meanwhile
    }
    removeIfPresent(fs, path);  // gone meanwhile: renamed into place by its replacement
    removed = true;
  }
  if (removed) fs.syncDir(dir);
}

void refuseHeldReplacement(FileSystem& fs, const std::string& dir, const std::string& tableBase) {
  const std::string path = joinPath(dir, journalNameOf(tableBase));
  if (!fs.exists(path) || heldByAProcess(fs, path)) return;  // none, or a live replacement's
  std::optional<ReplacementJournal> j;
  try {
    j = readJournal(fs, path, tableBase);
  } catch (const EDatabaseError&) {
    if (!fs.exists(path)) return;
    throw;
  }
  if (!j) return;  // not ours: nothing it says is acted on
  const JournalReview review = reviewJournal(fs, dir, *j);
  if (!review.mayFinish)
    throw EDBEngineError(heldMessage(dir, tableBase, *j, review), ErrorKind::InUse);
}

std::string settleHeldReplacement(FileSystem& fs, const std::string& dir,
                                  const std::string& tableBase, HeldReplacementChoice choice) {
  const std::string what =
      "Cannot settle the interrupted rewrite of table " + joinPath(dir, tableBase);
  const std::string path = joinPath(dir, journalNameOf(tableBase));
  if (!isPlainFileName(tableBase))
    throw EDBEngineError(what + ": not a valid table name", ErrorKind::Other);
  if (!fs.exists(path))
    throw EDBEngineError(what + ": there is none (no " + path + ")", ErrorKind::Missing);
  const std::vector<DirEntry> entries = fs.list(dir);
  if (tableInUse(fs, entries, dir, tableBase) || heldByAProcess(fs, path))
    throw EDBEngineError(what + ": the table is in use by another program", ErrorKind::InUse);
  // The table stays locked meanwhile, so that the shop's program does not
  // open it half way.
  std::unique_ptr<FileLock> tableLock;
  for (const DirEntry& e : entries) {
    if (!e.isDirectory && isTableFamilyFile(e.name, tableBase) &&
        equalsIgnoreCase(e.name.substr(tableBase.size()), ".DB"))
      tableLock = fs.lock(joinPath(dir, e.name), LockMode::Exclusive);
  }
  const std::optional<ReplacementJournal> j = readJournal(fs, path, tableBase);
  if (!j) throw EDBEngineError(what + ": " + notOursMessage(path), ErrorKind::Other);

  if (choice == HeldReplacementChoice::Finish) {
    recoverTable(fs, dir, tableBase, false, true);
    return "The rewrite of table " + joinPath(dir, tableBase) + " is finished.";
  }

  // The leftovers go into a new folder beside the table, the journal last:
  // until it moves, the journal still names every new file.
  std::string folder;
  for (int n = 1;; ++n) {
    folder = joinPath(dir, tableBase + ".set-aside-" + std::to_string(n));
    if (fs.exists(folder) || fs.isDirectory(folder)) continue;
    fs.createFolder(folder);
    break;
  }
  fs.syncDir(dir);
  for (const auto& r : j->renames) {
    const std::string from = joinPath(dir, r.temp);
    if (fs.exists(from)) fs.rename(from, joinPath(folder, r.temp));
  }
  fs.syncDir(folder);
  fs.rename(path, joinPath(folder, journalNameOf(tableBase)));
  fs.syncDir(folder);
  fs.syncDir(dir);
  return "The files of table " + joinPath(dir, tableBase) +
         " are kept as they are; the interrupted rewrite's leftovers are in " + folder +
         ". Where the rewrite had replaced some of them already, the table's indexes may not fit "
         "its data: check it with kalvon-upd-cli verify " +
         argument(dir) + " " + argument(tableBase) + ".";
}

void discardReplacement(FileSystem& fs, const std::string& dir, const std::string& tableBase) {
  bool removed = false;
  for (const DirEntry& e : fs.list(dir)) {
    const std::optional<std::string> base = tableOfJournal(e.name);
    if (e.isDirectory || e.isSymlink || !base || !equalsIgnoreCase(*base, tableBase)) continue;
    const std::string path = joinPath(dir, e.name);
    if (heldByAProcess(fs, path)) continue;
    const std::optional<ReplacementJournal> j = readJournal(fs, path, *base);
    if (!j) continue;
    for (const auto& r : j->renames) removeIfPresent(fs, joinPath(dir, r.temp));
    fs.syncDir(dir);
    removeIfPresent(fs, path);
    removed = true;
  }
  if (removed) fs.syncDir(dir);
}

std::vector<std::string> replacementLeftovers(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> out;
  for (const DirEntry& e : fs.list(dir)) {
    if (e.isDirectory) continue;
    const std::string path = joinPath(dir, e.name);
    if (const std::optional<std::string> base = tableOfJournal(e.name)) {
      if (e.isSymlink) {
        out.push_back(notOursMessage(path));
        continue;
      }
      try {
        if (heldByAProcess(fs, path)) continue;
        if (!readJournal(fs, path, *base)) {
          out.push_back(notOursMessage(path));
          continue;
        }
        refuseHeldReplacement(fs, dir, *base);
      } catch (const EDatabaseError& err) {
        out.push_back(err.what());
      }
    } else if (const std::optional<std::string> fin = finalNameOfTemporary(e.name);
               fin && !isSealedTemporaryName(e.name) &&
               !fs.exists(joinPath(dir, journalNameOf(tableBaseOf(*fin))))) {
      // (One a journal names is told of with the journal.)
      out.push_back(path +
                    " looks like a temporary file of this program but is not provably "
                    "one; it was left as it is");
    }
  }
  return out;
}

}  // namespace paradox
