// The engine's only way to the disk. Every read, write, flush, rename and
// delete of a table file goes through a FileSystem, so that a test can put a
// failing or recording one in its place (FaultyFileSystem in the tests) and
// prove that an interrupted rewrite loses nothing.
//
// It also carries what the engine asks of the operating system about files
// other programs share with it: the locks that tell programs sharing a
// database folder which tables are open, whether a file is in use by another
// program, and whether the system would let a file be changed or deleted. A
// second platform is one more implementation of this class.
//
// Failures are thrown as EDBEngineError with a message naming the path and
// the system's reason, of the kind that reason is (Errors.h: a missing file,
// a full disk, a failed device, a file in use).
//
// Threads: the engine calls a FileSystem from its own threads too
// (Threads.h), several calls at once, and uses one file from one thread at
// a time, not always the thread that opened it. Every implementation, the
// tests' included, takes calls that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace paradox {

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly n bytes at offset; throws when the file is shorter.
  virtual void readAt(std::uint64_t offset, void* buf, std::size_t n) const = 0;
  virtual const std::string& path() const = 0;
  // Says that the n bytes at offset will not be read again soon: the system
  // may drop them from its cache (a file read once, for a rewrite that
  // replaces it, need not push the rest of the cache out).
  virtual void willNotNeed(std::uint64_t /*offset*/, std::size_t /*n*/) const {}
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Appends n bytes.
  virtual void append(const void* data, std::size_t n) = 0;
  // Overwrites n bytes at offset (used to patch a header after the blocks).
  virtual void writeAt(std::uint64_t offset, const void* data, std::size_t n) = 0;
  // Flushes the contents to stable storage (fsync).
  virtual void sync() = 0;
  // Closes the file; a file destroyed without close() is closed quietly.
  virtual void close() = 0;
  virtual const std::string& path() const = 0;
  // Says that the file is scratch, deleted unflushed: what is written to it
  // need not reach the disk before it is gone. Files that will be flushed
  // may be written back early, as they are written (a file system's choice).
  virtual void markScratch() {}
};

enum class LockMode { Shared, Exclusive };

// A lock on a file, held while it lives; released when destroyed. Kinds of
// file system derive from it to keep what they need to release it.
class FileLock {
 public:
  FileLock(std::string path, LockMode mode) : path_(std::move(path)), mode_(mode) {}
  virtual ~FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }
  LockMode mode() const { return mode_; }

 private:
  std::string path_;
  LockMode mode_;
};

// A folder this process made and holds open (FileSystem::createHeldFolder).
// The files it creates, renames and deletes are those of that very folder,
// even should the folder's name be given meanwhile to another folder or to
// a link: nothing written through it lands outside it. Names are plain file
// names in the folder; failures are thrown as FileSystem's are.
struct FileOwnership;

class HeldFolder {
 public:
  virtual ~HeldFolder() = default;
  // The path the folder was made at.
  virtual const std::string& path() const = 0;
  // Creates the new file `name` in the folder, replacing nothing.
  virtual std::unique_ptr<WritableFile> create(const std::string& name) = 0;
  // Atomically replaces `to` by `from`, both in the folder.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Deletes the file `name` (never a folder; a link itself).
  virtual void remove(const std::string& name) = 0;
  // Flushes the folder's entries (FileSystem::syncDir).
  virtual void sync() = 0;
  // Gives the file `name` of the folder the ownership `from`, as
  // FileSystem::applyOwnership gives a file by its path.
  virtual void applyOwnership(const std::string& name, const FileOwnership& from) = 0;
};

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isSymlink = false;
};

// Who may use a file, as the system keeps it: on POSIX its owner, group and
// permission bits, on Windows its attributes. Read from one file by
// FileSystem::fileOwnership() and given to another by applyOwnership(); the
// engine only carries it from file to file.
struct FileOwnership {
  bool known = false;            // false: the file system keeps none, nothing to give
  std::uint32_t uid = 0;         // POSIX owner
  std::uint32_t gid = 0;         // POSIX group
  std::uint32_t mode = 0;        // POSIX permission bits (07777)
  std::uint32_t attributes = 0;  // Windows file attributes (FILE_ATTRIBUTE_*)
};

// What a folder listing shows of a file: its size and the time of its last
// write (seconds since 1970-01-01 UTC).
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual std::unique_ptr<ReadableFile> openRead(const std::string& path) = 0;
  // Creates a new file, replacing nothing: fails when the path exists.
  virtual std::unique_ptr<WritableFile> create(const std::string& path) = 0;
  // Atomically replaces `to` by `from` (rename(2)).
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Deletes a file (never a directory; a symbolic link itself, not its target).
  virtual void remove(const std::string& path) = 0;
  // Creates a new, empty folder, replacing nothing: fails when the path
  // exists (as a file, a folder or a link). Its entry in the folder above
  // persists once that folder is flushed (syncDir).
  virtual void createFolder(const std::string& path) = 0;
  // Flushes a folder's entries, so that renames and deletions in it persist.
  // Windows cannot flush a folder; there each rename is written through
  // instead (WindowsFileSystem.cpp says why a replacement stays sound).
  virtual void syncDir(const std::string& dir) = 0;
  virtual std::vector<DirEntry> list(const std::string& dir) = 0;
  virtual bool exists(const std::string& path) = 0;  // a file or link (not a folder)
  virtual bool isDirectory(const std::string& path) = 0;

  // Locks a table file while it is open (or a file while it is written), so
  // that other programs sharing the folder see it in use. Throws
  // EDBEngineError "Table <path> is in use by another program" (InUse) when a
  // conflicting lock is held (Exclusive conflicts with every lock, Shared
  // with exclusive ones), or a message naming the path when the file cannot
  // be opened. An exclusive lock asked for a file this process already holds
  // exclusively shares that hold (the engine's rewrite of a table an
  // operation keeps locked); it must be released before the lock it shares.
  // A lock sits on the file, not on its name: once the file is replaced by a
  // rename, a lock taken on the old one no longer covers the new one.
  virtual std::unique_ptr<FileLock> lock(const std::string& path, LockMode mode) = 0;
  // Whether some program holds the file in a way that keeps others from
  // locking it, changing it or deleting it. False for a missing path and for
  // anything that is not a regular file. This process's own locks count too
  // (they cannot be told apart from another program's). Throws
  // EDBEngineError when the file exists but cannot be opened to look.
  virtual bool isInUse(const std::string& path) = 0;
  // Whether the file is marked so that it can be neither replaced by a rename
  // nor deleted (immutable or append-only). False when the system keeps no
  // such marks or the file cannot be looked at.
  virtual bool isProtectedFromChange(const std::string& path) = 0;
  // A forecast of whether the system would let this process delete the
  // directory entry `path` (a file or a symbolic link): empty when nothing
  // visible stands in the way, otherwise why not. The deletion itself still
  // reports its own failure.
  virtual std::string deletionRefusal(const std::string& path) = 0;
  // The system's folder for scratch files that belong to no database.
  virtual std::string scratchFolder() = 0;
  // Says that the n bytes of memory at p are a large buffer about to be
  // filled front to back (a sort's arena): the system may back it with
  // large pages, so that filling it costs a fraction of the page faults.
  // Only advice; a file system that has none to give ignores it.
  virtual void adviseLargeBuffer(void* /*p*/, std::size_t /*n*/) {}
  // Creates the new, empty folder `path` as createFolder() does and holds it
  // open (HeldFolder), so that what is written into it cannot be led out of
  // it by a link put in its place. POSIX: made and opened relative to the
  // open folder above, without following a link; Windows: opened at once
  // without sharing its deletion, so that it can be neither renamed nor
  // replaced while held, and refused when it is a reparse point.
  virtual std::unique_ptr<HeldFolder> createHeldFolder(const std::string& path) = 0;

  // Whether any program has the file open at all: the shop's own engine
  // keeps its lock and control files (PDOXUSRS.LCK, PARADOX.LCK,
  // PDOXUSRS.NET) open while it works in the folder, sharing them. On
  // Windows an open that shares nothing meets a sharing violation; a POSIX
  // system shows another's open only by its locks, so there a lock of any
  // kind (flock, POSIX record, OFD). False for a missing path and anything
  // that is not a regular file; this process's own opens count too. Throws
  // EDBEngineError when the file exists but cannot be looked at.
  virtual bool isHeldOpen(const std::string& path) = 0;
  // The size and last-write time of a file, looked up without opening it
  // for reading. Throws EDBEngineError (Missing when it is not there).
  virtual FileFacts fileFacts(const std::string& path) = 0;

  // The operating system's file system.
  static FileSystem& real();

  // Who may use the file `path` (links followed): its owner, group and
  // mode, or its attributes. `known` is false when the file system keeps
  // none. Throws when the file cannot be looked at.
  virtual FileOwnership fileOwnership(const std::string& path) = 0;
  // Gives the file `path`, one this process has just created and is still
  // writing (or a folder it has just created; never a link), the ownership
  // `from` as far as this process may (the implementations say how far
  // that is), so that whoever could use the file it stands in for can use
  // it. Nothing when `from` is not known. Throws when what it may give does
  // not hold afterwards.
  virtual void applyOwnership(const std::string& path, const FileOwnership& from) = 0;
  // Why this process may not write the existing file `path`: empty when it
  // may (or when the file is gone), otherwise the reason, e.g. "the file is
  // read-only". A file no one may write (no write permission bit, the
  // read-only attribute) is refused even to a process that could override
  // it, as the programs sharing the folder refuse it.
  virtual std::string writeRefusal(const std::string& path) = 0;
  // Bytes this process may still write to new files in the folder `dir`
  // (the room left to it on that folder's disk, within its quota), so that
  // work that is only worth doing ahead when it fits can ask first. Throws
  // EDBEngineError naming the folder when the system cannot tell.
  virtual std::uint64_t freeSpace(const std::string& dir) = 0;
};

// A FileSystem that passes every call on to another one: a test's file
// system derives from it and overrides only the calls it changes.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}

  std::unique_ptr<ReadableFile> openRead(const std::string& path) override {
    return target_.openRead(path);
  }
  std::unique_ptr<WritableFile> create(const std::string& path) override {
    return target_.create(path);
  }
  void rename(const std::string& from, const std::string& to) override { target_.rename(from, to); }
  void remove(const std::string& path) override { target_.remove(path); }
  void createFolder(const std::string& path) override { target_.createFolder(path); }
  void syncDir(const std::string& dir) override { target_.syncDir(dir); }
  std::vector<DirEntry> list(const std::string& dir) override { return target_.list(dir); }
  bool exists(const std::string& path) override { return target_.exists(path); }
  bool isDirectory(const std::string& path) override { return target_.isDirectory(path); }
  std::unique_ptr<FileLock> lock(const std::string& path, LockMode mode) override {
    return target_.lock(path, mode);
  }
  bool isInUse(const std::string& path) override { return target_.isInUse(path); }
  bool isProtectedFromChange(const std::string& path) override {
    return target_.isProtectedFromChange(path);
  }
  std::string deletionRefusal(const std::string& path) override {
    return target_.deletionRefusal(path);
  }
  std::string scratchFolder() override { return target_.scratchFolder(); }
  void adviseLargeBuffer(void* p, std::size_t n) override { target_.adviseLargeBuffer(p, n); }
  std::unique_ptr<HeldFolder> createHeldFolder(const std::string& path) override {
    return target_.createHeldFolder(path);
  }

  FileOwnership fileOwnership(const std::string& path) override {
    return target_.fileOwnership(path);
  }
  void applyOwnership(const std::string& path, const FileOwnership& from) override {
    target_.applyOwnership(path, from);
  }
  std::string writeRefusal(const std::string& path) override { return target_.writeRefusal(path); }
  bool isHeldOpen(const std::string& path) override { return target_.isHeldOpen(path); }
  FileFacts fileFacts(const std::string& path) override { return target_.fileFacts(path); }
  std::uint64_t freeSpace(const std::string& dir) override { return target_.freeSpace(dir); }

  FileSystem& target() const { return target_; }

 private:
  FileSystem& target_;
};

}  // namespace paradox
