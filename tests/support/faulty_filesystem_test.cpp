// Tests of the fault-injecting file system the other tests rely on
// (FaultyFileSystem): its count and points of the calls that change the
// disk, the faults and crashes it injects, and its model of a power loss.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "support/EngineFailure.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

using kalvon::test::EngineFailure;
using kalvon::test::engineFailure;
using paradox::ErrorKind;
using paradox::FileSystem;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using kalvon::test::readFile;
using kalvon::test::writeFile;

namespace {

TEST(FaultyFileSystemTest, CountsMutatingCallsAndInjects) {
  kalvon::test::TempDir dir;
  kalvon::test::FaultyFileSystem faulty(FileSystem::real());
  faulty.failAt(3, /*persistent=*/true);
  auto f = faulty.create(dir.file("a.DB"));  // 1
  f->append("abc", 3);                       // 2
  EXPECT_EQ(
      engineFailure([&] { f->sync(); }),  // 3
      (EngineFailure{"Cannot flush " + dir.file("a.DB") + ": No space left on device (injected)",
                     ErrorKind::DiskFull}));
  const EngineFailure later =
      engineFailure([&] { faulty.rename(dir.file("a.DB"), dir.file("b.DB")); });
  EXPECT_THAT(later.message, HasSubstr("(injected)"));
  EXPECT_EQ(later.kind, ErrorKind::DiskFull);
  EXPECT_TRUE(faulty.exists(dir.file("a.DB")));  // reads still pass
  EXPECT_THAT(engineFailure([&] { faulty.createFolder(dir.file("sub")); }).message,
              HasSubstr("Cannot create folder " + dir.file("sub")));
  EXPECT_FALSE(fs::exists(dir.file("sub")));
  EXPECT_EQ(faulty.mutatingCalls(), 5u);

  kalvon::test::FaultyFileSystem crashing(FileSystem::real());
  crashing.crashAt(2, /*tornWrite=*/true);
  auto g = crashing.create(dir.file("c.DB"));
  EXPECT_THROW(g->append("abcdef", 6), kalvon::test::SimulatedCrash);
  EXPECT_THROW(crashing.exists(dir.file("c.DB")), kalvon::test::SimulatedCrash);
  EXPECT_THROW(crashing.remove(dir.file("c.DB")), kalvon::test::SimulatedCrash);
  g.reset();
  EXPECT_EQ(readFile(dir.file("c.DB")), "abc") << "half of the torn write reached the file";
}

// Faults armed by point name a call by its file and its place among that
// file's calls, whatever else runs meanwhile: the same call in a copy of the
// folder, under another temporary name, or with other files' calls between.
TEST(FaultyFileSystemTest, PointsNameTheSameCallInEveryRun) {
  kalvon::test::TempDir dir;
  for (const char* tmp : {"t.DB.~kt11-3", "t.DB.~kt4242-17"}) {
    SCOPED_TRACE(tmp);
    kalvon::test::FaultyFileSystem faulty(FileSystem::real());
    faulty.failAtPoint("append t.DB.~kt #2", kalvon::test::Fault::DiskFull);
    auto other = faulty.create(dir.file(std::string("u") + tmp));
    auto f = faulty.create(dir.file(tmp));
    f->append("1234", 4);
    other->append("x", 1);
    const EngineFailure full = engineFailure([&] { f->append("abcd", 4); });
    EXPECT_THAT(full.message, HasSubstr("No space left"));
    EXPECT_EQ(full.kind, ErrorKind::DiskFull);
    EXPECT_TRUE(faulty.fired());
    f->append("efgh", 4);  // once only
    f.reset();
    other.reset();
    EXPECT_EQ(readFile(dir.file(tmp)), "1234abefgh") << "a full disk takes half the write";
    const auto log = faulty.log();
    EXPECT_EQ(log.back().point, "append t.DB.~kt #3");
    faulty.syncDir(dir.path());
    EXPECT_EQ(faulty.log().back().point, "syncDir after t.DB.~kt #1");
  }
}

// A power loss keeps what was flushed: file contents as of each file's last
// flush, under the names of the folder's last flush. Torn, it keeps the first
// half of what was not (the next write cut in half); names journaled without
// data keep every name change with only flushed contents; names written out
// of order keep the later name changes without the earlier ones.
TEST(FaultyFileSystemTest, PowerLossKeepsWhatWasFlushed) {
  using kalvon::test::PowerLoss;
  using Files = std::map<std::string, std::string>;
  const std::vector<std::pair<PowerLoss, Files>> cases = {
      {PowerLoss::DropUnflushed, {{"old.DB", "old"}, {"a.DB", "12345678"}}},
      {PowerLoss::TornUnflushed, {{"old.DB", "old"}, {"a.DB", "X2345678"}, {"b.DB", "abcdef"}}},
      {PowerLoss::NamesWithoutData, {{"c.DB", "12345678"}, {"b.DB", ""}}},
      {PowerLoss::LaterNamesOnly, {{"c.DB", "12345678"}}},
  };
  for (const auto& [how, expected] : cases) {
    SCOPED_TRACE(kalvon::test::powerLossName(how));
    kalvon::test::TempDir dir;
    writeFile(dir.file("old.DB"), "old");
    kalvon::test::FaultyFileSystem faulty(FileSystem::real());
    faulty.modelPowerLoss(dir.path());
    faulty.powerLossAt(11, how);
    auto a = faulty.create(dir.file("a.DB"));           // 1
    a->append("12345678", 8);                           // 2
    a->sync();                                          // 3: the contents, not yet the name
    faulty.syncDir(dir.path());                         // 4
    auto b = faulty.create(dir.file("b.DB"));           // 5
    b->append("abcd", 4);                               // 6
    b->append("efgh", 4);                               // 7
    a->writeAt(0, "XY", 2);                             // 8
    faulty.rename(dir.file("a.DB"), dir.file("c.DB"));  // 9
    faulty.remove(dir.file("old.DB"));                  // 10
    EXPECT_EQ(readFile(dir.file("c.DB")), "XY345678");
    EXPECT_THROW(faulty.syncDir(dir.path()), kalvon::test::SimulatedCrash);  // 11
    // The process unwinding after the power loss changes nothing more.
    EXPECT_NO_THROW(b->sync());
    EXPECT_NO_THROW(faulty.remove(dir.file("b.DB")));
    EXPECT_TRUE(fs::exists(dir.file("b.DB")));
    a.reset();
    b.reset();

    faulty.restoreAfterPowerLoss();
    Files found;
    for (const auto& e : fs::directory_iterator(dir.path()))
      found[e.path().filename().string()] = readFile(e.path().string());
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
