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
// and deletes temporary files that no journal names.
//
// The replacement's own files are named as ReplacementNames.h says: a
// temporary file "ugyfel.DB.~kt1234-7" for each new file, the journal
// "ugyfel.~kj". A journal is obeyed only when its length and checksum are right and every
// name in it is one of its own table's files (BASE.DB, .PX, .MB, .XGn, .YGn,
// .Xnn, .Ynn, .VAL, .TV, .FAM) in the same folder; any other journal is
// deleted without acting on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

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

  // Implementation detail shared with the files handed out by create().
  struct NewFile;

 private:
  void checkOpen(const char* what) const;
  void flushFile(NewFile& f);

  FileSystem& fs_;
  std::string dir_;
  std::string base_;
  std::vector<std::shared_ptr<NewFile>> files_;
  std::vector<std::string> removals_;
  std::string journalTemp_;  // set while the journal is written under a temporary name
  bool committed_ = false;   // the journal is in place: roll forward only
  bool done_ = false;        // commit() was called (successfully or not)
};

// Finishes or discards interrupted replacements in `dir` (see the file
// comment). Leaves alone the files of a table whose .DB another program has
// in use, since its replacement may still be running.
void recoverFolder(FileSystem& fs, const std::string& dir);

}  // namespace paradox
