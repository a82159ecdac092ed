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

#include <iostream>
#include <regex>
#include <set>

#include "app/WindowTexts.h"
#include "campaign/Campaign.h"
#include "campaign/InProcess.h"
#include "db/Connection.h"
#include "paradox/index/SortOptions.h"
#include "paradox/platform/Threads.h"
#include "support/EngineThreads.h"
#include "support/FaultyFileSystem.h"
#include "support/RecordingHost.h"

namespace kalvon::campaign {
namespace {

using test::Fault;

struct Run {
  std::map<std::string, std::string> files;
  std::vector<std::string> said;
};

std::string withoutRunDetails(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find(dir)) != std::string::npos;)
    text.replace(at, dir.size(), "DIR");
  static const std::regex temporary(R"(\.~kt\d+-\d+(-[0-9a-f]{8})?)");
  return std::regex_replace(text, temporary, ".~kt#");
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
  if (!point.empty()) {
    EXPECT_TRUE(fs.fired()) << "the run took another path than the dry pass";
  }
  // A journal left for the next opening names temporary files by their
  // process's numbers, under its checksum: only whether it is there counts.
  for (const auto& [name, bytes] : test::folderSnapshot(dir)) {
    const bool journal = name.size() > 4 && name.compare(name.size() - 4, 4, ".~kj") == 0;
    r.files[withoutRunDetails(name, dir)] = journal ? "(journal)" : bytes;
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

}  // namespace
}  // namespace kalvon::campaign
