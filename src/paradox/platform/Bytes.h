// Little-endian access for header and block structures, and the "modified
// big-endian" encoding of numeric record fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace paradox {

// `length` bytes from offset `from` of a record or buffer.
struct ByteSpan {
  std::size_t from, length;
};

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Big-endian unsigned of n bytes (n <= 8).
inline std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline void putBe(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Eight bytes of a sort key from `from` on, big-endian, a short key padded
// with zeros: a number that orders like the bytes. A smaller number means a
// smaller key; equal numbers say nothing, the keys themselves must tell.
inline std::uint64_t keyPrefix(std::string_view key, std::size_t from = 0) {
#if defined(__GNUC__)
  // Eight bytes there: one load.
  if constexpr (std::endian::native == std::endian::little) {
    if (from <= key.size() && key.size() - from >= 8) {
      std::uint64_t v;
      std::memcpy(&v, key.data() + from, 8);
      return __builtin_bswap64(v);
    }
  }
#endif
  std::uint64_t v = 0;
  for (std::size_t i = from; i < from + 8; ++i)
    v = (v << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return v;
}

}  // namespace paradox
