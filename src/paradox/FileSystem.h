// The engine's only way to the disk. Every read, write, flush, rename and
// delete of a table file goes through a FileSystem, so that a test can put a
// failing or recording one in its place (FaultyFileSystem in the tests) and
// prove that an interrupted rewrite loses nothing.
//
// Failures are thrown as EDBEngineError with a message naming the path and
// the system's reason.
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

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isSymlink = false;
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
  // Flushes a folder's entries, so that renames and deletions in it persist.
  virtual void syncDir(const std::string& dir) = 0;
  virtual std::vector<DirEntry> list(const std::string& dir) = 0;
  virtual bool exists(const std::string& path) = 0;  // a file or link (not a folder)
  virtual bool isDirectory(const std::string& path) = 0;

  // The operating system's file system.
  static FileSystem& real();
};

}  // namespace paradox
