// The redo journal of a FileReplacement as bytes (see FileReplacement.h for
// what the journal is for).
//
// Layout (little-endian):
//   0   8  magic "KVRPLJ02"
//   8   4  payload length
//   12  4  CRC-32 of the payload
//   16     payload: u16 length + table base;
//                   u16 count, then per rename: u16 length + temporary name,
//                                               u16 length + final name,
//                                               the final's contents found,
//                                               the temporary's contents;
//                   u16 count, then per deletion: u16 length + name,
//                                                 its contents found;
//                   u16 count, then per file read: u16 length + name,
//                                                  its contents found.
//   Contents: u8 1 and u64 size + u64 hash (contentHash()), or u8 0 for
//   no file.
//
// A journal of the earlier layout ("KVRPLJ01": the names only) still
// decodes, with `verifiable` false: it says what to rename and delete but
// not what the files held when it was written.
//
// Guarantee: decodeJournal() accepts only whole journals: the magic, the
// length and the checksum right, every count and length inside the payload
// and nothing after it. A torn or damaged journal decodes to nothing. It
// does not judge the names; FileReplacement obeys a journal only when every
// name in it is one of its own table's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace paradox {

// What a file held when the journal was written: present or not, and then
// its size and a hash of every byte.
struct FileContents {
  bool present = false;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  bool operator==(const FileContents&) const = default;
};

struct JournalRename {
  std::string temp;
  std::string fin;
  FileContents finalBefore;  // the file the rename replaces (or none)
  FileContents written;      // the new file, as it was flushed
};

struct JournalFile {
  std::string name;
  FileContents found;
};

struct ReplacementJournal {
  std::string base;  // the table's file name without extension
  std::vector<JournalRename> renames;
  std::vector<JournalFile> removals;
  // Files the new ones were made from and that stay (the table's .DB when
  // only its indexes are rebuilt).
  std::vector<JournalFile> sources;
  bool verifiable = true;  // false for the earlier layout, which holds no contents
};

// The size of the fixed part, and the largest journal ever read.
inline constexpr std::size_t kJournalHeaderSize = 16;
inline constexpr std::uint64_t kMaxJournalSize = 1 << 20;

std::string encodeJournal(const ReplacementJournal& journal);
// The same journal in the earlier layout (names only): what an earlier
// version left, for the tests of reading one.
std::string encodeJournalOfEarlierLayout(const ReplacementJournal& journal);
// The hash of FileContents: a 64-bit hash of `n` bytes, continued from
// `seed` (0 for the first piece); the same on every platform.
std::uint64_t contentHash(const void* data, std::size_t n, std::uint64_t seed);

// The journal the bytes hold, or nullopt when they are torn or damaged.
std::optional<ReplacementJournal> decodeJournal(const std::string& bytes);

}  // namespace paradox
