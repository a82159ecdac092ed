// The I/O fault campaign: RebuildIndexes and UpgradeSchema run on a small
// demo database, and the repair of a damaged table, through a file system
// that fails one chosen call. A dry run counts the calls that change the
// disk (create, write, flush, rename, folder flush, delete, a new folder);
// trial k fails call k, as a full disk (a write stores half its bytes first)
// or as an I/O error, and a third sweep freezes the disk at call k as a
// crash there would. Each failing trial must end with a clear error through
// the host (or the engine's exception the window shows), nothing else
// escaping; afterwards every table is whole, no record is lost or changed,
// and a clean run brings the folder to the state an uninterrupted run gives.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>

#include "campaign/Campaign.h"
#include "campaign/InProcess.h"
#include "demo/DemoDatabase.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/Repair.h"
#include "support/FaultyFileSystem.h"

namespace kalvon::campaign {
namespace {

using paradox::EDBEngineError;

using test::Fault;

const char* kindName(Fault k) {
  switch (k) {
    case Fault::DiskFull:
      return "disk full";
    case Fault::IoError:
      return "I/O error";
    case Fault::Crash:
      return "crash";
  }
  return "?";
}

// Which of a run's calls (numbered from 1) fail: a few of each kind of
// change, spread over the run: its first and last, and evenly between (every
// one with KALVON_CAMPAIGN_IO_ALL=1, which takes minutes). `census` gets how
// many calls of each kind there were.
std::set<std::size_t> spreadOverTheRun(const std::vector<test::FsCall>& calls,
                                       std::string& census) {
  std::map<std::string, std::vector<std::size_t>> perOp;
  for (std::size_t k = 1; k <= calls.size(); ++k) perOp[calls[k - 1].op].push_back(k);
  const std::size_t perKind = envNumber("KALVON_CAMPAIGN_IO_ALL", 0) != 0 ? SIZE_MAX
                              : kUnderSanitizer                           ? 2
                                                                          : 6;
  std::set<std::size_t> chosen;
  for (const auto& [op, ks] : perOp) {
    census += " " + op + ":" + std::to_string(ks.size());
    const std::size_t n = std::min(perKind, ks.size());
    for (std::size_t i = 0; i < n; ++i)
      chosen.insert(ks[n == 1 ? 0 : i * (ks.size() - 1) / (n - 1)]);
  }
  return chosen;
}

struct Subject {
  const char* name;
  OperationFn operation;
  DemoLayout layout;
  // When set: every rename of a file whose name holds this text and each
  // folder flush right after one (the commit points of its rewrites and the
  // steps around them), instead of the spread over the whole run.
  const char* focus = nullptr;
  std::vector<Fault> kinds = {Fault::DiskFull, Fault::IoError, Fault::Crash};
};

void runFaultCampaign(const Subject& subject) {
  const std::size_t threadsBefore = paradox::threadsStarted();
  const bool upgrading = subject.layout == DemoLayout::Old;
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = createSmallDatabase(scratch, subject.layout);
  const FolderCheck before = inspectFolder(pristine);
  ASSERT_TRUE(before.problems.empty() && before.missingIndexes.empty())
      << joined(before.problems) << joined(before.missingIndexes);

  // The dry pass: the calls of an uninterrupted run, and what it leaves.
  const std::string reference = scratch.file("Referencia");
  copyFolder(pristine, reference);
  test::FaultyFileSystem counting(paradox::FileSystem::real());
  const Outcome clean = runThrough(subject.operation, reference, &counting);
  ASSERT_TRUE(clean.reported.empty() && clean.escaped.empty()) << joined(clean.reported);
  std::vector<test::FsCall> calls;
  for (const auto& call : counting.log())
    if (call.seq != 0) calls.push_back(call);
  ASSERT_FALSE(calls.empty());
  const FolderCheck done = inspectFolder(reference);
  ASSERT_TRUE(done.problems.empty() && done.missingIndexes.empty()) << joined(done.problems);

  // Which calls fail: spread over the run, or around the focus;
  // KALVON_CAMPAIGN_IO_CALL=k fails call k alone.
  std::string census;
  std::set<std::size_t> chosen = spreadOverTheRun(calls, census);
  if (subject.focus) {
    chosen.clear();
    for (std::size_t k = 1; k <= calls.size(); ++k) {
      const bool onFocus =
          calls[k - 1].op == "rename" && calls[k - 1].path.find(subject.focus) != std::string::npos;
      const bool flushAfter = k > 1 && calls[k - 1].op == "syncDir" &&
                              calls[k - 2].path.find(subject.focus) != std::string::npos;
      if ((onFocus || flushAfter) && (!kUnderSanitizer || k % 3 == 0)) chosen.insert(k);
    }
  }
  if (const std::uint64_t only = envNumber("KALVON_CAMPAIGN_IO_CALL", 0);
      only >= 1 && only <= calls.size())
    chosen = {only};

  int trials = 0;
  for (Fault kind : subject.kinds) {
    for (const std::size_t k : chosen) {
      const auto& call = calls[k - 1];
      SCOPED_TRACE(std::string(subject.name) + ": " + kindName(kind) + " at call " +
                   std::to_string(k) + " of " + std::to_string(calls.size()) + " (" + call.point +
                   ", " + call.path + ")");
      const std::string dir = scratch.file("Próba");
      stdfs::remove_all(dir);
      copyFolder(pristine, dir);
      ++trials;

      test::FaultyFileSystem failing(paradox::FileSystem::real());
      failing.failAtPoint(call.point, kind);
      const Outcome outcome = runThrough(subject.operation, dir, &failing);
      ASSERT_TRUE(failing.fired()) << "the run took another path than the dry pass";
      EXPECT_EQ(outcome.escaped, "");
      if (kind != Fault::Crash) {
        // The failure is told, naming the injected fault or the file.
        const std::string file = call.path.substr(call.path.find_last_of('/') + 1);
        const bool told =
            std::any_of(outcome.reported.begin(), outcome.reported.end(), [&](const auto& text) {
              return text.find("(injected)") != std::string::npos ||
                     text.find(file) != std::string::npos;
            });
        // Except where the fault was absorbed: the version change makes a
        // table's changes in one rewrite and, when that fails, makes them
        // again one at a time; a one-off fault then leaves a finished run,
        // which nothing needs to report.
        const FolderCheck now = inspectFolder(dir);
        const bool absorbed = upgrading && outcome.reported.empty() && now.problems.empty() &&
                              now.missingIndexes.empty() &&
                              layoutOf(now.tables) == layoutOf(done.tables);
        EXPECT_TRUE(told || absorbed) << "reported:" << joined(outcome.reported);
      }

      const FolderCheck after = inspectFolder(dir);
      EXPECT_EQ(after.problems, std::vector<std::string>{});
      EXPECT_EQ(compareTables(before.tables, after.tables, upgrading, kUpgradeRules),
                std::vector<std::string>{});

      // A clean run: no box but the closing one, and the folder as an
      // uninterrupted run leaves it.
      expectCleanRerun(subject.operation, dir, before, done, upgrading,
                       "the failing run reported:" + joined(outcome.reported));
      if (::testing::Test::HasFailure()) return;  // one failing trial tells enough
    }
  }
  std::cout << "[campaign] " << subject.name << ": " << calls.size() << " calls (" << census
            << " ), " << trials << " trials, " << paradox::threadsStarted() - threadsBefore
            << " engine threads started\n";
}

// repair of a damaged ugyfel (a block cut off the chain, a twin key) through
// `fs` (the real file system when null), as `repair DIR ugyfel` runs it: the
// folder opened through a connection, then the table repaired.
Outcome runRepair(const std::string& dir, paradox::FileSystem* fs) {
  const paradox::ScopedEngineTuning threaded(test::threadsFromTheFirstBlock());
  Outcome out;
  catchInto(out, [&] {
    db::Database db;
    db.Params = db::ConnectionParams(dir);
    if (fs) db.SetFileSystem(*fs);
    db.Open();
    const auto t = paradox::locateTable(db.Fs(), dir, kRepairedTable);
    if (!t) throw EDBEngineError("ugyfel not found", paradox::ErrorKind::Missing);
    paradox::repairTable(db.Fs(), *t, {"20260101-120000", {}, {}});
  });
  if (auto* faulty = dynamic_cast<test::FaultyFileSystem*>(fs); faulty && faulty->crashed())
    out.crashed = true;
  return out;
}

// Each call that changes the disk fails in turn (as a full disk, an I/O
// error, a crash): the folder then holds the damaged table as it was or the
// repaired one, with the damaged files whole in a backup; a failure before
// the commit point is told, naming the backup folder once there is one; and
// a repair run again to its end leaves what an uninterrupted run leaves.
TEST(IoFaultCampaign, RepairSurvivesEveryFailingCall) {
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = scratch.file("Sérült adatbázis");
  DemoOptions options;
  options.clients = 40;  // ugyfel in five blocks
  options.seed = 11;
  createDemoDatabase(pristine, options);
  damageForRepair(pristine);
  const auto damaged = tableFiles(pristine, kRepairedTable);
  const auto others = otherFiles(pristine, kRepairedTable);

  const std::string reference = scratch.file("Referencia");
  copyFolder(pristine, reference);
  test::FaultyFileSystem counting(paradox::FileSystem::real());
  const Outcome clean = runRepair(reference, &counting);
  ASSERT_TRUE(clean.reported.empty() && clean.escaped.empty()) << joined(clean.reported);
  std::vector<test::FsCall> calls;
  for (const auto& call : counting.log())
    if (call.seq != 0) calls.push_back(call);
  const std::vector<std::string> repaired = recordBytes(reference + "/ugyfel.DB");
  const RepairOutcomeCheck done = checkAfterRepair(reference, damaged, repaired, others);
  ASSERT_TRUE(done.repaired && done.problems.empty()) << joined(done.problems);

  // Which calls fail: spread over the run; KALVON_CAMPAIGN_IO_CALL=k fails
  // call k alone.
  std::string census;
  std::set<std::size_t> chosen = spreadOverTheRun(calls, census);
  if (const std::uint64_t only = envNumber("KALVON_CAMPAIGN_IO_CALL", 0);
      only >= 1 && only <= calls.size())
    chosen = {only};

  int trials = 0, leftRepaired = 0;
  for (Fault kind : {Fault::DiskFull, Fault::IoError, Fault::Crash}) {
    for (const std::size_t k : chosen) {
      const auto& call = calls[k - 1];
      SCOPED_TRACE(std::string("repair: ") + kindName(kind) + " at call " + std::to_string(k) +
                   " of " + std::to_string(calls.size()) + " (" + call.point + ", " + call.path +
                   ")");
      const std::string dir = scratch.file("Próba");
      stdfs::remove_all(dir);
      copyFolder(pristine, dir);
      ++trials;

      test::FaultyFileSystem failing(paradox::FileSystem::real());
      failing.failAtPoint(call.point, kind);
      const Outcome outcome = runRepair(dir, &failing);
      ASSERT_TRUE(failing.fired()) << "the run took another path than the dry pass";
      EXPECT_EQ(outcome.escaped, "");
      const RepairOutcomeCheck after = checkAfterRepair(dir, damaged, repaired, others);
      EXPECT_EQ(after.problems, std::vector<std::string>{});
      if (after.repaired) ++leftRepaired;
      if (kind != Fault::Crash) {
        ASSERT_EQ(outcome.reported.size(), 1u) << "the failure is told";
        const std::string& text = outcome.reported[0];
        EXPECT_NE(text.find("(injected)"), std::string::npos) << text;
        // Once the backup folder was made, the message names it.
        if (stdfs::exists(dir + "/javitas-20260101-120000")) {
          EXPECT_NE(text.find(dir + "/javitas-20260101-120000"), std::string::npos) << text;
        }
      }

      const Outcome rerun = runRepair(dir, nullptr);
      EXPECT_EQ(rerun.reported, std::vector<std::string>{});
      EXPECT_EQ(rerun.escaped, "");
      EXPECT_EQ(recordBytes(dir + "/ugyfel.DB"), repaired);
      if (::testing::Test::HasFailure()) return;  // one failing trial tells enough
    }
  }
  std::cout << "[campaign] repair: " << calls.size() << " calls (" << census << " ), " << trials
            << " trials, " << leftRepaired << " left the table repaired\n";
}

TEST(IoFaultCampaign, RebuildIndexesSurvivesEveryFailingCall) {
  runFaultCampaign({"RebuildIndexes", rebuild, DemoLayout::Current});
}

TEST(IoFaultCampaign, UpgradeSchemaSurvivesEveryFailingCall) {
  runFaultCampaign({"UpgradeSchema", upgradeSchema, DemoLayout::Old});
}

// A lookup table stopped anywhere between its CREATE TABLE and its last row
// (killed, or a row whose rewrite fails after its commit point) is whole
// after the next run, with all its rows.
TEST(IoFaultCampaign, LookupTableStoppedBetweenItsRowsIsWholeAfterTheNextRun) {
  runFaultCampaign({"UpgradeSchema (mlaptipus)",
                    upgradeSchema,
                    DemoLayout::Old,
                    "/mlaptipus.",
                    {Fault::DiskFull, Fault::Crash}});
}

}  // namespace
}  // namespace kalvon::campaign
