// RecordFingerprint: two collections of records have equal fingerprints when
// they hold the same records the same number of times, in whatever order,
// and different ones when they differ in any way: a record's byte or
// length, how many times it occurs, where one record ends and the next
// begins.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "paradox/index/RecordFingerprint.h"

namespace {

using paradox::RecordFingerprint;

RecordFingerprint of(const std::vector<std::string>& records) {
  RecordFingerprint f;
  for (const auto& r : records) f.add(r);
  return f;
}

std::vector<std::string> randomRecords(std::mt19937& rng, std::size_t count) {
  std::vector<std::string> records;
  for (std::size_t i = 0; i < count; ++i) {
    std::string r(rng() % 40, '\0');
    for (char& c : r) c = static_cast<char>(rng());
    records.push_back(r);
  }
  return records;
}

TEST(RecordFingerprint, TheOrderOfTheRecordsDoesNotCount) {
  std::mt19937 rng(7);
  std::vector<std::string> records = randomRecords(rng, 500);
  records.push_back(records[3]);  // a record twice
  records.push_back("");          // an empty record
  const RecordFingerprint first = of(records);
  EXPECT_EQ(first.count(), records.size());
  for (int shuffle = 0; shuffle < 5; ++shuffle) {
    std::shuffle(records.begin(), records.end(), rng);
    EXPECT_TRUE(of(records) == first);
  }
  EXPECT_TRUE(of({}) == RecordFingerprint{});
}

TEST(RecordFingerprint, CollectionsThatDifferDiffer) {
  const struct {
    const char* what;
    std::vector<std::string> a, b;
  } cases[] = {
      {"one record more", {"abc"}, {"abc", "abc"}},
      {"the same count, other multiplicities", {"a", "a", "b"}, {"a", "b", "b"}},
      {"an empty record against none", {}, {""}},
      {"a trailing zero byte", {"ab"}, {std::string("ab\0", 3)}},
      {"zeros of another length", {std::string(8, '\0')}, {std::string(9, '\0')}},
      {"split elsewhere", {"ab", "c"}, {"a", "bc"}},
      {"bytes traded between records", {"abcdefgh12", "ijklmnop34"}, {"abcdefgh34", "ijklmnop12"}},
      {"sixteen bytes, halves swapped", {"0123456789ABCDEF"}, {"89ABCDEF01234567"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(of(c.a) == of(c.b)) << c.what;
}

// Every single bit of a record counts, wherever it lies: in one of its
// eight-byte words or in the bytes after them.
TEST(RecordFingerprint, EveryBitOfARecordCounts) {
  std::mt19937 rng(11);
  const std::vector<std::string> others = randomRecords(rng, 20);
  for (const std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u}) {
    std::string record(length, '\0');
    for (char& c : record) c = static_cast<char>(rng());
    std::vector<std::string> all = others;
    all.push_back(record);
    const RecordFingerprint original = of(all);
    for (std::size_t bit = 0; bit < length * 8; ++bit) {
      all.back() = record;
      all.back()[bit / 8] = static_cast<char>(all.back()[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(of(all) == original) << length << " bytes, bit " << bit;
    }
  }
}

}  // namespace
