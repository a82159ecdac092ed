// Large I/O buffers kept for the next table read or written.
//
// Memory the system hands out fresh costs a page fault and a page cleared
// for every 4 KiB the first time it is touched. A table is read through
// windows of up to a few megabytes, each in a buffer made for that reading,
// and a version change or a maintenance run reads dozens of tables and
// index files one after another: each reading's buffers are kept here for
// the next instead of going back to the system.
//
// Guarantee: a buffer taken is at least as large as asked, and no other
// taker has it until it is given back; its bytes are whatever the last
// user left. At most kMostKept buffers and kMostKeptBytes bytes are kept
// (the rest are freed); smaller buffers than kLeastKept are not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace paradox {

namespace bufferpool {
inline constexpr std::size_t kLeastKept = std::size_t{64} << 10;
inline constexpr std::size_t kMostKept = 8;
inline constexpr std::size_t kMostKeptBytes = std::size_t{40} << 20;
}  // namespace bufferpool

// A buffer of at least `n` bytes (its size): the smallest one kept that is
// large enough, else a new one.
std::vector<std::uint8_t> takeBuffer(std::size_t n);

// Keeps `buffer` for a later takeBuffer(), or frees it. Never fails: it is
// called from destructors, where memory may have run out.
void keepBuffer(std::vector<std::uint8_t>&& buffer) noexcept;

// How many bytes the buffers kept now hold (for tests).
std::size_t bytesKept();

// A buffer taken for as long as it lives, given back when it ends.
class PooledBuffer {
 public:
  explicit PooledBuffer(std::size_t n) : bytes(takeBuffer(n)) {}
  ~PooledBuffer() { keepBuffer(std::move(bytes)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::vector<std::uint8_t> bytes;
};

}  // namespace paradox
