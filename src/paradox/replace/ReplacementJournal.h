// The redo journal of a FileReplacement as bytes (see FileReplacement.h for
// what the journal is for).
//
// Layout (little-endian):
//   0   8  magic "KVRPLJ01"
//   8   4  payload length
//   12  4  CRC-32 of the payload
//   16     payload: u16 length + table base;
//                   u16 count, then per rename: u16 length + temporary name,
//                                               u16 length + final name;
//                   u16 count, then per deletion: u16 length + name.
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

struct ReplacementJournal {
  std::string base;  // the table's file name without extension
  std::vector<std::pair<std::string, std::string>> renames;  // temporary -> final
  std::vector<std::string> removals;
};

// The size of the fixed part, and the largest journal ever read.
inline constexpr std::size_t kJournalHeaderSize = 16;
inline constexpr std::uint64_t kMaxJournalSize = 1 << 20;

std::string encodeJournal(const ReplacementJournal& journal);
// The journal the bytes hold, or nullopt when they are torn or damaged.
std::optional<ReplacementJournal> decodeJournal(const std::string& bytes);

}  // namespace paradox
