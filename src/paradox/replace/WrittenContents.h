// The contents of a file as it is written: its size and the hash a journal
// records (chunkedContentHash(), ReplacementJournal.h), followed as the bytes
// pass, so that a commit need not read its new files back.
//
// Each chunk is hashed once it is complete, except the first, which is kept
// in memory until the end: writers patch their header there after the rest.
// A patch of another chunk already hashed marks it; contents() reads back
// only the chunks so marked. A write past the end (which would leave a hole)
// or one that failed makes the contents unknown: the file must then be read
// back whole.
//
// One file's writes come from one thread at a time, as FileSystem.h says;
// so do the calls here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "paradox/platform/FileSystem.h"
#include "paradox/replace/ReplacementJournal.h"

namespace paradox {

class WrittenContents {
 public:
  // n bytes were appended at the end.
  void appended(const void* data, std::size_t n);
  // n bytes were written over at offset.
  void patched(std::uint64_t offset, const void* data, std::size_t n);
  // The file was written in a way followed here no more.
  void lose() { known_ = false; }

  std::uint64_t size() const { return size_; }
  bool known() const { return known_; }
  // Whether contents() reads the file: some chunk was patched after it was
  // hashed.
  bool needsFile() const { return !dirty_.empty(); }

  // What the file holds; `file` (the file itself, needed only when
  // needsFile()) gives the chunks patched after they were hashed. nullopt
  // when the contents are not known, or the file is not as long as what
  // was written to it: it must be read back whole.
  std::optional<FileContents> contents(const ReadableFile* file) const;

 private:
  bool known_ = true;
  std::uint64_t size_ = 0;
  std::string head_;                   // the first chunk's bytes (all of a small file)
  std::string tail_;                   // the bytes of the last chunk after the first, while partial
  std::vector<std::uint64_t> hashes_;  // the hashes of the complete chunks after the first
  std::set<std::uint64_t> dirty_;      // chunks patched after they were hashed (by number)
};

}  // namespace paradox
