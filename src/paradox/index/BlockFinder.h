// Finds the data block a record lives in from its key, among the blocks of
// a table as written: the last block whose first record's key is not after
// the record's own.
//
// Guarantee: the answer is exactly what a binary search over the blocks'
// first keys gives; the buckets below only make it fast for keys that come
// in random order (each lookup touches little memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace paradox {

class BlockFinder {
 public:
  // `firstKeys[i]`: the sort key of the first record of block `numbers[i]`,
  // rising with i (byte comparison orders them).
  BlockFinder(std::vector<std::string> firstKeys, std::vector<std::uint16_t> numbers);

  // The number of the block a record with sort key `key` lives in; 0 when
  // the key comes before the first block's first key (or there is no block).
  std::uint16_t blockOf(std::string_view key) const;

 private:
  // The number of blocks whose first key is not after `key`.
  std::size_t blocksUpTo(std::string_view key) const;

  std::vector<std::string> firstKeys_;
  std::vector<std::uint64_t> firstPrefixes_;
  std::vector<std::uint16_t> numbers_;
  std::uint64_t least_ = 0, most_ = 0;
  unsigned shift_ = 0;
  std::vector<std::uint32_t> bucketStart_;
};

}  // namespace paradox
