// The block of a record by its key (see BlockFinder.h).
#include "paradox/index/BlockFinder.h"

#include <algorithm>
#include <utility>

#include "paradox/platform/Bytes.h"

namespace paradox {

// The first keys' leading 8 bytes as numbers that order like them settle
// most of the search without touching the keys. The records come in random
// key order, so the search must touch little memory: the range of the
// prefixes is cut into as many equal buckets as there are blocks (rounded
// up to a power of two), each knowing its first block. Keys spread evenly
// (numbers, dates) find their block in a step or two; crowded buckets are
// searched like the whole list would be.
BlockFinder::BlockFinder(std::vector<std::string> firstKeys, std::vector<std::uint16_t> numbers)
    : firstKeys_(std::move(firstKeys)), numbers_(std::move(numbers)) {
  firstPrefixes_.resize(firstKeys_.size());
  for (std::size_t i = 0; i < firstKeys_.size(); ++i) firstPrefixes_[i] = keyPrefix(firstKeys_[i]);
  const std::size_t n = firstPrefixes_.size();
  least_ = n ? firstPrefixes_.front() : 0;
  most_ = n ? firstPrefixes_.back() : 0;
  while (shift_ < 63 && ((most_ - least_) >> shift_) >= std::max<std::uint64_t>(n, 1)) ++shift_;
  const std::size_t buckets = n ? static_cast<std::size_t>((most_ - least_) >> shift_) + 1 : 0;
  bucketStart_.assign(buckets + 1, static_cast<std::uint32_t>(n));
  for (std::size_t i = n; i-- > 0;)
    bucketStart_[static_cast<std::size_t>((firstPrefixes_[i] - least_) >> shift_)] =
        static_cast<std::uint32_t>(i);
  for (std::size_t b = buckets; b-- > 0;)
    bucketStart_[b] = std::min(bucketStart_[b], bucketStart_[b + 1]);
}

std::size_t BlockFinder::blocksUpTo(std::string_view k) const {
  const std::size_t n = firstPrefixes_.size();
  const std::uint64_t p = keyPrefix(k);
  if (n == 0 || p < least_) return 0;
  if (p > most_) return n;
  const auto bucket = static_cast<std::size_t>((p - least_) >> shift_);
  const auto from = firstPrefixes_.begin() + bucketStart_[bucket];
  const auto to = firstPrefixes_.begin() + bucketStart_[bucket + 1];
  const auto hi = static_cast<std::size_t>(std::upper_bound(from, to, p) - firstPrefixes_.begin());
  if (hi == 0 || firstPrefixes_[hi - 1] != p) return hi;
  // Keys with the same prefix (all in this bucket) are told apart by the
  // whole key.
  const auto lo = static_cast<std::size_t>(
      std::lower_bound(from, firstPrefixes_.begin() + static_cast<std::ptrdiff_t>(hi), p) -
      firstPrefixes_.begin());
  return static_cast<std::size_t>(
      std::upper_bound(firstKeys_.begin() + static_cast<std::ptrdiff_t>(lo),
                       firstKeys_.begin() + static_cast<std::ptrdiff_t>(hi), k) -
      firstKeys_.begin());
}

std::uint16_t BlockFinder::blockOf(std::string_view key) const {
  const std::size_t upTo = blocksUpTo(key);
  return upTo == 0 ? 0 : numbers_[upTo - 1];
}

}  // namespace paradox
