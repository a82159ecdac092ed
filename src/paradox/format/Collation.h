// The sort tables of the language drivers whose key orders this engine
// reproduces, and the sort keys they give.
//
// A language driver weighs each byte of its code page on three levels
// (primary: the letter; secondary: accent and, in most drivers, case;
// tertiary: unused by the drivers known here but honoured). Some bytes are
// flagged:
//   - compress: the byte may start a pair that weighs as one letter
//     (Hungarian "cs" sorts as one letter between "c" and "d");
//   - expand: the byte weighs as two letters (German "ß" as "ss": its own
//     weight, then that of the second letter of its expansion);
//   - both flags: an ignorable "special" character, left out of the letters
//     and compared only when all else is equal, by position.
// Two values compare by the sequence of their primary weights (a value that
// is a prefix of the other first); then by their secondary weights, the
// first difference deciding (the last one for a driver whose secondary
// order is reversed); then by their tertiary weights; then by which has the
// first half of an expansion where the other has a plain letter (the
// expansion after); then by their special characters, the one whose first
// special character comes earlier first, then by its weight.
//
// The tables are generated (tools/gen_collations.py) from the drivers'
// published sort tables; the build does not need those.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace paradox::detail {

struct CollationEntry {
  std::uint8_t primary;
  std::uint8_t secondary;
  std::uint8_t tertiary;
  std::uint8_t expand;    // 1: weighs as two letters (see Expansion)
  std::uint8_t compress;  // 1: may start a CompressionPair
};

// Two bytes that weigh as one letter.
struct CompressionPair {
  std::uint8_t first;
  std::uint8_t second;
  CollationEntry weight;
};

// A byte that weighs as two: its own entry, then the entry of `second`.
// (`first` names the letter its own entry stands for.)
struct Expansion {
  std::uint8_t byte;
  std::uint8_t first;
  std::uint8_t second;
};

// One language driver's sort tables, as generated.
struct CollationTable {
  const char* name;  // as table headers spell it, e.g. "anhundc"
  std::uint16_t codePage;
  bool reverseSecondary;
  int sortOrderId;                // the header's sort-order byte when known, else -1
  const CollationEntry* entries;  // 256
  const std::uint8_t* upper;      // 256: the driver's upper-case map
  const CompressionPair* pairs;
  std::size_t pairCount;
  const Expansion* expansions;
  std::size_t expansionCount;
};

// Every driver this engine has tables for.
std::span<const CollationTable> collationTables();

// The driver of that name (letter case ignored), or nullptr.
const CollationTable* findCollation(std::string_view name);
// The driver known by that sort-order byte, or nullptr.
const CollationTable* findCollationById(std::uint8_t id);

// The sort key of one value under one driver: memcmp of two keys (unsigned
// bytes, shorter first on a common prefix) has the sign of the driver's
// comparison of the values. The key is prefix-free (its primary part ends in
// a 0 byte, which no primary weight is, and what follows has a length fixed
// by the primary part), so the keys of the fields of a composite index can
// be concatenated. `in` is the value itself, without its NUL padding.
class CollationKeyMaker {
 public:
  explicit CollationKeyMaker(const CollationTable& table);
  void append(std::string_view in, std::string& out) const;
  const CollationTable& table() const { return table_; }

 private:
  static void appendMarks(bool any, const char* marks, std::size_t letters, std::string& out);

  const CollationTable& table_;
  bool plain_;       // no byte compresses, expands or is special
  bool tertiary_;    // some weight has a tertiary level
  bool expansions_;  // some byte expands
  bool specials_;    // some byte is special
  // For a byte pair (first * 256 + second): 1 + the index of its
  // CompressionPair, 0 when the pair does not compress. Empty without pairs.
  std::basic_string<std::uint8_t> pairIndex_;
  // For an expanding byte: the entry of the second letter of its expansion.
  const CollationEntry* expansionSecond_[256] = {};
};

}  // namespace paradox::detail
