// RewritesAhead on jobs that take their time and only count: while the
// caller takes one rewrite, at most the next one is prepared on another
// thread, and only when the disk's free space covers the room of both;
// otherwise, or when the free space cannot be read, every rewrite is
// prepared on the caller's thread when it is taken, as without threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/RewritesAhead.h"

namespace {

using paradox::RewritesAhead;

struct Case {
  const char* what;
  std::function<std::uint64_t()> freeSpace;
  bool ahead;  // whether any job goes ahead
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

constexpr std::uint64_t kRoom = 100;  // each job's

class Preparing : public ::testing::TestWithParam<Case> {};

TEST_P(Preparing, AtMostTheNextOneAheadAndOnlyWhenTheDiskHasRoomForBoth) {
  const Case& c = GetParam();
  const paradox::ScopedThreadBudget threads(8);
  std::mutex mutex;
  std::size_t taken = 0, started = 0, mostOutstanding = 0, elsewhere = 0;
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<RewritesAhead::Job> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back({"t" + std::to_string(i), kRoom, [&](const paradox::ProgressFn&) {
                      {
                        std::lock_guard<std::mutex> lock(mutex);
                        ++started;
                        // Started and not yet handed over: the one taken and
                        // those ahead of it.
                        mostOutstanding = std::max(mostOutstanding, started - taken);
                        if (std::this_thread::get_id() != caller) ++elsewhere;
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      return std::make_unique<paradox::PreparedRewrite>(nullptr, nullptr);
                    }});
  }
  {
    RewritesAhead ahead(std::move(jobs), {}, c.freeSpace);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NE(ahead.take(i), nullptr);
      std::lock_guard<std::mutex> lock(mutex);
      ++taken;
      EXPECT_LE(started, taken + 1) << "more than the next one prepared ahead of " << i;
    }
  }
  EXPECT_EQ(started, 4u);
  if (c.ahead) {
    EXPECT_GT(elsewhere, 0u);
    EXPECT_LE(mostOutstanding, 2u);
  } else {
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ(mostOutstanding, 1u);
  }
}

const Case kCases[] = {
    {"room for both", [] { return 2 * kRoom; }, true},
    {"room for one only", [] { return 2 * kRoom - 1; }, false},
    {"no room", [] { return std::uint64_t{0}; }, false},
    {"free space unknown",
     []() -> std::uint64_t { throw paradox::EDBEngineError("Cannot read the free space of /x"); },
     false},
};

INSTANTIATE_TEST_SUITE_P(RewritesAhead, Preparing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Case" + std::to_string(info.index);
                         });

}  // namespace
