// The fast paths against the plain one, on the same faults: RebuildIndexes
// and UpgradeSchema run on copies of a small demo database, once with the
// engine's threads (files read ahead and written behind, indexes checked
// and finished side by side, the version change's rewrites prepared ahead)
// and once with none, every step made where it stands. A dry pass on one
// thread names the calls that change the disk; each chosen one fails in
// both runs, as a full disk or as an I/O error, at the same point (the same
// call on the same file, whatever the threads do). The two runs must leave
// the same folder, byte for byte, and say the same things in the same
// order. Crashes are left to the other campaigns: a process that dies
// stops its threads wherever each one is.
//
// By default a few calls of each kind, spread over the run;
// KALVON_CAMPAIGN_IO_ALL=1 fails every one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <regex>
#include <set>

#include "app/WindowTexts.h"
#include "campaign/Campaign.h"
#include "campaign/InProcess.h"
#include "db/DatabaseSession.h"
#include "paradox/index/SortOptions.h"
#include "paradox/platform/Threads.h"
#include "support/EngineThreads.h"
#include "support/FaultyFileSystem.h"
#include "support/QuotaFileSystem.h"
#include "support/RecordingHost.h"

namespace kalvon::campaign {
namespace {

using test::Fault;

struct Run {
  std::map<std::string, std::string> files;
  std::vector<std::string> said;
  std::uint64_t peak = 0;  // on a disk with a quota: the most its files took
};

std::string withoutRunDetails(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find(dir)) != std::string::npos;)
    text.replace(at, dir.size(), "DIR");
  static const std::regex temporary(R"(\.~kt\d+-\d+(-[0-9a-f]{8})?)");
  return std::regex_replace(text, temporary, ".~kt#");
}

// Runs `operation` on the folder `dir` through `fs`, with or without the
// engine's threads: what it said and left.
Run runOn(OperationFn operation, const std::string& dir, paradox::FileSystem& fs, bool threads,
          std::size_t sortBudget) {
  const paradox::ScopedThreadBudget budget(threads ? paradox::threadBudget() : 0);
  const paradox::ScopedEngineTuning tuning(test::threadsFromTheFirstBlock());
  Run r;
  test::RecordingHost host(dir);
  {
    db::DatabaseSession session(host, kMissingDatabaseFolderText);
    session.Db1.SetFileSystem(fs);
    session.Db1.Sort.memoryBudget = sortBudget;
    std::string ended;
    try {
      operation(session);
    } catch (const paradox::EDatabaseError& e) {
      ended = e.what();
    }
    for (const auto& line : host.log()) r.said.push_back(withoutRunDetails(line, dir));
    r.said.push_back("ended: " + withoutRunDetails(ended, dir));
  }
  // A journal left for the next opening names temporary files by their
  // process's numbers, under its checksum: only whether it is there counts.
  for (const auto& [name, bytes] : test::folderSnapshot(dir)) {
    const bool journal = name.size() > 4 && name.compare(name.size() - 4, 4, ".~kj") == 0;
    r.files[withoutRunDetails(name, dir)] = journal ? "(journal)" : bytes;
  }
  return r;
}

// Runs `operation` on a fresh copy of `pristine` in `dir`, with or without
// the engine's threads, the call at `point` failing (none when empty).
Run runOnce(OperationFn operation, const std::string& pristine, const std::string& dir,
            bool threads, const std::string& point, Fault fault, std::size_t sortBudget,
            std::vector<test::FsCall>* calls = nullptr) {
  stdfs::remove_all(dir);
  copyFolder(pristine, dir);
  test::FaultyFileSystem fs(paradox::FileSystem::real());
  if (!point.empty()) fs.failAtPoint(point, fault);
  Run r = runOn(operation, dir, fs, threads, sortBudget);
  if (!point.empty()) {
    EXPECT_TRUE(fs.fired()) << "the run took another path than the dry pass";
  }
  if (calls) {
    for (const auto& call : fs.log())
      if (call.seq != 0) calls->push_back(call);
  }
  return r;
}

void compareRuns(OperationFn operation, DemoLayout layout, const char* name,
                 std::size_t sortBudget = paradox::kDefaultSortMemoryBudget) {
  const std::size_t threadsBefore = paradox::threadsStarted();
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = createSmallDatabase(scratch, layout);
  const std::string plainDir = scratch.file("Egy szálon"), fastDir = scratch.file("Szálakkal");

  std::vector<test::FsCall> calls;
  const Run clean =
      runOnce(operation, pristine, plainDir, false, "", Fault::DiskFull, sortBudget, &calls);
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(runOnce(operation, pristine, fastDir, true, "", Fault::DiskFull, sortBudget).files,
            clean.files);

  std::map<std::string, std::vector<std::string>> perOp;
  for (const auto& call : calls) perOp[call.op].push_back(call.point);
  const std::size_t perKind = envNumber("KALVON_CAMPAIGN_IO_ALL", 0) != 0 ? SIZE_MAX
                              : kUnderSanitizer                           ? 2
                                                                          : 8;
  std::set<std::string> chosen;
  for (const auto& [op, points] : perOp) {
    const std::size_t n = std::min(perKind, points.size());
    for (std::size_t i = 0; i < n; ++i)
      chosen.insert(points[n == 1 ? 0 : i * (points.size() - 1) / (n - 1)]);
  }

  std::size_t trials = 0, differing = 0;
  for (Fault fault : {Fault::DiskFull, Fault::IoError}) {
    for (const auto& point : chosen) {
      SCOPED_TRACE(std::string(name) + ": " +
                   (fault == Fault::DiskFull ? "disk full" : "I/O error") + " at " + point);
      const Run plain = runOnce(operation, pristine, plainDir, false, point, fault, sortBudget);
      const Run fast = runOnce(operation, pristine, fastDir, true, point, fault, sortBudget);
      ++trials;
      EXPECT_EQ(fast.said, plain.said);
      std::string differ;
      for (const auto& [file, bytes] : plain.files) {
        auto it = fast.files.find(file);
        if (it == fast.files.end() || it->second != bytes) differ += " " + file;
      }
      for (const auto& [file, bytes] : fast.files)
        if (!plain.files.count(file)) differ += " +" + file;
      EXPECT_EQ(differ, "") << "files that differ";
      if (!differ.empty() || fast.said != plain.said) ++differing;
      if (::testing::Test::HasFailure()) return;  // one failing trial tells enough
    }
  }
  std::cout << "[campaign] " << name << " with and without threads: " << calls.size() << " calls, "
            << chosen.size() << " points, " << trials << " trials, " << differing << " differing, "
            << paradox::threadsStarted() - threadsBefore << " engine threads started\n";
}

// Runs `operation` on a fresh copy of `pristine` in `dir` on a disk whose
// room ends at `quota` bytes of live files (QuotaFileSystem.h).
Run runWithQuota(OperationFn operation, const std::string& pristine, const std::string& dir,
                 bool threads, std::uint64_t quota, std::size_t sortBudget,
                 std::vector<test::QuotaFileSystem::High>* highs = nullptr,
                 std::uint64_t* start = nullptr, std::uint64_t* lowest = nullptr) {
  stdfs::remove_all(dir);
  copyFolder(pristine, dir);
  test::QuotaFileSystem fs(paradox::FileSystem::real(), dir, quota);
  if (start) *start = fs.live();
  Run r = runOn(operation, dir, fs, threads, sortBudget);
  r.peak = fs.peak();
  if (highs) *highs = fs.highs();
  if (lowest) *lowest = fs.lowest();
  return r;
}

// The same operation on disks of every size from one too small for any new
// file to one with room for the threads' work ahead, with threads and
// without: both must leave the same folder and say the same. The model's
// files take whole units, so a quota at every unit from the least room the
// plain run's files took before a write (room for no write at all: an
// operation that deletes files first may start below the folder's size)
// to the most they took tries every outcome there is. By default every
// unit up to about a hundred quotas (every few beyond), with the quotas at
// which the plain run's writes first took its files higher than before
// (each file's first and last such write: the end of the disk at each
// table's start and end), and a spread above the plain run's need, where
// the threads go ahead; under a sanitizer a spread only.
// KALVON_CAMPAIGN_QUOTA_ALL=1 tries every unit.
void compareRunsAtQuotas(OperationFn operation, DemoLayout layout, const char* name,
                         std::size_t sortBudget = paradox::kDefaultSortMemoryBudget) {
  using test::QuotaFileSystem;
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = createSmallDatabase(scratch, layout);
  const std::string plainDir = scratch.file("Egy szálon"), fastDir = scratch.file("Szálakkal");

  std::vector<QuotaFileSystem::High> highs;
  std::uint64_t start = 0, least = 0;
  const Run roomy = runWithQuota(operation, pristine, plainDir, false, UINT64_MAX, sortBudget,
                                 &highs, &start, &least);
  ASSERT_EQ(roomy.said.back(), "ended: ");
  ASSERT_FALSE(highs.empty());
  const std::uint64_t unit = QuotaFileSystem::kUnit;
  const std::uint64_t lowest = least, highest = highs.back().live;
  const std::uint64_t units = (highest - lowest) / unit;
  // Under a sanitizer, whose runs are slow, every few units only.
  const bool all = envNumber("KALVON_CAMPAIGN_QUOTA_ALL", 0) != 0;
  const std::uint64_t stride =
      all ? 1 : std::max<std::uint64_t>(1, units / (kUnderSanitizer ? 8 : 96));
  std::set<std::uint64_t> quotas;
  for (std::uint64_t q = lowest; q <= highest; q += stride * unit) quotas.insert(q);
  quotas.insert(highest);
  // Above the plain run's need, up to room for the threads' work ahead.
  const std::uint64_t above = (highest - lowest + unit) * 32;
  const std::uint64_t aboveSteps = kUnderSanitizer && !all ? 6 : 24;
  for (std::uint64_t q = highest; q <= highest + above;
       q += above / aboveSteps / unit * unit + unit)
    quotas.insert(q);
  for (std::size_t i = 0; i < highs.size() && (all || !kUnderSanitizer); ++i) {
    const bool first = i == 0 || highs[i - 1].path != highs[i].path;
    const bool last = i + 1 == highs.size() || highs[i + 1].path != highs[i].path;
    if (first || last) {
      quotas.insert(highs[i].live - unit);
      quotas.insert(highs[i].live);
    }
  }

  std::size_t trials = 0, differing = 0, failing = 0, ahead = 0;
  for (const std::uint64_t quota : quotas) {
    SCOPED_TRACE(std::string(name) + ": a quota of " + std::to_string(quota) +
                 " bytes, the folder " + std::to_string(start));
    const Run plain = runWithQuota(operation, pristine, plainDir, false, quota, sortBudget);
    const Run fast = runWithQuota(operation, pristine, fastDir, true, quota, sortBudget);
    ++trials;
    if (plain.said.back() != "ended: " || plain.said != roomy.said) ++failing;
    if (fast.peak > plain.peak) ++ahead;
    EXPECT_EQ(fast.said, plain.said);
    std::string differ;
    for (const auto& [file, bytes] : plain.files) {
      auto it = fast.files.find(file);
      if (it == fast.files.end() || it->second != bytes) differ += " " + file;
    }
    for (const auto& [file, bytes] : fast.files)
      if (!plain.files.count(file)) differ += " +" + file;
    EXPECT_EQ(differ, "") << "files that differ";
    if (!differ.empty() || fast.said != plain.said) ++differing;
    if (::testing::Test::HasFailure()) return;  // one failing trial tells enough
  }
  std::cout << "[campaign] " << name << " on a full disk, with and without threads: " << units + 1
            << " quotas from the least room to the plain run's most, " << trials << " tried ("
            << failing << " where the plain run ran out of room, " << ahead
            << " where the threads' work ahead took more), " << differing << " differing\n";
}

TEST(ThreadsChangeNoOutcome, RebuildIndexesUnderTheSameFaults) {
  compareRuns(rebuild, DemoLayout::Current, "RebuildIndexes");
}

// Every sort of the maintenance spilling runs to scratch files, so that the
// runs written behind the sorts (where the machine has the processors for
// them) fail at the same calls as those written where they are sorted.
TEST(ThreadsChangeNoOutcome, RebuildIndexesWithSpillingSortsUnderTheSameFaults) {
  compareRuns(rebuild, DemoLayout::Current, "RebuildIndexes, sorts spilling", 256);
}

TEST(ThreadsChangeNoOutcome, UpgradeSchemaUnderTheSameFaults) {
  compareRuns(upgradeSchema, DemoLayout::Old, "UpgradeSchema");
}

TEST(ThreadsChangeNoOutcome, RebuildIndexesAtEveryQuota) {
  compareRunsAtQuotas(rebuild, DemoLayout::Current, "RebuildIndexes");
}

TEST(ThreadsChangeNoOutcome, RebuildIndexesWithSpillingSortsAtEveryQuota) {
  compareRunsAtQuotas(rebuild, DemoLayout::Current, "RebuildIndexes, sorts spilling", 256);
}

TEST(ThreadsChangeNoOutcome, UpgradeSchemaAtEveryQuota) {
  compareRunsAtQuotas(upgradeSchema, DemoLayout::Old, "UpgradeSchema");
}

TEST(ThreadsChangeNoOutcome, UpgradeSchemaWithSpillingSortsAtEveryQuota) {
  compareRunsAtQuotas(upgradeSchema, DemoLayout::Old, "UpgradeSchema, sorts spilling", 256);
}

}  // namespace
}  // namespace kalvon::campaign
