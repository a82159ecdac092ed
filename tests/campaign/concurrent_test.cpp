// Concurrent use of one database folder: two maintenance runs or two version
// changes started at once as separate processes, and each operation while
// another program holds a table open. The run that is in the way gets the
// operation's own error text, no record is lost, and every table verifies
// afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "app/WindowTexts.h"
#include "campaign/Campaign.h"
#include "db/DatabaseSession.h"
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

// The refusal of a run started beside a running maintenance or version
// change.
bool isClaimRefusal(const std::string& text) {
  return text.rfind("Cannot start the ", 0) == 0 &&
         text.find(": another maintenance or version change is running in it right now") !=
             std::string::npos;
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
        // The maintenance beside another refuses at once (the folder's
        // claim), or, the claim let go, a table another run still holds.
        if (!upgrading) {
          EXPECT_TRUE(isBoxText(r->err) || isClaimRefusal(r->err)) << r->err;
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

// Another program's lock on one file of a table, of each kind programs
// take: a flock, a POSIX record lock over the whole file, and a write lock
// on one byte. Every operation that rewrites the table must leave the file
// it would replace alone and say that it is in use; a file it does not
// replace (the .MB, the .VAL: a rewrite keeps them) is left alone too.
enum class ForeignLock { Flock, RecordLock, OneByte };

const char* lockName(ForeignLock l) {
  switch (l) {
    case ForeignLock::Flock:
      return "Flock";
    case ForeignLock::RecordLock:
      return "RecordLock";
    case ForeignLock::OneByte:
      return "OneByte";
  }
  return "?";
}

// Takes the lock in the calling (child) process: '1' when held.
char takeForeignLock(const std::string& path, ForeignLock kind) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return '0';
  if (kind == ForeignLock::Flock) return ::flock(fd, LOCK_SH) == 0 ? '1' : '0';
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = kind == ForeignLock::RecordLock ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = kind == ForeignLock::RecordLock ? 0 : 1;
  return ::fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
}

struct Operation {
  const char* name;
  std::vector<std::string> (*args)(const std::string& dir);
  bool oldLayout;          // runs on a folder of the old layout (the version change)
  bool replacesEveryFile;  // copies and replaces all the table's files (the repair)
};

const Operation kOperations[] = {
    {"maintain",
     [](const std::string& d) {
       return std::vector<std::string>{"maintain", d};
     },
     false, false},
    {"upgrade",
     [](const std::string& d) {
       return std::vector<std::string>{"upgrade", d};
     },
     true, false},
    {"reindex",
     [](const std::string& d) {
       return std::vector<std::string>{"reindex", d, "ugyfel"};
     },
     false, false},
    {"repair",
     [](const std::string& d) {
       return std::vector<std::string>{"repair", d, "ugyfel"};
     },
     false, true},
    {"sql",
     [](const std::string& d) {
       return std::vector<std::string>{"sql", d, "ALTER TABLE ugyfel ADD proba CHAR(5);"};
     },
     false, false},
};

struct LockedFileCase {
  ForeignLock lock;
  const char* extension;  // of ugyfel's file held
  const Operation* operation;
};

void PrintTo(const LockedFileCase& c, std::ostream* os) {
  *os << c.operation->name << "/" << c.extension << "/" << lockName(c.lock);
}

// The demo folders of both layouts, with an .MB and a .VAL beside ugyfel's
// files (the rewrites carry them over as they are).
class LockedFile : public ::testing::TestWithParam<LockedFileCase> {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir(TempDir::Place::Memory);
    for (const char* layout : {"current", "old"}) {
      const std::string dir = makeDemo(*scratch_, std::string("Minta ") + layout, layout, 60);
      test::writeFile(dir + "/ugyfel.MB", std::string(4096, '\0'));
      test::writeFile(dir + "/ugyfel.VAL", std::string(64, '\x01'));
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static TempDir* scratch_;
};
TempDir* LockedFile::scratch_ = nullptr;

TEST_P(LockedFile, IsNeitherReplacedNorDeletedAndTheRunSaysSo) {
  const LockedFileCase& c = GetParam();
  const Operation& op = *c.operation;
  const std::string dir = scratch_->file("Eset");
  stdfs::remove_all(dir);
  copyFolder(scratch_->file(std::string("Minta ") + (op.oldLayout ? "old" : "current")), dir);
  const FolderCheck before = inspectFolder(dir);
  ASSERT_TRUE(before.problems.empty()) << joined(before.problems);
  const std::string held = dir + "/ugyfel." + c.extension;
  const std::string heldBytes = test::readFile(held);
  struct stat heldBefore {};
  ASSERT_EQ(::stat(held.c_str(), &heldBefore), 0);

  CliResult run;
  {
    test::LockingChild other([&] { return takeForeignLock(held, c.lock); });
    ASSERT_EQ(other.answer(), '1');
    run = runCli(op.args(dir));
  }

  // What a rewrite of ugyfel replaces: its data and index files; a repair
  // also refuses a table any of whose files is held.
  const std::string ext = c.extension;
  const bool replaced = op.replacesEveryFile || (ext != "MB" && ext != "VAL");
  if (replaced) {
    EXPECT_EQ(run.status, 1) << run;
    const bool toldInUse = run.err.find("in use by another program") != std::string::npos ||
                           run.err.find("valószínüleg használatban van") != std::string::npos;
    EXPECT_TRUE(toldInUse) << run;
    EXPECT_NE(run.err.find("ugyfel"), std::string::npos) << run;
  } else {
    EXPECT_EQ(run.status, 0) << run;
  }
  struct stat heldAfter {};
  ASSERT_EQ(::stat(held.c_str(), &heldAfter), 0) << held << " was deleted";
  EXPECT_EQ(heldAfter.st_ino, heldBefore.st_ino) << held << " was replaced";
  EXPECT_EQ(test::readFile(held), heldBytes) << held << " was changed";

  const FolderCheck after = inspectFolder(dir);
  EXPECT_EQ(after.problems, std::vector<std::string>{});
  EXPECT_EQ(compareTables(before.tables, after.tables, true, kUpgradeRules),
            std::vector<std::string>{});
}

std::vector<LockedFileCase> lockedFileCases() {
  std::vector<LockedFileCase> out;
  for (const Operation& op : kOperations)
    for (const char* ext : {"DB", "PX", "XG0", "YG0", "MB", "VAL"})
      for (ForeignLock lock : {ForeignLock::Flock, ForeignLock::RecordLock, ForeignLock::OneByte})
        out.push_back({lock, ext, &op});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Campaign, LockedFile, ::testing::ValuesIn(lockedFileCases()),
                         [](const auto& info) {
                           return std::string(info.param.operation->name) + "_" +
                                  info.param.extension + "_" + lockName(info.param.lock);
                         });

// Two operations of every pair (the same one twice too) started together on
// one folder, as two programs or two technicians would: each either does
// what it does alone, or refuses cleanly, saying what is in use; no record
// is lost and every table verifies afterwards.
const char* const kInUseTexts[] = {
    "in use by another program",                         // a table or a file of it
    "valószínüleg használatban van",                     // the maintenance's box of a file
    "another version change is creating it right now",   // a lookup table
    "another program is replacing them right now",       // a replacement being finished
    "another maintenance or version change is running",  // the folder's claim
};

// The lines of `err` that neither the run alone wrote nor tell of something
// in use (with the box headings and the file a box names).
std::vector<std::string> uncleanLines(const std::string& err, const std::string& alone) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < err.size()) {
    std::size_t end = err.find('\n', from);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || alone.find(line) != std::string::npos || isBoxText(line)) continue;
    const bool inUse =
        std::any_of(std::begin(kInUseTexts), std::end(kInUseTexts),
                    [&](const char* t) { return line.find(t) != std::string::npos; });
    if (inUse || line.rfind("/", 0) == 0) continue;  // the file a box names
    out.push_back(line);
  }
  return out;
}

struct OperationPair {
  const Operation* a;
  const Operation* b;
};

void PrintTo(const OperationPair& p, std::ostream* os) {
  *os << p.a->name << "+" << p.b->name;
}

class TwoAtOnce : public ::testing::TestWithParam<OperationPair> {};

TEST_P(TwoAtOnce, OneRunsTheOtherRefusesCleanlyOrWaitsAndNothingIsLost) {
  const OperationPair& pair = GetParam();
  const bool old = pair.a->oldLayout || pair.b->oldLayout;
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = makeDemo(scratch, "Közös", old ? "old" : "current", 300);
  const FolderCheck before = inspectFolder(pristine);
  ASSERT_TRUE(before.problems.empty()) << joined(before.problems);

  // What each does alone on the folder, and alone after the other: the
  // two outcomes of the two running one after the other.
  std::map<const Operation*, std::vector<CliResult>> alone;
  for (const Operation* op : {pair.a, pair.b}) {
    const Operation* other = op == pair.a ? pair.b : pair.a;
    const std::string dir = scratch.file(std::string("Egyedül ") + op->name);
    copyFolder(pristine, dir);
    alone[op].push_back(runCli(op->args(dir)));
    stdfs::remove_all(dir);
    copyFolder(pristine, dir);
    runCli(other->args(dir));
    alone[op].push_back(runCli(op->args(dir)));
    stdfs::remove_all(dir);
  }
  const auto asAlone = [&](const Operation* op, const ChildResult& r) {
    return std::any_of(alone[op].begin(), alone[op].end(), [&](const CliResult& a) {
      return r.exitCode == a.status && r.err == a.err;
    });
  };

  const int rounds = static_cast<int>(envNumber("KALVON_TWO_AT_ONCE_ROUNDS", 2));
  int refused = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dir = scratch.file("Kör " + std::to_string(round));
    copyFolder(pristine, dir);
    ChildResult ra, rb;
    {
      CliChild a(pair.a->args(dir), scratch.path());
      CliChild b(pair.b->args(dir), scratch.path());
      ra = a.wait();
      rb = b.wait();
    }
    for (const auto& [op, r] : {std::pair{pair.a, &ra}, std::pair{pair.b, &rb}}) {
      SCOPED_TRACE(op->name);
      const std::string single = alone[op][0].err + alone[op][1].err;
      EXPECT_TRUE(r->exitCode == 0 || r->exitCode == 1) << r->exitCode << " " << r->err;
      if (!asAlone(op, *r)) ++refused;
      EXPECT_EQ(uncleanLines(r->err, single), std::vector<std::string>{}) << r->err;
      if (!asAlone(op, *r))
        std::cout << "[campaign] " << op->name << " beside "
                  << (op == pair.a ? pair.b : pair.a)->name << ": " << r->err;
    }
    // One of them did what it does alone.
    EXPECT_TRUE(asAlone(pair.a, ra) || asAlone(pair.b, rb)) << "neither ran as it runs alone:\n"
                                                            << ra.err << "\n"
                                                            << rb.err;
    const FolderCheck after = inspectFolder(dir);
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(after.missingIndexes, std::vector<std::string>{});
    EXPECT_EQ(compareTables(before.tables, after.tables, true, kUpgradeRules),
              std::vector<std::string>{});
    if (::testing::Test::HasFailure()) return;
    stdfs::remove_all(dir);
  }
  std::cout << "[campaign] " << pair.a->name << " and " << pair.b->name << " at once, " << rounds
            << " rounds: " << refused << " runs refused\n";
}

std::vector<OperationPair> operationPairs() {
  std::vector<OperationPair> out;
  for (std::size_t i = 0; i < std::size(kOperations); ++i)
    for (std::size_t j = i; j < std::size(kOperations); ++j)
      out.push_back({&kOperations[i], &kOperations[j]});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Campaign, TwoAtOnce, ::testing::ValuesIn(operationPairs()),
                         [](const auto& info) {
                           return std::string(info.param.a->name) + "_" + info.param.b->name;
                         });

}  // namespace
}  // namespace kalvon::campaign
