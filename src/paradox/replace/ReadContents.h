// The contents of an old file as a rewrite reads it: the hashes a journal
// records (chunkedContentHash(), ReplacementJournal.h) of the chunks it
// read whole, so that a commit replacing the file need not read it again.
//
// A file a rewrite reads whole in file order while it holds the table's
// lock (the .DB a layout change copies) is opened through watchReads(); the
// chunks the reads covered from their first byte to their last, in order,
// are hashed as they pass. contents() reads from the file only the chunks
// not so covered (free blocks the chain skips, a header read in parts).
// What is recorded is what the rewrite read: should another program change
// the file meanwhile, it matches neither the file before nor after, and a
// recovery holds the journal back, as it does for a change after the commit.
//
// The reads may come from several threads (a read-ahead thread), one at a
// time or not: each is taken under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paradox/platform/FileSystem.h"
#include "paradox/replace/ReplacementJournal.h"

namespace paradox {

class ReadContents {
 public:
  explicit ReadContents(std::uint64_t size);

  // n bytes at offset were read from the file.
  void read(std::uint64_t offset, const void* data, std::size_t n);

  // What the file held as read; `file` (the file at the same path, opened
  // now) gives the chunks not read whole. nullopt when it is not the size
  // it was when read: it must be read again whole.
  std::optional<FileContents> contents(const ReadableFile& file) const;

  // Bytes contents() would read from the file.
  std::uint64_t bytesLeftToRead() const;

 private:
  void take(const unsigned char* p, std::size_t n);

  mutable std::mutex m_;
  const std::uint64_t size_;
  std::vector<std::optional<std::uint64_t>> chunks_;  // the hash of each chunk read whole
  std::uint64_t at_ = 0;                              // the next byte the running hash takes
  std::uint64_t running_ = 0;                         // the running chunk's hash so far
  std::string pending_;  // its bytes after the last whole 8-byte word (see contentHash())
};

// `file`, whose reads also go to `seen`.
std::unique_ptr<ReadableFile> watchReads(std::unique_ptr<ReadableFile> file,
                                         std::shared_ptr<ReadContents> seen);

}  // namespace paradox
