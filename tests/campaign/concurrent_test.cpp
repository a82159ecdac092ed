// Concurrent use of one database folder: two maintenance runs or two version
// changes started at once as separate processes, and each operation while
// another program holds a table open. The run that is in the way gets the
// operation's own error text, no record is lost, and every table verifies
// afterwards.
#include <gtest/gtest.h>

#include <iostream>

#include "app/WindowTexts.h"
#include "campaign/Campaign.h"
#include "db/Connection.h"
#include "demo/DemoDatabase.h"
#include "maintenance/RebuildIndexes.h"
#include "support/LockingChild.h"
#include "support/RecordingHost.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::campaign {
namespace {

using test::RecordingHost;

const std::vector<NewFieldRule> kUpgradeRules = {{"munkalap", "storno", {"N"}}};

// The texts the operations put in their error boxes.
const std::vector<std::string> kBoxBeginnings = {
    "Ismeretlen hiba: ",                                               // a table's indexes
    "A következő file nem törölhető, valószínüleg használatban van:",  // an index file
    "A verzióváltás következő lépései nem sikerültek:",                // the field phase
};

bool isBoxText(const std::string& text) {
  return std::any_of(kBoxBeginnings.begin(), kBoxBeginnings.end(),
                     [&](const std::string& b) { return text.rfind(b, 0) == 0; });
}

std::string makeDemo(const TempDir& scratch, const std::string& name, const char* layout,
                     int clients) {
  const std::string dir = scratch.file(name);
  const CliResult made =
      runCli({"demo", dir, "--clients", std::to_string(clients), "--layout", layout});
  EXPECT_EQ(made.status, 0) << made.err;
  return dir;
}

// Two runs of `command` started together on one folder, a few times over
// (each round on a fresh copy, since the interleaving differs every time).
void runTwoAtOnce(const char* command, const char* layout) {
  const bool upgrading = std::string(command) == "upgrade";
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine =
      makeDemo(scratch, "Közös adatok", layout, kUnderSanitizer ? 300 : 3000);
  const FolderCheck before = inspectFolder(pristine);
  ASSERT_TRUE(before.problems.empty()) << joined(before.problems);

  const std::string reference = scratch.file("Referencia");
  copyFolder(pristine, reference);
  ASSERT_EQ(runCli({command, reference}).status, 0);
  const FolderCheck done = inspectFolder(reference);

  int refused = 0;
  const int rounds = kUnderSanitizer ? 2 : 4;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(std::string(command) + " round " + std::to_string(round));
    const std::string dir = scratch.file("Kör " + std::to_string(round));
    copyFolder(pristine, dir);
    ChildResult first, second;
    {
      CliChild a({command, dir}, scratch.path());
      CliChild b({command, dir}, scratch.path());
      first = a.wait();
      second = b.wait();
    }
    for (const ChildResult* r : {&first, &second}) {
      // Success, or an error the operation reports with its own text (a box,
      // or the engine's message that ended the version change).
      EXPECT_TRUE(r->exitCode == 0 || r->exitCode == 1) << r->exitCode << r->err;
      if (r->exitCode == 1) {
        ++refused;
        EXPECT_FALSE(r->err.empty());
        if (!upgrading) {
          EXPECT_TRUE(isBoxText(r->err)) << r->err;
        }
      }
      if (!r->err.empty()) std::cout << "[campaign] " << command << " beside another: " << r->err;
    }
    const FolderCheck after = inspectFolder(dir);
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(after.missingIndexes, std::vector<std::string>{});
    EXPECT_EQ(compareTables(before.tables, after.tables, upgrading, kUpgradeRules),
              std::vector<std::string>{});

    // One more run alone leaves the folder as a single run does.
    EXPECT_EQ(runCli({command, dir}).status, 0);
    const FolderCheck whole = inspectFolder(dir);
    EXPECT_EQ(whole.problems, std::vector<std::string>{});
    EXPECT_EQ(whole.missingIndexes, std::vector<std::string>{});
    EXPECT_EQ(layoutOf(whole.tables), layoutOf(done.tables));
    for (const auto& [name, table] : done.tables) {
      if (before.tables.count(name)) continue;
      auto it = whole.tables.find(name);
      ASSERT_NE(it, whole.tables.end()) << name;
      EXPECT_EQ(it->second.records, table.records) << name;
    }
    if (::testing::Test::HasFailure()) return;
    stdfs::remove_all(dir);
  }
  std::cout << "[campaign] two " << command << " runs at once, " << rounds << " rounds: " << refused
            << " runs ended with an error\n";
}

TEST(ConcurrentCampaign, TwoMaintenanceRunsAtOnce) {
  runTwoAtOnce("maintain", "current");
}

TEST(ConcurrentCampaign, TwoVersionChangesAtOnce) {
  runTwoAtOnce("upgrade", "old");
}

// Another program holding a table open while an operation runs.
struct HeldTableCase {
  const char* name;
  const char* operation;  // maintain or upgrade
  DemoLayout layout;
  const char* table;  // the .DB held
  paradox::LockMode mode;
  const char* boxStart;  // how the text that tells the user begins; null: any box of the operation
  bool endsWithException;  // the version change ends at once (its default error box)
};

void PrintTo(const HeldTableCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldTable : public ::testing::TestWithParam<HeldTableCase> {};

TEST_P(HeldTable, TheTableInUseIsToldAndNothingIsLost) {
  const HeldTableCase& c = GetParam();
  TempDir scratch(TempDir::Place::Memory);
  const std::string dir = scratch.file("Ügyfél adatok");
  DemoOptions options;
  options.clients = 40;
  options.layout = c.layout;
  createDemoDatabase(dir, options);
  const FolderCheck before = inspectFolder(dir);
  ASSERT_TRUE(before.problems.empty()) << joined(before.problems);
  const std::string held = dir + "/" + c.table;

  std::vector<std::string> told;
  {
    test::LockingChild other([&held, mode = c.mode] {
      static std::unique_ptr<paradox::FileLock> lock;
      lock = paradox::FileSystem::real().lock(held, mode);
      return '1';
    });
    ASSERT_EQ(other.answer(), '1');

    RecordingHost host(dir);
    db::DatabaseSession session(host, kMissingDatabaseFolderText);
    try {
      if (std::string(c.operation) == "maintain")
        maintenance::RebuildIndexes(session);
      else
        upgrade::UpgradeSchema(session);
      EXPECT_FALSE(c.endsWithException) << "the run went through";
    } catch (const paradox::EDatabaseError& e) {
      EXPECT_TRUE(c.endsWithException) << e.what();
      told.push_back(e.what());
    }
    session.Db1.Close();
    for (const auto& e : host.errors()) told.push_back(e);
  }

  ASSERT_EQ(told.size(), 1u) << joined(told);
  if (c.boxStart)
    EXPECT_EQ(told[0].rfind(c.boxStart, 0), 0u) << told[0];
  else
    EXPECT_TRUE(isBoxText(told[0])) << told[0];
  EXPECT_NE(told[0].find(std::string(c.table).substr(0, std::string(c.table).find('.'))),
            std::string::npos)
      << told[0];

  const FolderCheck after = inspectFolder(dir);
  EXPECT_EQ(after.problems, std::vector<std::string>{});
  EXPECT_EQ(after.missingIndexes, std::vector<std::string>{});
  EXPECT_EQ(compareTables(before.tables, after.tables, c.layout == DemoLayout::Old, kUpgradeRules),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Campaign, HeldTable,
    ::testing::Values(HeldTableCase{"MaintainBesideAnOpenUgyfel", "maintain", DemoLayout::Current,
                                    "ugyfel.DB", paradox::LockMode::Shared, nullptr, false},
                      HeldTableCase{"MaintainBesideAnExclusiveNevnap", "maintain",
                                    DemoLayout::Current, "nevnap.DB", paradox::LockMode::Exclusive,
                                    nullptr, false},
                      HeldTableCase{"UpgradeBesideAnOpenMunkalap", "upgrade", DemoLayout::Old,
                                    "munkalap.DB", paradox::LockMode::Shared, "Table ", true},
                      HeldTableCase{"UpgradeBesideAnOpenUgyfel", "upgrade", DemoLayout::Old,
                                    "ugyfel.DB", paradox::LockMode::Shared,
                                    "A verzióváltás következő lépései nem sikerültek:", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvon::campaign
