// BatchFeed: the hand-off of records from the thread that reads them to the
// threads that take them, in batches, every taker in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paradox/platform/BatchFeed.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/Threads.h"

using namespace paradox;

// Records of 4 bytes, fed whole.
const std::vector<ByteSpan> kWhole4 = {{0, 4}};

// The feed hands every record to its thread once, in order, and passes a
// failure back; a feed dropped early stops its thread.
TEST(BatchFeed, TakesEveryRecordInOrderAndReportsAFailure) {
  for (const auto& [batch, batches] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 2}, {12, 2}, {12, 3}, {4096, 2}, {8, 32}}) {
    std::vector<std::uint32_t> seen;
    auto feed =
        BatchFeed::start(kWhole4, batch, batches, {[&](const std::uint8_t* r, std::uint16_t tag) {
                           std::uint32_t v;
                           std::memcpy(&v, r, 4);
                           EXPECT_EQ(tag, static_cast<std::uint16_t>(v * 3));
                           seen.push_back(v);
                         }});
    ASSERT_TRUE(feed);
    for (std::uint32_t v = 0; v < 1000; ++v)
      feed->add(reinterpret_cast<const std::uint8_t*>(&v), static_cast<std::uint16_t>(v * 3));
    feed->finish();
    ASSERT_EQ(seen.size(), 1000u) << batch;
    for (std::uint32_t v = 0; v < 1000; ++v) ASSERT_EQ(seen[v], v) << batch;
  }
  std::size_t taken = 0;
  auto failing =
      BatchFeed::start(kWhole4, 8, 4, {[&](const std::uint8_t*, std::uint16_t) {
                         if (++taken == 5)
                           throw EDBEngineError("the fifth record", paradox::ErrorKind::Other);
                       }});
  ASSERT_TRUE(failing);
  for (std::uint32_t v = 0; v < 100; ++v)
    failing->add(reinterpret_cast<const std::uint8_t*>(&v), 0);
  EXPECT_THROW(failing->finish(), EDBEngineError);
  EXPECT_EQ(taken, 5u);
  auto dropped = BatchFeed::start(kWhole4, 4, 8, {[](const std::uint8_t*, std::uint16_t) {}});
  ASSERT_TRUE(dropped);
  for (std::uint32_t v = 0; v < 100; ++v)
    dropped->add(reinterpret_cast<const std::uint8_t*>(&v), 0);
  dropped.reset();  // joins without finish()
  const ScopedThreadBudget none(0);
  EXPECT_FALSE(BatchFeed::start(kWhole4, 4, 2, {[](const std::uint8_t*, std::uint16_t) {}}));
}

// A feed of spans hands over each record's spans one after the other, in
// the order given, batches of few and of many records alike.
TEST(BatchFeed, HandsOverTheSpansOfEachRecord) {
  std::vector<std::uint8_t> records(300 * 40);
  for (std::size_t i = 0; i < records.size(); ++i)
    records[i] = static_cast<std::uint8_t>(i * 7 + i / 40);
  const std::vector<ByteSpan> spans = {{0, 4}, {9, 1}, {20, 13}, {39, 1}};
  for (const std::size_t batch : {std::size_t{1}, std::size_t{19}, std::size_t{4096}}) {
    std::vector<std::string> seen;
    auto feed = BatchFeed::start(spans, batch, 3, {[&](const std::uint8_t* r, std::uint16_t) {
                                   seen.emplace_back(reinterpret_cast<const char*>(r), 19);
                                 }});
    ASSERT_TRUE(feed);
    for (std::size_t i = 0; i < 300; ++i) feed->add(&records[i * 40], 0);
    feed->finish();
    ASSERT_EQ(seen.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) {
      std::string want;
      for (const ByteSpan& span : spans)
        want.append(reinterpret_cast<const char*>(&records[i * 40 + span.from]), span.length);
      ASSERT_EQ(seen[i], want) << "record " << i << ", batch " << batch;
    }
  }
}

// Several takers of one feed: each takes every record in order, however far
// the others are behind; a failing taker gets no record after its failure,
// the others go on, and finish() rethrows the failure of the first taker
// that failed. With threads for only some of the takers, there is no feed.
TEST(BatchFeed, EveryTakerTakesEveryRecordInOrder) {
  constexpr std::uint32_t kRecords = 5000;
  for (const auto& [batch, batches] :
       std::vector<std::pair<std::size_t, std::size_t>>{{4, 2}, {40, 3}, {400, 32}}) {
    constexpr std::size_t kTakers = 4;
    std::vector<std::vector<std::uint32_t>> seen(kTakers);
    std::vector<BatchFeed::Take> takers;
    for (std::size_t k = 0; k < kTakers; ++k)
      takers.push_back([&, k](const std::uint8_t* r, std::uint16_t tag) {
        std::uint32_t v;
        std::memcpy(&v, r, 4);
        // Takers 1 and 3 fail, at different records; the slow one lags.
        if ((k == 1 && v == 1234) || (k == 3 && v == 77))
          throw EDBEngineError("taker " + std::to_string(k), paradox::ErrorKind::Other);
        if (k == 2 && v % 256 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(tag, static_cast<std::uint16_t>(v));
        seen[k].push_back(v);
      });
    auto feed = BatchFeed::start(kWhole4, batch, batches, std::move(takers));
    ASSERT_TRUE(feed);
    for (std::uint32_t v = 0; v < kRecords; ++v)
      feed->add(reinterpret_cast<const std::uint8_t*>(&v), static_cast<std::uint16_t>(v));
    try {
      feed->finish();
      ADD_FAILURE() << "finish() did not rethrow";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(std::string(e.what()), "taker 1") << batch;
    }
    const std::vector<std::size_t> counts = {kRecords, 1234, kRecords, 77};
    for (std::size_t k = 0; k < kTakers; ++k) {
      ASSERT_EQ(seen[k].size(), counts[k]) << "taker " << k << ", batch " << batch;
      for (std::uint32_t v = 0; v < counts[k]; ++v) ASSERT_EQ(seen[k][v], v) << k;
    }
  }
  std::vector<BatchFeed::Take> three(3, [](const std::uint8_t*, std::uint16_t) {});
  const ScopedThreadBudget two(2);  // no engine thread runs now
  EXPECT_FALSE(BatchFeed::start(kWhole4, 4, 2, three));
}
