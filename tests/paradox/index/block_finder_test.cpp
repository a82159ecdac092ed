// BlockFinder: the block a record lives in is the last block whose first key
// is not after the record's key, exactly as a binary search over the first
// keys finds it, whatever the keys look like to its buckets (spread evenly,
// crowded under one prefix, shorter than a prefix, ending in zero bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "paradox/index/BlockFinder.h"

namespace {

using paradox::BlockFinder;

// The plain search the finder must agree with: the number of the last block
// whose first key is not after `key` (bytes compared unsigned), 0 when none.
std::uint16_t searched(const std::vector<std::string>& firstKeys,
                       const std::vector<std::uint16_t>& numbers, const std::string& key) {
  const auto upTo = std::upper_bound(firstKeys.begin(), firstKeys.end(), key) - firstKeys.begin();
  return upTo == 0 ? 0 : numbers[static_cast<std::size_t>(upTo - 1)];
}

TEST(BlockFinder, TheLastBlockWhoseFirstKeyIsNotAfterTheKey) {
  const std::vector<std::string> firstKeys = {"b", "d", "f"};
  const std::vector<std::uint16_t> numbers = {7, 3, 9};  // blocks need not come in number order
  const BlockFinder finder(firstKeys, numbers);
  const struct {
    std::string key;
    std::uint16_t block;
  } cases[] = {
      {"", 0},  {"a", 0},   {"azzz", 0}, {"b", 7}, {"b\x01", 7}, {"c", 7},
      {"d", 3}, {"dzz", 3}, {"e", 3},    {"f", 9}, {"z", 9},     {"\xFF\xFF", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(finder.blockOf(c.key), c.block) << c.key;
  EXPECT_EQ(BlockFinder({}, {}).blockOf("a"), 0) << "no block";
}

// Keys the first eight bytes cannot tell apart are told apart by the whole
// key: a long common prefix, a key that is a prefix of the next, zero bytes
// where a short key is padded with zeros, high bytes that must count as
// large.
TEST(BlockFinder, KeysThatShareTheirFirstEightBytes) {
  const std::vector<std::string> firstKeys = {
      std::string("abc", 3),
      std::string("abc\0", 4),
      std::string("abc\0\0\0\0\0\x01", 9),
      "abcdefgh",
      "abcdefgh\x01",
      "abcdefghij",
      "abcdefgh\x80",
      "abcdefgh\xFF",
      "\x80",
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01",
  };
  ASSERT_TRUE(std::is_sorted(firstKeys.begin(), firstKeys.end()));
  std::vector<std::uint16_t> numbers;
  for (std::size_t i = 0; i < firstKeys.size(); ++i)
    numbers.push_back(static_cast<std::uint16_t>(100 + i));
  const BlockFinder finder(firstKeys, numbers);
  std::vector<std::string> probes = {"",
                                     std::string("ab"),
                                     std::string("abc\0\0", 5),
                                     "abcdefg",
                                     "abcdefgh\x7F",
                                     "abcdefgi",
                                     "\x7F",
                                     "\xFF"};
  for (const auto& k : firstKeys) {
    probes.push_back(k);
    probes.push_back(k + '\0');
    probes.push_back(k + "\xFF");
    if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
  }
  for (const auto& p : probes)
    EXPECT_EQ(finder.blockOf(p), searched(firstKeys, numbers, p)) << testing::PrintToString(p);
}

// Many blocks, their first keys spread evenly (numbers as stored in keys),
// crowded under one prefix, or of any length and bytes: every probe finds
// the block the plain search finds.
TEST(BlockFinder, AgreesWithABinarySearchOnManyBlocks) {
  std::mt19937 rng(20240229);
  const auto bigEndian = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const auto randomKey = [&](std::size_t maxLength) {
    std::string k(rng() % (maxLength + 1), '\0');
    for (char& c : k) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    return k;
  };
  const struct {
    const char* what;
    std::function<std::string()> key;
  } shapes[] = {
      {"numbers", [&] { return bigEndian(static_cast<std::uint32_t>(rng() % 1000000)); }},
      {"one prefix", [&] { return "UGYFEL00" + randomKey(6); }},
      {"any bytes", [&] { return randomKey(12); }},
      {"short", [&] { return randomKey(3); }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    for (const std::size_t blocks : {1u, 2u, 7u, 300u, 5000u}) {
      std::vector<std::string> firstKeys;
      for (std::size_t i = 0; i < blocks; ++i) firstKeys.push_back(shape.key());
      std::sort(firstKeys.begin(), firstKeys.end());
      firstKeys.erase(std::unique(firstKeys.begin(), firstKeys.end()), firstKeys.end());
      std::vector<std::uint16_t> numbers;
      for (std::size_t i = 0; i < firstKeys.size(); ++i)
        numbers.push_back(static_cast<std::uint16_t>(rng() % 65535 + 1));
      const BlockFinder finder(firstKeys, numbers);
      for (int probe = 0; probe < 3000; ++probe) {
        const std::string k = probe % 3 == 0 ? firstKeys[rng() % firstKeys.size()] : shape.key();
        ASSERT_EQ(finder.blockOf(k), searched(firstKeys, numbers, k))
            << blocks << " blocks, key " << testing::PrintToString(k);
      }
    }
  }
}

}  // namespace
