// Crash-safe replacement of a set of files of one table.
//
// A rewrite of a table (a new index, a new layout) writes every new file
// under a temporary name in the table's folder. commit() flushes them, then
// writes a redo journal that lists the renames and deletions still to do,
// flushes the folder (so that the temporary files' names are on disk before
// the journal's) and renames the journal into place: that rename is the
// commit point. After it the folder is flushed again, the temporary files
// are renamed over the old ones, the files marked for deletion are deleted
// and, once the folder is flushed, the journal is removed (that removal
// reaches the disk with the folder's next flush; a journal a crash brings
// back is carried out again and finds nothing left to do).
//
// Guarantee: after recoverFolder() has run on the folder, a reader finds
// either the complete old set of files or the complete new set, however the
// process or the machine stopped. recoverFolder() runs when a connection to
// the folder opens; it finishes a committed journal (the redo is idempotent)
// and deletes the temporary files of ours that no journal names.
//
// Other programs go on working on the folder between our runs. The journal
// therefore records what every file it names held at the commit (size and a
// hash of every byte): the files it replaces or deletes, its new files and
// the table's .DB and .MB it leaves. A recovery finishes a journal only when
// each of those is as recorded (or already the new one); otherwise the
// journal is held back: every file stays as it is, the table is refused
// (refuseHeldReplacement) until a person settles it one way or the other
// (settleHeldReplacement). A journal of the earlier layout, which records
// no contents, is finished unasked only when nothing is left to replace or
// delete.
//
// Who may use the table stays as it was: each new file is given the owner,
// group and permissions (on Windows the attributes) of the file it replaces
// before anything is written to it, so that it never stands in the folder
// with others. A file that replaces none (an index built after its old file
// was deleted, a new side file) takes those of its table's .DB; a new
// table's files take those of the folder's first other table (its .DB,
// first by name ignoring case), and nothing special in a folder without one.
// A table any of whose files this process may not write
// (FileSystem::writeRefusal) is refused before anything is written: the
// first create() or removeOnCommit() throws, of kind ReadOnly.
//
// The replacement's own files are named as ReplacementNames.h says: a
// temporary file "ugyfel.DB.~kt1234-7-<seal>" for each new file, the
// journal "ugyfel.~kj". A journal is ours only when its mark, length and
// checksum are right and every name in it is one of its own table's files
// (BASE.DB, .PX, .MB, .XGn, .YGn, .Xnn, .Ynn, .VAL, .TV, .FAM) in the same
// folder; any other file of that name is left alone, and a replacement of
// that table is refused while it stands there. A leftover temporary file is
// deleted only when its name carries our seal.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/ReadContents.h"

namespace paradox {

// A replacement that failed after its commit point: the new files are the
// table's, and what is left of the renames is finished when the folder is
// opened next (or by the table's next replacement).
class EUnfinishedReplacement : public EDBEngineError {
 public:
  using EDBEngineError::EDBEngineError;
};

class FileReplacement {
 public:
  // tableBase: the table's file name without extension, as stored ("ugyfel").
  FileReplacement(FileSystem& fs, std::string dir, std::string tableBase);
  ~FileReplacement();  // without commit: deletes its temporary files, never the finals
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // A new file that becomes dir/finalName at commit. finalName must be a file
  // of this table ("ugyfel.PX"). The returned file may be closed or dropped
  // by the caller at any time; commit() flushes and closes it in any case.
  std::unique_ptr<WritableFile> create(const std::string& finalName);
  // An existing file of this table to delete at commit (a stale index).
  void removeOnCommit(const std::string& finalName);
  // Takes back a file create() made: its temporary file is deleted (or left
  // to recoverFolder() when it cannot be) and the commit leaves `finalName`
  // as it is. Used when one of several files written together failed and
  // only those before it are to be committed.
  void discard(const std::string& finalName);
  // Flushes and closes every new file now, ahead of commit(), which then
  // has only the journal and the renames left to do. Nothing more can be
  // written to them.
  void flush();
  // Makes the new set of files the table's files; see the file comment. A
  // failure before the commit point leaves the old files (the destructor
  // removes the temporary ones); a failure after it leaves the rest to
  // recoverFolder(), and the error says so. Each old file it replaces or
  // deletes is locked first as a table's file is (FileSystem::lock): one
  // another program holds stops it before the commit point (InUse).
  void commit();

  // Says that the caller has just refused a table this process may not
  // write (requireWritableTable) while holding the table's lock, as a plan
  // made before the rewrite does: the first create() or removeOnCommit()
  // does not ask the same of every file again.
  void writabilityChecked() { writabilityChecked_ = true; }

  // `name`, a file of this table that the commit replaces, deletes or
  // leaves, was read through watchReads() into `seen` while the table was
  // locked for this rewrite: the commit records its contents from what was
  // read, reading again only the chunks the reads did not cover whole.
  void useContentsRead(const std::string& name, std::shared_ptr<const ReadContents> seen);

  // Implementation detail shared with the files handed out by create().
  struct NewFile;

 private:
  void checkOpen(const char* what) const;
  void flushFile(NewFile& f);
  void lookAtFolder();
  FileOwnership ownershipFor(const std::string& finalName);
  FileContents contentsFound(const std::string& name);

  FileSystem& fs_;
  std::string dir_;
  std::string base_;
  std::vector<std::shared_ptr<NewFile>> files_;
  std::vector<std::string> removals_;
  std::string journalTemp_;  // set while the journal is written under a temporary name
  bool committed_ = false;   // the journal is in place: roll forward only
  bool done_ = false;        // commit() was called (successfully or not)

  // What lookAtFolder() found before the first file was made.
  bool looked_ = false;
  bool writabilityChecked_ = false;
  std::set<std::string> regularFiles_;  // the table's files there that are no links
  std::string tableDb_;                 // the table's .DB as stored; empty when none
  std::string otherTableDb_;            // the folder's first other table's .DB
  std::optional<FileOwnership> tableDbOwnership_, otherTableOwnership_;

  // Old files whose contents were taken as they were read (useContentsRead).
  std::map<std::string, std::shared_ptr<const ReadContents>> contentsRead_;
};

// Throws EDBEngineError "Cannot change table <dir/base>: <file>: <why>" of
// kind ReadOnly when this process may not write one of the table's files
// (FileSystem::writeRefusal); a rewrite refuses such a table on its own, a
// caller that deletes some of a table's files first asks here.
void requireWritableTable(FileSystem& fs, const std::string& dir, const std::string& tableBase);

// Finishes or discards interrupted replacements in `dir` (see the file
// comment). Leaves alone the files of a table whose .DB another program has
// in use, since its replacement may still be running.
void recoverFolder(FileSystem& fs, const std::string& dir);

// Throws EDBEngineError (InUse) when table `tableBase` in `dir` has a
// journal of ours held back because another program changed its files since
// the rewrite: the message says what happened, which files are old and which
// new, and the two commands that settle it.
void refuseHeldReplacement(FileSystem& fs, const std::string& dir, const std::string& tableBase);

enum class HeldReplacementChoice {
  Finish,  // carry out the rest of the rewrite anyway
  Keep,    // keep the files as they are; move the journal and new files aside
};

// Settles the committed journal of table `tableBase` as the technician
// chose: Finish completes its renames and deletions whatever the files hold
// now; Keep changes no file of the table and moves the journal and the new
// files still waiting into a new folder "<base>.set-aside-<n>" beside it,
// for a person to look at. Returns what was done. Refuses a table another
// program has in use and a journal that is not ours.
std::string settleHeldReplacement(FileSystem& fs, const std::string& dir,
                                  const std::string& tableBase, HeldReplacementChoice choice);

// Takes back a committed rewrite of table `tableBase` (any letter case)
// that was not finished, before the table itself is removed: deletes the
// new files its journal names that are still waiting, then the journal.
// Only a journal of ours that no process holds is acted on; without one,
// nothing is done.
void discardReplacement(FileSystem& fs, const std::string& dir, const std::string& tableBase);

// What verify tells about the replacement files in `dir` that recovery left
// alone: journals held back, files of a journal's name that are not ours,
// and unsealed files named like our temporary files. One line each.
std::vector<std::string> replacementLeftovers(FileSystem& fs, const std::string& dir);

}  // namespace paradox
