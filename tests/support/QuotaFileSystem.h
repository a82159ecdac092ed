// A FileSystem for tests with a quota: the disk of a shop whose room runs
// out. It wraps another FileSystem (usually the real one) and counts the
// room the live files take: those in the folder it is given when it starts,
// and every file created through it, less the files removed, a rename
// counting the file it replaces as removed. Each file takes whole units of
// kUnit bytes, as a disk gives out its blocks (and so a journal whose
// temporary names grow by a digit from one run to the next takes the same
// room). A write
// that would take the live files past the quota fails with "No space left
// on device" (kind DiskFull) and writes nothing; freeSpace() is what is
// left of the quota.
// It also keeps the most the live files ever took (peak()) and each write
// that took them higher than any write before it, with its file (highs()):
// the quotas at which a run's outcome may change (a run that deletes files
// first may need less room than the folder takes at its start).
//
// Threads: every call may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "paradox/platform/FileSystem.h"

namespace kalvon::test {

class QuotaFileSystem final : public paradox::ForwardingFileSystem {
 public:
  static constexpr std::uint64_t kUnit = 4096;

  // The files directly in `dir` count from the start.
  QuotaFileSystem(paradox::FileSystem& inner, const std::string& dir, std::uint64_t quota);

  std::uint64_t live() const;
  // The least the live files took before a write that took more room: a
  // quota below it leaves room for no write at all.
  std::uint64_t lowest() const;
  std::uint64_t peak() const;
  struct High {
    std::string path;    // the file written
    std::uint64_t live;  // the live files' bytes after the write
  };
  std::vector<High> highs() const;
  // Whether a write was refused.
  bool refused() const;

  std::unique_ptr<paradox::WritableFile> create(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  std::uint64_t freeSpace(const std::string& dir) override;

 private:
  friend class QuotaWritableFile;
  // Makes the file at `path` `end` bytes long, or throws DiskFull.
  void grow(const std::string& path, std::uint64_t end);
  static std::uint64_t roomOf(std::uint64_t bytes) { return (bytes + kUnit - 1) / kUnit * kUnit; }

  mutable std::mutex mutex_;
  const std::uint64_t quota_;
  std::map<std::string, std::uint64_t> sizes_;  // bytes of each live file
  std::uint64_t live_ = 0, peak_ = 0;
  std::uint64_t highest_ = 0;          // the most after a write
  std::uint64_t lowest_ = UINT64_MAX;  // the least before a write that took more room
  std::vector<High> highs_;
  bool refused_ = false;
};

}  // namespace kalvon::test
