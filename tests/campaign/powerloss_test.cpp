// The power-loss campaign: RebuildIndexes and UpgradeSchema run on a small
// demo database through a file system that follows which changes to the
// folder are flushed (DurabilityModel). Before every call that changes the
// disk, and once after the last, it takes the folder a power loss at that
// moment would leave, in each of the ways a power loss strikes: unflushed
// writes and name changes lost, torn (a prefix of them kept), every name
// change kept without the unflushed data, or the later name changes kept
// without the earlier ones (DurabilityModel.h). Many moments leave the same
// folder; each different one is written to disk and opened as the program
// opens it (which recovers interrupted rewrites): every table must open
// with every record unchanged and verify clean (missing indexes allowed
// until the next maintenance), and a clean run must then bring the folder
// to the state an uninterrupted run gives.
//
// A power loss at a moment leaves what the calls before it made durable, so
// the images of one uninterrupted run stand for runs stopped at each call.
// The runs have the engine's threads (with its sizes for threads brought
// down to a block, so that every threaded path runs). A few runs really
// stopped by the power loss (one in the sanitizer build) check, on one
// thread, that they leave the folder a watched run on one thread says at
// that point; stopped with threads, they leave folders that are checked
// with the others.
// KALVON_CAMPAIGN_POWER_STRIDE=n checks every n-th folder only (the
// sanitizer build checks every fourth).
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "campaign/Campaign.h"
#include "campaign/InProcess.h"
#include "demo/DemoDatabase.h"
#include "paradox/platform/Threads.h"
#include "support/DurabilityModel.h"
#include "support/FaultyFileSystem.h"

namespace kalvon::campaign {
namespace {

using test::FolderImage;
using test::PowerLoss;

struct Subject {
  const char* name;
  OperationFn operation;
  DemoLayout layout;
};

// One folder a power loss can leave, and the first moment that leaves it.
struct LostState {
  FolderImage image;
  std::size_t call = 0;  // the power fails as this call starts (one past the last: after the run)
  PowerLoss how = PowerLoss::DropUnflushed;
  std::string callText;
};

// Records of `before` that `after` no longer has (changed values are told
// by compareTables).
std::size_t recordsLost(const FolderDump& before, const FolderDump& after) {
  std::size_t lost = 0;
  for (const auto& [name, b] : before) {
    auto it = after.find(name);
    const std::size_t kept = it == after.end() ? 0 : it->second.records.size();
    if (kept < b.records.size()) lost += b.records.size() - kept;
  }
  return lost;
}

// An image with what differs between two runs of the same operation left
// out: the temporary files' numbers (a counter of the process) become their
// rank, and journals, which hold those names, only show that they are there.
FolderImage withoutRunNumbers(const FolderImage& image) {
  const std::regex temporary(R"((.*\.~kt)\d+-(\d+)(-[0-9a-f]{8})?)");
  std::map<std::uint64_t, std::size_t> rank;
  for (const auto& [name, contents] : image) {
    std::smatch m;
    if (std::regex_match(name, m, temporary)) rank[std::stoull(m[2])] = 0;
  }
  std::size_t next = 0;
  for (auto& [number, r] : rank) r = ++next;
  FolderImage out;
  for (const auto& [name, contents] : image) {
    std::smatch m;
    std::string shown = name;
    if (std::regex_match(name, m, temporary))
      shown = m[1].str() + "#" + std::to_string(rank[std::stoull(m[2])]);
    const bool journal = name.find(".~kj") != std::string::npos;
    out[shown] = journal ? "(journal)" : contents;
  }
  return out;
}

void runPowerLossCampaign(const Subject& subject) {
  const bool upgrading = subject.layout == DemoLayout::Old;
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = createSmallDatabase(scratch, subject.layout);
  const FolderCheck before = inspectFolder(pristine);
  ASSERT_TRUE(before.problems.empty() && before.missingIndexes.empty())
      << joined(before.problems) << joined(before.missingIndexes);

  const std::size_t threadsBefore = paradox::threadsStarted();
  // The uninterrupted run, and the folder a power loss leaves at each call:
  // once with the engine's threads, whose folders are the campaign's, and
  // once on one thread, for the runs really stopped below.
  std::vector<LostState> states;
  std::map<std::uint64_t, std::size_t> stateOfDigest;
  std::map<PowerLoss, std::set<std::size_t>> foldersOf;  // the different folders of each way
  struct Watched {
    std::size_t calls = 0;
    std::vector<std::string> points;                                   // by call number
    std::map<std::pair<std::size_t, PowerLoss>, std::size_t> stateAt;  // by call and way
  };
  FolderCheck done;
  // `only`: the calls whose images are taken (every call when null).
  auto watch = [&](bool oneThread, Watched& w, const std::set<std::size_t>* only) {
    const std::string reference = scratch.file(oneThread ? "Referencia1" : "Referencia");
    copyFolder(pristine, reference);
    test::FaultyFileSystem watching(paradox::FileSystem::real());
    watching.modelPowerLoss(reference);
    std::map<std::pair<PowerLoss, std::string>, std::size_t> stateOfKey;  // see imageKeyAfter
    auto takeImages = [&](std::size_t call, const std::string& callText) {
      if (only && !only->count(call)) return;
      for (PowerLoss how : test::kEveryPowerLoss) {
        auto key = std::make_pair(how, watching.model()->imageKeyAfter(how));
        auto seen = stateOfKey.find(key);
        if (seen == stateOfKey.end()) {
          FolderImage image = watching.model()->imageAfter(how);
          const auto [known, isNew] =
              stateOfDigest.emplace(test::imageDigest(image), states.size());
          if (isNew) states.push_back({std::move(image), call, how, callText});
          seen = stateOfKey.emplace(std::move(key), known->second).first;
        }
        w.stateAt[{call, how}] = seen->second;
        foldersOf[how].insert(seen->second);
      }
    };
    watching.beforeMutatingCall = [&](const test::FsCall& c) {
      takeImages(c.seq, c.point + (c.to.empty() ? "" : " (" + c.path + " -> " + c.to + ")"));
    };
    const paradox::ScopedThreadBudget threads(oneThread ? 0 : paradox::threadBudget());
    const Outcome clean = runThrough(subject.operation, reference, &watching);
    watching.beforeMutatingCall = nullptr;
    ASSERT_TRUE(clean.reported.empty() && clean.escaped.empty() && !clean.crashed)
        << joined(clean.reported) << clean.escaped;
    ASSERT_EQ(watching.model()->trackingError(), "");
    w.calls = watching.mutatingCalls();
    takeImages(w.calls + 1, "after the run");
    w.points.resize(w.calls + 1);
    for (const auto& call : watching.log())
      if (call.seq != 0) w.points[call.seq] = call.point;
    done = inspectFolder(reference);
    ASSERT_TRUE(done.problems.empty() && done.missingIndexes.empty()) << joined(done.problems);
    ASSERT_EQ(test::readImage(reference), watching.model()->currentImage())
        << "the model lost track of the folder";
  };
  Watched threaded, plain;
  watch(false, threaded, nullptr);
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t calls = threaded.calls;

  // Runs really stopped by the power loss at a point of a one-thread run
  // (which makes the calls a threaded one makes, in another order). Stopped
  // there on one thread, a run leaves the folder that run's image says; with
  // the engine's threads it may have got further elsewhere, so its folder
  // joins those checked below.
  const std::vector<std::size_t> stops =
      kUnderSanitizer ? std::vector<std::size_t>{calls / 2}
                      : std::vector<std::size_t>{1, calls / 3, calls / 2, calls * 2 / 3, calls};
  const std::set<std::size_t> stopCalls(stops.begin(), stops.end());
  watch(true, plain, &stopCalls);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(plain.calls, calls) << "threads changed the calls the run makes";
  std::vector<LostState> stoppedWithThreads;
  for (const bool oneThread : {true, false}) {
    for (std::size_t call : stops) {
      for (PowerLoss how : test::kEveryPowerLoss) {
        const std::string point = plain.points[call];
        SCOPED_TRACE(std::string(subject.name) + ": power lost at " + point + " (" +
                     test::powerLossName(how) + ")" +
                     (oneThread ? ", one thread" : ", with threads"));
        const std::string dir = scratch.file("Leállított");
        stdfs::remove_all(dir);
        copyFolder(pristine, dir);
        test::FaultyFileSystem stopping(paradox::FileSystem::real());
        stopping.modelPowerLoss(dir);
        stopping.powerLossAtPoint(point, how);
        const paradox::ScopedThreadBudget threads(oneThread ? 0 : paradox::threadBudget());
        const Outcome stopped = runThrough(subject.operation, dir, &stopping);
        ASSERT_TRUE(stopped.crashed) << "the run took another path than the watched one";
        EXPECT_EQ(stopped.escaped, "");
        stopping.restoreAfterPowerLoss();
        if (!oneThread) {
          stoppedWithThreads.push_back({test::readImage(dir), call, how, "stopped at " + point});
          continue;
        }
        const FolderImage left = withoutRunNumbers(test::readImage(dir));
        const FolderImage expected = withoutRunNumbers(states[plain.stateAt.at({call, how})].image);
        if (left != expected) {
          std::string names;
          for (const auto& [name, contents] : left)
            names +=
                " " + name + (expected.count(name) && expected.at(name) == contents ? "" : "*");
          ADD_FAILURE() << "the stopped run left another folder than the watched one at that call "
                           "(* differs):"
                        << names;
        }
      }
    }
  }
  for (auto& state : stoppedWithThreads) {
    if (stateOfDigest.emplace(test::imageDigest(state.image), states.size()).second)
      states.push_back(std::move(state));
  }

  // Every folder a power loss can leave. Many recover to the same folder:
  // each different one is run again once.
  const std::size_t stride = std::max<std::uint64_t>(
      1, envNumber("KALVON_CAMPAIGN_POWER_STRIDE", kUnderSanitizer ? 4 : 1));
  std::size_t trials = 0, lost = 0, leftMissingIndexes = 0;
  std::set<std::uint64_t> recoveredFolders;
  for (std::size_t i = 0; i < states.size(); i += stride) {
    const LostState& state = states[i];
    SCOPED_TRACE(std::string(subject.name) + ": power lost at call " + std::to_string(state.call) +
                 " (" + state.callText + "), " + test::powerLossName(state.how));
    const std::string dir = scratch.file("Próba");
    stdfs::remove_all(dir);
    stdfs::create_directory(dir);
    test::writeImage(state.image, dir);
    ++trials;

    const FolderCheck after = inspectFolder(dir);
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(compareTables(before.tables, after.tables, upgrading, kUpgradeRules),
              std::vector<std::string>{});
    lost += recordsLost(before.tables, after.tables);
    if (!after.missingIndexes.empty()) ++leftMissingIndexes;

    if (recoveredFolders.insert(test::imageDigest(test::readImage(dir))).second) {
      expectCleanRerun(subject.operation, dir, before, done, upgrading, "after recovery");
    }
    if (::testing::Test::HasFailure()) {
      const std::string kept = "/tmp/kalvon-campaign-failed-powerloss";
      stdfs::remove_all(kept);
      stdfs::create_directory(kept);
      test::writeImage(state.image, kept);
      std::cout << "the folder the power loss left: " << kept << "\n";
      return;  // one failing folder tells enough
    }
  }
  EXPECT_EQ(lost, 0u);
  std::cout << "[campaign] " << subject.name << " under power loss: " << calls
            << " calls with threads (" << paradox::threadsStarted() - threadsBefore
            << " engine threads started in the campaign), "
            << (calls + 1) * test::kEveryPowerLoss.size() << " moments, "
            << stoppedWithThreads.size() << " runs stopped with threads; "
            << "different folders left (";
  for (PowerLoss how : test::kEveryPowerLoss)
    std::cout << (how == test::kEveryPowerLoss.front() ? "" : ", ") << test::powerLossName(how)
              << " " << foldersOf[how].size();
  std::cout << ") " << states.size() << " together, " << trials << " recovered and checked, "
            << recoveredFolders.size() << " different after recovery (each run again); "
            << "left missing indexes " << leftMissingIndexes << ", records lost " << lost << "\n";
}

TEST(PowerLossCampaign, RebuildIndexesLosesNothingWhereverThePowerFails) {
  runPowerLossCampaign({"RebuildIndexes", rebuild, DemoLayout::Current});
}

TEST(PowerLossCampaign, UpgradeSchemaLosesNothingWhereverThePowerFails) {
  runPowerLossCampaign({"UpgradeSchema", upgradeSchema, DemoLayout::Old});
}

}  // namespace
}  // namespace kalvon::campaign
