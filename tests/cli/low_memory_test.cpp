// Every command short of memory (its address space limited, as `ulimit -v`
// limits it) at a range of sizes: it ends, under a time limit, either done
// or with a clear error, never killed by a signal, and loses nothing: the
// table's records are all there afterwards, and the same command run with
// memory enough leaves a folder that verifies.
//
// KALVON_LOW_MEMORY_MB="16,20,..." runs other sizes (megabytes).
//
// The version change and the maintenance are also swept over many sizes in
// small steps, where a thread of theirs may be the one that meets the limit
// first: KALVON_LOW_MEMORY_SWEEP="FROM,TO,STEP[,ROUNDS]" (megabytes) sweeps
// another range, ROUNDS times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "support/CliRunLimited.h"

namespace kalvon::test {
namespace {

// A sanitizer's shadow memory takes far more address space than any limit
// tried here: there every run would fail before it starts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

constexpr std::chrono::seconds kTimeLimit{30};

// From too little to start most work to enough for all of it, across the
// sizes where the threads' stacks and the buffers stop fitting.
std::vector<std::uint64_t> sizesInMegabytes() {
  std::vector<std::uint64_t> sizes = {20, 32, 64};
  if (const char* env = std::getenv("KALVON_LOW_MEMORY_MB"); env && *env) {
    sizes.clear();
    std::istringstream in(env);
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) sizes.push_back(std::stoull(item));
  }
  return sizes;
}

// A database whose ugyfel.DB is large enough (over a megabyte) to be read
// ahead and written behind on threads of their own; made once per layout.
const std::string& largerDemo(const std::string& layout) {
  static TempDir root;
  static std::map<std::string, std::string> made;
  if (auto it = made.find(layout); it != made.end()) return it->second;
  const std::string dir = root.file(layout);
  const CliResult r = runCli({"demo", dir, "--clients", "4000", "--layout", layout});
  if (r.status != 0) throw std::runtime_error("demo failed: " + r.err);
  return made.emplace(layout, dir).first->second;
}

struct Command {
  const char* name;
  const char* layout;
  std::vector<std::string> args;  // after the folder
};

void PrintTo(const Command& c, std::ostream* os) {
  *os << c.name;
}

class LowMemory : public ::testing::TestWithParam<Command> {};

TEST_P(LowMemory, EndsDoneOrWithAClearErrorAndLosesNothing) {
  if (kUnderSanitizer) GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's build";
  const Command& c = GetParam();
  const std::string& demo = largerDemo(c.layout);
  const CliResult dumpBefore = runCli({"dump", demo, "ugyfel"});
  ASSERT_EQ(dumpBefore.status, 0) << dumpBefore;
  for (const std::uint64_t mb : sizesInMegabytes()) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    TempDir tmp;
    const std::string dir = tmp.file("db");
    copyFolder(demo, dir);
    std::vector<std::string> args = {c.name, dir};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const LimitedCliResult r = runCliLimited(args, {kTimeLimit, mb << 20});

    ASSERT_FALSE(r.timedOut) << r;
    ASSERT_EQ(r.signal, 0) << r;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r;
    if (r.status != 0) {
      EXPECT_FALSE(r.err.empty()) << r;
      EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << "no clear message: " << r;
    }
    // Every record is there, whatever the run did.
    const CliResult dumpAfter = runCli({"dump", dir, "ugyfel"});
    ASSERT_EQ(dumpAfter.status, 0) << dumpAfter;
    if (std::string(c.name) == "upgrade")
      EXPECT_EQ(lines(dumpAfter.out).size(), lines(dumpBefore.out).size());
    else
      EXPECT_EQ(dumpAfter.out, dumpBefore.out);
    // The same command with memory enough finishes the work; the folder
    // then verifies.
    const CliResult again = runCli(args);
    EXPECT_EQ(again.status, 0) << again;
    const CliResult verified = runCli({"verify", dir});
    EXPECT_EQ(verified.status, 0) << verified;
  }
}

struct Sweep {
  std::uint64_t from = 20, to = 64, step = 1, rounds = 2;
};

Sweep sweep() {
  Sweep s;
  if (const char* env = std::getenv("KALVON_LOW_MEMORY_SWEEP"); env && *env) {
    std::vector<std::uint64_t> v;
    std::istringstream in(env);
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) v.push_back(std::stoull(item));
    if (v.size() < 3 || v[2] == 0 || v[0] > v[1])
      throw std::invalid_argument("KALVON_LOW_MEMORY_SWEEP: FROM,TO,STEP[,ROUNDS]");
    s.from = v[0];
    s.to = v[1];
    s.step = v[2];
    if (v.size() > 3) s.rounds = v[3];
  }
  return s;
}

class LowMemorySweep : public ::testing::TestWithParam<Command> {};

// Every size of the sweep on a fresh copy: the command ends done or with a
// clear message, never by a signal (an exception that reached
// std::terminate on one of its threads, the C library out of memory for a
// thread's own data), and every record is still there. The last copy is
// then finished with memory enough and verifies.
TEST_P(LowMemorySweep, NoSizeEndsTheCommandBySignal) {
  if (kUnderSanitizer) GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's build";
  const Command& c = GetParam();
  const std::string& demo = largerDemo(c.layout);
  const CliResult dumpBefore = runCli({"dump", demo, "ugyfel"});
  ASSERT_EQ(dumpBefore.status, 0) << dumpBefore;
  const Sweep s = sweep();
  std::map<std::string, int> ends;  // how the runs ended, for the record
  TempDir tmp;
  std::string dir;
  std::vector<std::string> args;
  for (std::uint64_t round = 0; round < s.rounds; ++round) {
    for (std::uint64_t mb = s.from; mb <= s.to; mb += s.step) {
      SCOPED_TRACE(std::to_string(mb) + " MB, round " + std::to_string(round + 1));
      dir = tmp.file("db" + std::to_string(round) + "_" + std::to_string(mb));
      copyFolder(demo, dir);
      args = {c.name, dir};
      args.insert(args.end(), c.args.begin(), c.args.end());

      const LimitedCliResult r = runCliLimited(args, {kTimeLimit, mb << 20});

      ASSERT_FALSE(r.timedOut) << r;
      ASSERT_EQ(r.signal, 0) << r;
      ASSERT_TRUE(r.status == 0 || r.status == 1) << r;
      ++ends[r.status == 0 ? "done" : "refused"];
      if (r.status != 0) {
        EXPECT_FALSE(r.err.empty()) << r;
        EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << "no clear message: " << r;
      }
      const CliResult dumpAfter = runCli({"dump", dir, "ugyfel"});
      ASSERT_EQ(dumpAfter.status, 0) << dumpAfter;
      if (std::string(c.name) == "upgrade")
        ASSERT_EQ(lines(dumpAfter.out).size(), lines(dumpBefore.out).size());
      else
        ASSERT_EQ(dumpAfter.out, dumpBefore.out);
      if (round + 1 < s.rounds || mb + s.step <= s.to) std::filesystem::remove_all(dir);
    }
  }
  const CliResult again = runCli(args);
  EXPECT_EQ(again.status, 0) << again;
  const CliResult verified = runCli({"verify", dir});
  EXPECT_EQ(verified.status, 0) << verified;
  for (const auto& [end, n] : ends) RecordProperty(end, n);
}

INSTANTIATE_TEST_SUITE_P(Commands, LowMemorySweep,
                         ::testing::Values(Command{"upgrade", "old", {}},
                                           Command{"maintain", "current", {}}),
                         [](const ::testing::TestParamInfo<Command>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Commands, LowMemory,
    ::testing::Values(Command{"maintain", "current", {}}, Command{"upgrade", "old", {}},
                      Command{"reindex", "current", {"ugyfel"}},
                      Command{"repair", "current", {"ugyfel"}}, Command{"verify", "current", {}},
                      Command{"dump", "current", {"ugyfel"}}),
    [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvon::test
