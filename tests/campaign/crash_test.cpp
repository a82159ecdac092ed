// The crash campaign: kalvon-upd-cli maintain (on a database of the current
// layout), upgrade (on one of the old layout) and repair (on a damaged
// table) are killed with SIGKILL at random moments of their run. After each
// kill the folder is opened the way the program opens it, and every table
// must open, keep every record, and verify clean but for indexes the next
// maintenance builds (the repaired table: be the damaged one as it was or
// the repaired one, with a backup); then the operation is run again to its
// end and the folder must be whole and, after the version change, in the
// current layout.
//
// Short by default; KALVON_CAMPAIGN_CLIENTS, KALVON_CAMPAIGN_TRIALS and
// KALVON_CAMPAIGN_SEED make the long form (scripts/campaign.sh long).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "campaign/Campaign.h"
#include "upgrade/Schema.h"

namespace kalvon::campaign {
namespace {

struct Operation {
  const char* command;  // maintain or upgrade
  const char* layout;   // the demo database it starts from
};

// Rows that existed before the version change get "N" in storno, or keep it
// empty when the run was killed between adding the field and filling it (a
// later run finds the field and leaves it, as each statement stands alone).
const std::vector<NewFieldRule> kUpgradeRules = {{"munkalap", "storno", {"N"}}};

std::string commandLine(const std::string& command, const std::string& dir) {
  return std::string(KALVON_CLI_PATH) + " " + command + " '" + dir + "'";
}

// The current layout: every table of the schema with at least its fields,
// and every field addition at its size or wider.
void expectCurrentLayout(const FolderDump& d) {
  for (const auto& t : upgrade::schemaTables()) {
    auto it = d.find(t.name);
    ASSERT_NE(it, d.end()) << t.name;
    for (const auto& f : t.fields) {
      EXPECT_TRUE(std::any_of(it->second.fields.begin(), it->second.fields.end(),
                              [&](const FieldInfo& g) { return g.name == f.name; }))
          << t.name << "." << f.name;
    }
  }
  for (const auto& a : upgrade::fieldAdditions()) {
    auto it = d.find(a.table);
    ASSERT_NE(it, d.end()) << a.table;
    auto f = std::find_if(it->second.fields.begin(), it->second.fields.end(),
                          [&](const FieldInfo& g) { return g.name == a.field; });
    ASSERT_NE(f, it->second.fields.end()) << a.table << "." << a.field;
    EXPECT_GE(f->size, a.size) << a.table << "." << a.field;
  }
}

void runCrashCampaign(const Operation& op) {
  const bool upgrading = std::string(op.command) == "upgrade";
  const std::uint64_t clients = envNumber("KALVON_CAMPAIGN_CLIENTS", kUnderSanitizer ? 1000 : 5000);
  const std::uint64_t trials = envNumber("KALVON_CAMPAIGN_TRIALS", kUnderSanitizer ? 3 : 8);
  const std::uint64_t seed = envNumber("KALVON_CAMPAIGN_SEED", 20261201);

  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = scratch.file("Eredeti adatok");
  const CliResult made = runCli({"demo", pristine, "--clients", std::to_string(clients), "--layout",
                                 op.layout, "--seed", "7"});
  ASSERT_EQ(made.status, 0) << made.err;
  const FolderCheck before = inspectFolder(pristine);
  ASSERT_TRUE(before.problems.empty() && before.missingIndexes.empty())
      << joined(before.problems) << joined(before.missingIndexes);

  // One run to its end: how long the operation takes, and what it leaves.
  const std::string reference = scratch.file("Referencia");
  copyFolder(pristine, reference);
  const auto started = std::chrono::steady_clock::now();
  const CliResult full = runCli({op.command, reference});
  const auto duration = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(full.status, 0) << commandLine(op.command, reference) << "\n" << full.err;
  const FolderCheck done = inspectFolder(reference);
  ASSERT_TRUE(done.problems.empty() && done.missingIndexes.empty())
      << joined(done.problems) << joined(done.missingIndexes);
  ASSERT_EQ(compareTables(before.tables, done.tables, upgrading, kUpgradeRules),
            std::vector<std::string>{});
  if (upgrading) expectCurrentLayout(done.tables);

  std::mt19937_64 random(seed);
  const auto durationUs = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  std::uniform_int_distribution<std::int64_t> moment(0, std::max<std::int64_t>(durationUs, 1) - 1);
  int killedMidRun = 0, leftRecovery = 0, leftMissingIndexes = 0;

  for (std::uint64_t trial = 1; trial <= trials; ++trial) {
    const std::int64_t delayUs = moment(random);
    const std::string dir = scratch.file("Próba " + std::to_string(trial));
    SCOPED_TRACE("trial " + std::to_string(trial) + " of " + op.command + ", killed after " +
                 std::to_string(delayUs) + " us (full run " + std::to_string(durationUs) +
                 " us, seed " + std::to_string(seed) + ")");
    copyFolder(pristine, dir);
    ChildResult killed;
    {
      CliChild child({op.command, dir}, scratch.path());
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      killed = child.kill();
    }
    if (killed.killed) ++killedMidRun;
    for (const auto& e : stdfs::directory_iterator(dir)) {
      const auto n = e.path().filename().string();
      if (n.find(".~k") != std::string::npos) {
        ++leftRecovery;
        break;
      }
    }

    // Opened as the program opens it: whole tables, every record.
    const FolderCheck after = inspectFolder(dir);
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(compareTables(before.tables, after.tables, upgrading, kUpgradeRules),
              std::vector<std::string>{});
    if (!after.missingIndexes.empty()) ++leftMissingIndexes;

    // The operation run again to its end makes the folder whole.
    const CliResult again = runCli({op.command, dir});
    EXPECT_EQ(again.status, 0) << commandLine(op.command, dir) << "\n" << again.err;
    const FolderCheck rerun = inspectFolder(dir);
    EXPECT_EQ(rerun.problems, std::vector<std::string>{});
    EXPECT_EQ(rerun.missingIndexes, std::vector<std::string>{});
    EXPECT_EQ(compareTables(before.tables, rerun.tables, upgrading, kUpgradeRules),
              std::vector<std::string>{});
    if (upgrading) {
      EXPECT_EQ(layoutOf(rerun.tables), layoutOf(done.tables));
      // The tables the version change creates hold what an uninterrupted
      // run gives them (the lookup rows above all).
      for (const auto& [name, table] : done.tables) {
        if (before.tables.count(name)) continue;
        auto it = rerun.tables.find(name);
        ASSERT_NE(it, rerun.tables.end()) << name;
        EXPECT_EQ(it->second.records, table.records) << name;
      }
    }
    if (::testing::Test::HasFailure()) {
      const std::string kept = "/tmp/kalvon-campaign-failed-" + std::string(op.command);
      stdfs::remove_all(kept);
      copyFolder(dir, kept);
      std::cout << "the failing folder, as the rerun left it: " << kept << "\n";
      break;
    }
    stdfs::remove_all(dir);
  }
  std::cout << "[campaign] " << op.command << ": " << clients << " clients, " << trials
            << " trials, full run " << durationUs / 1000 << " ms, killed mid-run " << killedMidRun
            << ", left a rewrite to recover " << leftRecovery << ", left missing indexes "
            << leftMissingIndexes << "\n";
}

// repair on a damaged ugyfel (a block cut off the chain, a twin key),
// killed at random moments: the folder then holds the damaged table as it
// was or the repaired one (with its damaged files whole in a backup), and a
// repair run to its end leaves the records an uninterrupted run leaves.
TEST(CrashCampaign, RepairKilledAtRandomMomentsLeavesTheDamagedOrTheRepairedTable) {
  const std::uint64_t clients = envNumber("KALVON_CAMPAIGN_CLIENTS", kUnderSanitizer ? 1000 : 5000);
  const std::uint64_t trials = envNumber("KALVON_CAMPAIGN_TRIALS", kUnderSanitizer ? 3 : 8);
  const std::uint64_t seed = envNumber("KALVON_CAMPAIGN_SEED", 20261201);

  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = scratch.file("Sérült adatok");
  const CliResult made = runCli({"demo", pristine, "--clients", std::to_string(clients), "--layout",
                                 "current", "--seed", "7"});
  ASSERT_EQ(made.status, 0) << made.err;
  damageForRepair(pristine);
  const auto damaged = tableFiles(pristine, kRepairedTable);
  const auto others = otherFiles(pristine, kRepairedTable);

  const std::string reference = scratch.file("Referencia");
  copyFolder(pristine, reference);
  const auto started = std::chrono::steady_clock::now();
  const CliResult full = runCli({"repair", reference, kRepairedTable});
  const auto duration = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(full.status, 1) << full.out << full.err;  // the twin is set aside
  const std::vector<std::string> repaired = recordBytes(reference + "/ugyfel.DB");
  const RepairOutcomeCheck done = checkAfterRepair(reference, damaged, repaired, others);
  ASSERT_TRUE(done.repaired && done.problems.empty()) << joined(done.problems);

  std::mt19937_64 random(seed);
  const auto durationUs = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  std::uniform_int_distribution<std::int64_t> moment(0, std::max<std::int64_t>(durationUs, 1) - 1);
  // The table is replaced at the end of the run: every other trial kills in
  // its last third, where the commit point lies.
  std::uniform_int_distribution<std::int64_t> lateMoment(durationUs * 2 / 3,
                                                         std::max<std::int64_t>(durationUs, 1) - 1);
  int killedMidRun = 0, leftRepaired = 0;
  for (std::uint64_t trial = 1; trial <= trials; ++trial) {
    const std::int64_t delayUs = trial % 2 ? moment(random) : lateMoment(random);
    const std::string dir = scratch.file("Próba " + std::to_string(trial));
    SCOPED_TRACE("trial " + std::to_string(trial) + " of repair, killed after " +
                 std::to_string(delayUs) + " us (full run " + std::to_string(durationUs) +
                 " us, seed " + std::to_string(seed) + ")");
    copyFolder(pristine, dir);
    ChildResult killed;
    {
      CliChild child({"repair", dir, kRepairedTable}, scratch.path());
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      killed = child.kill();
    }
    if (killed.killed) ++killedMidRun;
    const RepairOutcomeCheck after = checkAfterRepair(dir, damaged, repaired, others);
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    if (after.repaired) ++leftRepaired;

    // Run again to its end: the records an uninterrupted run leaves.
    const CliResult again = runCli({"repair", dir, kRepairedTable});
    EXPECT_EQ(again.status, after.repaired ? 0 : 1) << again.out << again.err;
    EXPECT_EQ(recordBytes(dir + "/ugyfel.DB"), repaired);
    if (::testing::Test::HasFailure()) {
      const std::string kept = "/tmp/kalvon-campaign-failed-repair";
      stdfs::remove_all(kept);
      copyFolder(dir, kept);
      std::cout << "the failing folder, as the rerun left it: " << kept << "\n";
      break;
    }
    stdfs::remove_all(dir);
  }
  std::cout << "[campaign] repair: " << clients << " clients, " << trials << " trials, full run "
            << durationUs / 1000 << " ms, killed mid-run " << killedMidRun << ", left repaired "
            << leftRepaired << "\n";
}

TEST(CrashCampaign, MaintainKilledAtRandomMomentsLosesNothing) {
  runCrashCampaign({"maintain", "current"});
}

TEST(CrashCampaign, UpgradeKilledAtRandomMomentsLosesNothing) {
  runCrashCampaign({"upgrade", "old"});
}

}  // namespace
}  // namespace kalvon::campaign
