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
#include "paradox/Errors.h"
#include "paradox/Repair.h"
#include "support/FaultyFileSystem.h"

namespace kalvon::campaign {
namespace {

using paradox::EDBEngineError;

enum class FaultKind { DiskFull, IoError, Crash };

const char* kindName(FaultKind k) {
  switch (k) {
    case FaultKind::DiskFull:
      return "disk full";
    case FaultKind::IoError:
      return "I/O error";
    case FaultKind::Crash:
      return "crash";
  }
  return "?";
}

// Numbers every call that changes the disk; fails the armed one. After a
// crash every later change is dropped (the disk stays as the crash left it)
// while the code under test unwinds.
class InjectingFs final : public paradox::FileSystem {
 public:
  struct Call {
    std::string op, path;
  };

  InjectingFs() : inner_(paradox::FileSystem::real()) {}

  void arm(std::size_t k, FaultKind kind) {
    armed_ = k;
    kind_ = kind;
  }
  const std::vector<Call>& calls() const { return calls_; }
  bool fired() const { return fired_; }
  bool frozen() const { return frozen_; }

  // Returns false when the change must be dropped; throws at the armed call.
  bool change(const std::string& op, const std::string& path, const std::function<void()>& half) {
    if (frozen_) return false;
    calls_.push_back({op, path});
    if (calls_.size() != armed_) return true;
    fired_ = true;
    if (kind_ == FaultKind::Crash) {
      frozen_ = true;
      throw test::SimulatedCrash("crash at " + op + " " + path);
    }
    if (kind_ == FaultKind::DiskFull) {
      if (half) half();
      throw EDBEngineError("Cannot " + op + " " + path + ": No space left on device (injected)");
    }
    throw EDBEngineError("Cannot " + op + " " + path + ": Input/output error (injected)");
  }

  // A file of the run; after a crash a file that was never made (null
  // `inner`), whose writes go nowhere.
  class File final : public paradox::WritableFile {
   public:
    File(InjectingFs& fs, std::unique_ptr<paradox::WritableFile> inner, std::string path)
        : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
    void append(const void* data, std::size_t n) override {
      if (fs_.change("write", path_, [&] { inner_->append(data, n / 2); }) && inner_)
        inner_->append(data, n);
    }
    void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
      if (fs_.change("write", path_, [&] { inner_->writeAt(offset, data, n / 2); }) && inner_)
        inner_->writeAt(offset, data, n);
    }
    void sync() override {
      if (fs_.change("flush", path_, {}) && inner_) inner_->sync();
    }
    void close() override {
      if (inner_) inner_->close();
    }
    const std::string& path() const override { return path_; }

   private:
    InjectingFs& fs_;
    std::unique_ptr<paradox::WritableFile> inner_;
    std::string path_;
  };

  std::unique_ptr<paradox::ReadableFile> openRead(const std::string& p) override {
    return inner_.openRead(p);
  }
  std::unique_ptr<paradox::WritableFile> create(const std::string& p) override {
    if (!change("create", p, {})) return std::make_unique<File>(*this, nullptr, p);
    return std::make_unique<File>(*this, inner_.create(p), p);
  }
  void rename(const std::string& a, const std::string& b) override {
    if (change("rename", a + " -> " + b, {})) inner_.rename(a, b);
  }
  void remove(const std::string& p) override {
    if (change("delete", p, {})) inner_.remove(p);
  }
  void createFolder(const std::string& p) override {
    if (change("create folder", p, {})) inner_.createFolder(p);
  }
  void syncDir(const std::string& d) override {
    if (change("flush folder", d, {})) inner_.syncDir(d);
  }
  std::vector<paradox::DirEntry> list(const std::string& d) override { return inner_.list(d); }
  bool exists(const std::string& p) override { return inner_.exists(p); }
  bool isDirectory(const std::string& p) override { return inner_.isDirectory(p); }
  std::unique_ptr<paradox::FileLock> lock(const std::string& p, paradox::LockMode m) override {
    return inner_.lock(p, m);
  }
  bool isInUse(const std::string& p) override { return inner_.isInUse(p); }
  bool isProtectedFromChange(const std::string& p) override {
    return inner_.isProtectedFromChange(p);
  }
  std::string deletionRefusal(const std::string& p) override { return inner_.deletionRefusal(p); }
  std::string scratchFolder() override { return inner_.scratchFolder(); }

 private:
  paradox::FileSystem& inner_;
  std::size_t armed_ = 0;
  FaultKind kind_ = FaultKind::DiskFull;
  bool fired_ = false;
  bool frozen_ = false;
  std::vector<Call> calls_;
};

struct Subject {
  const char* name;
  OperationFn operation;
  DemoLayout layout;
  // When set: every rename of a file whose name holds this text and each
  // folder flush right after one (the commit points of its rewrites and the
  // steps around them), instead of the spread over the whole run.
  const char* focus = nullptr;
  std::vector<FaultKind> kinds = {FaultKind::DiskFull, FaultKind::IoError, FaultKind::Crash};
};

void runFaultCampaign(const Subject& subject) {
  const bool upgrading = subject.layout == DemoLayout::Old;
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = createSmallDatabase(scratch, subject.layout);
  const FolderCheck before = inspectFolder(pristine);
  ASSERT_TRUE(before.problems.empty() && before.missingIndexes.empty())
      << joined(before.problems) << joined(before.missingIndexes);

  // The dry pass: the calls of an uninterrupted run, and what it leaves.
  const std::string reference = scratch.file("Referencia");
  copyFolder(pristine, reference);
  InjectingFs counting;
  const Outcome clean = runThrough(subject.operation, reference, &counting);
  ASSERT_TRUE(clean.reported.empty() && clean.escaped.empty()) << joined(clean.reported);
  const std::vector<InjectingFs::Call> calls = counting.calls();
  ASSERT_FALSE(calls.empty());
  const FolderCheck done = inspectFolder(reference);
  ASSERT_TRUE(done.problems.empty() && done.missingIndexes.empty()) << joined(done.problems);

  // Which calls fail. Every one (KALVON_CAMPAIGN_IO_ALL=1) takes minutes, so
  // by default a few calls of each kind of change, spread over the run: its
  // first and last, and evenly between. KALVON_CAMPAIGN_IO_CALL=k fails
  // call k alone.
  std::map<std::string, std::vector<std::size_t>> perOp;
  for (std::size_t k = 1; k <= calls.size(); ++k) perOp[calls[k - 1].op].push_back(k);
  const std::size_t perKind = envNumber("KALVON_CAMPAIGN_IO_ALL", 0) != 0 ? SIZE_MAX
                              : kUnderSanitizer                           ? 2
                                                                          : 6;
  std::set<std::size_t> chosen;
  std::string census;
  for (const auto& [op, ks] : perOp) {
    census += " " + op + ":" + std::to_string(ks.size());
    const std::size_t n = std::min(perKind, ks.size());
    for (std::size_t i = 0; i < n; ++i)
      chosen.insert(ks[n == 1 ? 0 : i * (ks.size() - 1) / (n - 1)]);
  }
  if (subject.focus) {
    chosen.clear();
    for (std::size_t k = 1; k <= calls.size(); ++k) {
      const bool onFocus =
          calls[k - 1].op == "rename" && calls[k - 1].path.find(subject.focus) != std::string::npos;
      const bool flushAfter = k > 1 && calls[k - 1].op == "flush folder" &&
                              calls[k - 2].path.find(subject.focus) != std::string::npos;
      if ((onFocus || flushAfter) && (!kUnderSanitizer || k % 3 == 0)) chosen.insert(k);
    }
  }
  if (const std::uint64_t only = envNumber("KALVON_CAMPAIGN_IO_CALL", 0);
      only >= 1 && only <= calls.size())
    chosen = {only};

  int trials = 0;
  for (FaultKind kind : subject.kinds) {
    for (const std::size_t k : chosen) {
      const auto& call = calls[k - 1];
      SCOPED_TRACE(std::string(subject.name) + ": " + kindName(kind) + " at call " +
                   std::to_string(k) + " of " + std::to_string(calls.size()) + " (" + call.op +
                   " " + call.path + ")");
      const std::string dir = scratch.file("Próba");
      stdfs::remove_all(dir);
      copyFolder(pristine, dir);
      ++trials;

      InjectingFs failing;
      failing.arm(k, kind);
      const Outcome outcome = runThrough(subject.operation, dir, &failing);
      ASSERT_TRUE(failing.fired()) << "the run took another path than the dry pass";
      EXPECT_EQ(outcome.escaped, "");
      if (kind != FaultKind::Crash) {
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
            << " ), " << trials << " trials\n";
}

// repair of a damaged ugyfel (a block cut off the chain, a twin key) through
// `fs` (the real file system when null), as `repair DIR ugyfel` runs it: the
// folder opened through a connection, then the table repaired.
Outcome runRepair(const std::string& dir, paradox::FileSystem* fs) {
  Outcome out;
  try {
    db::Database db;
    db.Params = connectionParams(dir);
    if (fs) db.SetFileSystem(*fs);
    db.Open();
    const auto t = paradox::locateTable(db.Fs(), dir, kRepairedTable);
    if (!t) throw EDBEngineError("ugyfel not found");
    paradox::repairTable(db.Fs(), *t, {"20260101-120000", {}, {}});
  } catch (const paradox::EDatabaseError& e) {
    out.reported.push_back(e.what());
  } catch (const test::SimulatedCrash&) {
    out.crashed = true;
  } catch (const std::exception& e) {
    out.escaped = std::string("std::exception: ") + e.what();
  } catch (...) {
    out.escaped = "an exception of unknown type";
  }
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
  InjectingFs counting;
  const Outcome clean = runRepair(reference, &counting);
  ASSERT_TRUE(clean.reported.empty() && clean.escaped.empty()) << joined(clean.reported);
  const std::vector<InjectingFs::Call> calls = counting.calls();
  const std::vector<std::string> repaired = recordBytes(reference + "/ugyfel.DB");
  const RepairOutcomeCheck done = checkAfterRepair(reference, damaged, repaired, others);
  ASSERT_TRUE(done.repaired && done.problems.empty()) << joined(done.problems);

  // A few calls of each kind of change, spread over the run (every one with
  // KALVON_CAMPAIGN_IO_ALL=1, call k alone with KALVON_CAMPAIGN_IO_CALL=k).
  std::map<std::string, std::vector<std::size_t>> perOp;
  for (std::size_t k = 1; k <= calls.size(); ++k) perOp[calls[k - 1].op].push_back(k);
  const std::size_t perKind = envNumber("KALVON_CAMPAIGN_IO_ALL", 0) != 0 ? SIZE_MAX
                              : kUnderSanitizer                           ? 2
                                                                          : 6;
  std::set<std::size_t> chosen;
  std::string census;
  for (const auto& [op, ks] : perOp) {
    census += " " + op + ":" + std::to_string(ks.size());
    const std::size_t n = std::min(perKind, ks.size());
    for (std::size_t i = 0; i < n; ++i)
      chosen.insert(ks[n == 1 ? 0 : i * (ks.size() - 1) / (n - 1)]);
  }
  if (const std::uint64_t only = envNumber("KALVON_CAMPAIGN_IO_CALL", 0);
      only >= 1 && only <= calls.size())
    chosen = {only};

  int trials = 0, leftRepaired = 0;
  for (FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError, FaultKind::Crash}) {
    for (const std::size_t k : chosen) {
      const auto& call = calls[k - 1];
      SCOPED_TRACE(std::string("repair: ") + kindName(kind) + " at call " + std::to_string(k) +
                   " of " + std::to_string(calls.size()) + " (" + call.op + " " + call.path + ")");
      const std::string dir = scratch.file("Próba");
      stdfs::remove_all(dir);
      copyFolder(pristine, dir);
      ++trials;

      InjectingFs failing;
      failing.arm(k, kind);
      const Outcome outcome = runRepair(dir, &failing);
      ASSERT_TRUE(failing.fired()) << "the run took another path than the dry pass";
      EXPECT_EQ(outcome.escaped, "");
      const RepairOutcomeCheck after = checkAfterRepair(dir, damaged, repaired, others);
      EXPECT_EQ(after.problems, std::vector<std::string>{});
      if (after.repaired) ++leftRepaired;
      if (kind != FaultKind::Crash) {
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
                    {FaultKind::DiskFull, FaultKind::Crash}});
}

}  // namespace
}  // namespace kalvon::campaign
