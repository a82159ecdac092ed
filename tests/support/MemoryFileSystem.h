// A read-only, in-memory FileSystem for the fuzz targets: each file is a view
// of bytes the fuzzer owns, so an input reaches the engine's readers without
// touching the disk. A read past the end of a file throws EDBEngineError, as
// the real file system does; every change to the folder is refused the same
// way (the readers under test never write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

namespace fuzzing {

class MemoryFile : public paradox::ReadableFile {
 public:
  MemoryFile(std::string path, const std::uint8_t* data, std::size_t size)
      : path_(std::move(path)), data_(data), size_(size) {}

  std::uint64_t size() const override { return size_; }

  void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
    if (offset > size_ || n > size_ - offset)
      throw paradox::EDBEngineError(path_ + ": read of " + std::to_string(n) + " bytes at " +
                                        std::to_string(offset) + " beyond the end of the file",
                                    paradox::ErrorKind::Damaged);
    if (n > 0) std::memcpy(buf, data_ + offset, n);
  }

  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  const std::uint8_t* data_;
  std::size_t size_;
};

// Files live in one folder, "/mem"; paths are "/mem/<name>".
class MemoryFileSystem : public paradox::FileSystem {
 public:
  static constexpr const char* kDir = "/mem";

  // Adds (or replaces) a file; the bytes must outlive the file system.
  std::string add(const std::string& name, const std::uint8_t* data, std::size_t size) {
    files_[name] = {data, size};
    return std::string(kDir) + "/" + name;
  }

  std::unique_ptr<paradox::ReadableFile> openRead(const std::string& path) override {
    const auto it = files_.find(nameOf(path));
    if (it == files_.end())
      throw paradox::EDBEngineError(path + ": no such file", paradox::ErrorKind::Missing);
    return std::make_unique<MemoryFile>(path, it->second.first, it->second.second);
  }
  std::unique_ptr<paradox::WritableFile> create(const std::string& path) override {
    throw paradox::EDBEngineError(path + ": the in-memory file system is read-only",
                                  paradox::ErrorKind::Other);
  }
  void rename(const std::string& from, const std::string&) override {
    throw paradox::EDBEngineError(from + ": the in-memory file system is read-only",
                                  paradox::ErrorKind::Other);
  }
  void remove(const std::string& path) override {
    throw paradox::EDBEngineError(path + ": the in-memory file system is read-only",
                                  paradox::ErrorKind::Other);
  }
  void createFolder(const std::string& path) override {
    throw paradox::EDBEngineError(path + ": the in-memory file system is read-only",
                                  paradox::ErrorKind::Other);
  }
  void syncDir(const std::string&) override {}
  std::vector<paradox::DirEntry> list(const std::string& dir) override {
    std::vector<paradox::DirEntry> out;
    if (dir != kDir) return out;
    for (const auto& [name, bytes] : files_) out.push_back({name, false, false});
    return out;
  }
  bool exists(const std::string& path) override { return files_.count(nameOf(path)) != 0; }
  bool isDirectory(const std::string& path) override { return path == kDir; }
  std::unique_ptr<paradox::FileLock> lock(const std::string& path,
                                          paradox::LockMode mode) override {
    return std::make_unique<paradox::FileLock>(path, mode);
  }
  bool isInUse(const std::string&) override { return false; }
  bool isProtectedFromChange(const std::string&) override { return false; }
  std::string deletionRefusal(const std::string&) override {
    return "the in-memory file system is read-only";
  }
  std::string scratchFolder() override { return kDir; }
  paradox::FileOwnership fileOwnership(const std::string&) override { return {}; }
  void applyOwnership(const std::string& path, const paradox::FileOwnership&) override {
    throw paradox::EDBEngineError(path + ": the in-memory file system is read-only",
                                  paradox::ErrorKind::Other);
  }
  std::string writeRefusal(const std::string&) override {
    return "the in-memory file system is read-only";
  }
  std::unique_ptr<paradox::HeldFolder> createHeldFolder(const std::string& path) override {
    throw paradox::EDBEngineError(path + ": the in-memory file system is read-only",
                                  paradox::ErrorKind::Other);
  }
  bool isHeldOpen(const std::string&) override { return false; }
  paradox::FileFacts fileFacts(const std::string& path) override {
    const auto it = files_.find(nameOf(path));
    if (it == files_.end()) throw paradox::EDBEngineError(path + ": no such file",
                                                          paradox::ErrorKind::Missing);
    return {it->second.second, 0};
  }
  // Read-only: no room for anything new.
  std::uint64_t freeSpace(const std::string&) override { return 0; }

 private:
  static std::string nameOf(const std::string& path) {
    const std::string prefix = std::string(kDir) + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  }

  std::map<std::string, std::pair<const std::uint8_t*, std::size_t>> files_;
};

// Stops the run with a message when a property of the readers does not hold
// (a finding like any sanitizer report).
[[noreturn]] inline void propertyFailed(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace fuzzing
