// The buffer pool: large buffers kept between readings for the next taker.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "paradox/platform/BufferPool.h"

// The buffers kept between readings: one given back is the one the next
// taker of no more bytes gets, two takers never share one, small ones are
// not kept, and what is kept stays within its bounds, the largest first.
TEST(BufferPool, KeepsLargeBuffersForTheNextTakerWithinItsBounds) {
  namespace bp = paradox::bufferpool;
  // What earlier tests of this process left in the pool (all tests run in
  // one process under Wine) is taken out first, so that the best fit below
  // is the buffer this test keeps.
  while (paradox::bytesKept() > 0) (void)paradox::takeBuffer(bp::kLeastKept);
  // An odd size no other test's buffer has: the best fit is this one.
  const std::size_t n = (std::size_t{3} << 20) + 7 * 4096 + 13;
  std::vector<std::uint8_t> a = paradox::takeBuffer(n);
  ASSERT_GE(a.size(), n);
  a[n - 1] = 0x5A;
  const std::uint8_t* at = a.data();
  paradox::keepBuffer(std::move(a));
  {
    const paradox::PooledBuffer again(n);
    EXPECT_EQ(again.bytes.data(), at);
    EXPECT_EQ(again.bytes[n - 1], 0x5A);  // kept as it was left
    const paradox::PooledBuffer other(n);
    EXPECT_NE(other.bytes.data(), at);
    EXPECT_GE(other.bytes.size(), n);
  }
  const std::size_t before = paradox::bytesKept();
  paradox::keepBuffer(std::vector<std::uint8_t>(bp::kLeastKept - 1));
  EXPECT_EQ(paradox::bytesKept(), before);

  for (int i = 0; i < 20; ++i)
    paradox::keepBuffer(std::vector<std::uint8_t>((std::size_t{1} << 20) * (1 + i % 9)));
  EXPECT_LE(paradox::bytesKept(), bp::kMostKeptBytes);
  // The 9 MiB ones stay in place of smaller ones.
  const paradox::PooledBuffer large((std::size_t{9} << 20) - 1);
  EXPECT_EQ(large.bytes.size(), std::size_t{9} << 20);
}
