// The redo journal of a FileReplacement as bytes (see FileReplacement.h for
// what the journal is for).
//
// Layout (little-endian):
//   0   8  magic "KVRPLJ03"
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
//   Contents: u8 1 and u64 size + u64 hash (chunkedContentHash()), or u8 0
//   for no file.
//
// Journals of the earlier layouts still decode: "KVRPLJ02", the same bytes
// with hashes chained over the whole file (contentHash() from seed 0,
// continued piece by piece), and "KVRPLJ01", the names only, with
// `verifiable` false: it says what to rename and delete but not what the
// files held when it was written. `hashing` says which a journal holds.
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

// How the hashes of a journal's FileContents were computed.
enum class ContentHashing {
  None,     // "KVRPLJ01": no contents recorded
  Chained,  // "KVRPLJ02": contentHash() chained over the whole file
  Chunked,  // "KVRPLJ03": chunkedContentHash()
};

struct ReplacementJournal {
  std::string base;  // the table's file name without extension
  std::vector<JournalRename> renames;
  std::vector<JournalFile> removals;
  // Files the new ones were made from and that stay (the table's .DB when
  // only its indexes are rebuilt).
  std::vector<JournalFile> sources;
  bool verifiable = true;  // false for the earliest layout, which holds no contents
  // Chunked when written now; Chained writes (and decodes from) "KVRPLJ02".
  ContentHashing hashing = ContentHashing::Chunked;
};

// The size of the fixed part, and the largest journal ever read.
inline constexpr std::size_t kJournalHeaderSize = 16;
inline constexpr std::uint64_t kMaxJournalSize = 1 << 20;

// In the layout `journal.hashing` says: "KVRPLJ03" for Chunked (what a
// commit writes), "KVRPLJ02" for Chained (what the earlier version wrote).
std::string encodeJournal(const ReplacementJournal& journal);
// The same journal in the earlier layout (names only): what an earlier
// version left, for the tests of reading one.
std::string encodeJournalOfEarlierLayout(const ReplacementJournal& journal);
// The hash of FileContents: a 64-bit hash of `n` bytes, continued from
// `seed` (0 for the first piece); the same on every platform.
std::uint64_t contentHash(const void* data, std::size_t n, std::uint64_t seed);

// The hash of FileContents in the current layout. The file is cut into
// kContentChunk-byte chunks (the last one shorter); each chunk is hashed
// alone (contentHash() from seed 0), and the file's hash is contentHash()
// over those hashes (8 bytes each, little-endian) followed by the size. A
// chunk's bytes can thus be hashed as they are written and a chunk patched
// later hashed again alone. Two files differing in one byte differ in that
// chunk's hash, and so in the file's.
inline constexpr std::size_t kContentChunk = std::size_t{1} << 16;  // a multiple of 8
std::uint64_t combineChunkHashes(const std::vector<std::uint64_t>& chunkHashes, std::uint64_t size);
// The same for `n` bytes held in memory (a whole file).
std::uint64_t chunkedContentHash(const void* data, std::size_t n);

// The journal the bytes hold, or nullopt when they are torn or damaged.
std::optional<ReplacementJournal> decodeJournal(const std::string& bytes);

}  // namespace paradox
