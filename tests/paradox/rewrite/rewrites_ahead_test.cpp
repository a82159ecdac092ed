// RewritesAhead on jobs that take their time and only count: while the
// caller takes one rewrite, the ones after it are prepared on other threads
// only as far as the disk's free space covers the room of the caller's and
// of every one prepared and not yet taken; otherwise, or when the free space
// cannot be read, every rewrite is prepared on the caller's thread when it
// is taken, as without threads.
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
  std::size_t outstanding;  // jobs started and not yet taken, at most
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

constexpr std::uint64_t kRoom = 100;  // each job's

class Preparing : public ::testing::TestWithParam<Case> {};

TEST_P(Preparing, AheadOnlyAsFarAsTheDiskHasRoomForAllNotYetTaken) {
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
      EXPECT_LE(started, taken + c.outstanding - 1) << "too many prepared ahead of " << i;
    }
  }
  EXPECT_EQ(started, 4u);
  EXPECT_LE(mostOutstanding, c.outstanding);
  if (c.outstanding > 1)
    EXPECT_GT(elsewhere, 0u);
  else
    EXPECT_EQ(elsewhere, 0u);
}

const Case kCases[] = {
    {"room for all four", [] { return 4 * kRoom; }, 4},
    {"room for three", [] { return 3 * kRoom; }, 3},
    {"room for two", [] { return 2 * kRoom; }, 2},
    {"room for one only", [] { return 2 * kRoom - 1; }, 1},
    {"no room", [] { return std::uint64_t{0}; }, 1},
    {"free space unknown",
     []() -> std::uint64_t {
       throw paradox::EDBEngineError("Cannot read the free space of /x", paradox::ErrorKind::Other);
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(RewritesAhead, Preparing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Case" + std::to_string(info.index);
                         });

}  // namespace
