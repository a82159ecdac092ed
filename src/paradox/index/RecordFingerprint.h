// A fingerprint of a collection of records that does not depend on their
// order: two collections holding the same records the same number of times
// have equal fingerprints, and two that differ have different ones but with
// a chance of about one in 2^64 per lane. Used to check that an index holds
// exactly the records of its table without sorting either side.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace paradox {

class RecordFingerprint {
 public:
  void add(std::string_view bytes) {
    std::uint64_t a = 0x9E3779B97F4A7C15ull ^ bytes.size();
    std::uint64_t b = 0xC2B2AE3D27D4EB4Full + bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      a = mix(a ^ w);
      b = mix(b + (w ^ 0x5851F42D4C957F2Dull));
    }
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, bytes.size() - i);
    sums_[0] += mix(a ^ w ^ 0x1);
    sums_[1] += mix(b + (w ^ 0x2));
    ++count_;
  }

  std::uint64_t count() const { return count_; }

  friend bool operator==(const RecordFingerprint&, const RecordFingerprint&) = default;

 private:
  // The finalizer of MurmurHash3: every input bit changes about half of the
  // output bits.
  static std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return k;
  }

  std::uint64_t sums_[2] = {0, 0};
  std::uint64_t count_ = 0;
};

}  // namespace paradox
