// Tests of the crash-safe replacement of a table's files: every failure and
// every crash point of a replacement leaves, after recoverFolder(), exactly
// the old files or exactly the new ones; damaged or hostile journals are
// never acted on; who may use a table's files after a replacement: each new
// file takes the owner (as root), group and mode of the file it replaces, of
// its table's .DB, or of the folder's first other table, before its first
// byte is written, and a table with a file this process may not write is
// refused before anything is made; and a real restructure killed with SIGKILL at many
// moments: after the next recovery of the folder the table is whole, either
// entirely old or entirely new, every record is there, its indexes agree
// with it, and no temporary or scratch file is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/replace/ReplacementJournal.h"
#include "paradox/replace/ReplacementNames.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/FaultyFileSystem.h"
#include "support/FileOwners.h"
#include "support/Files.h"
#include "support/TempDir.h"

using paradox::EDBEngineError;
using paradox::FileReplacement;
using paradox::FileSystem;
using paradox::recoverFolder;
namespace fs = std::filesystem;
using kalvon::test::readFile;
using kalvon::test::writeFile;

namespace {

using Snapshot = std::map<std::string, std::string>;  // name -> contents ("@" + target for links)

Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      s[name] = "@" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      s[name] = "<dir>";
    } else {
      s[name] = readFile(e.path().string());
    }
  }
  return s;
}

std::string describe(const Snapshot& s) {
  std::string out;
  for (const auto& [name, text] : s) out += "  " + name + " = " + text.substr(0, 20) + "\n";
  return out;
}

// The table "ugyfel" before the replacement, with neighbours that share a
// prefix of its name.
const Snapshot kOld = {
    {"ugyfel.DB", "old data"},   {"ugyfel.PX", "old primary"}, {"ugyfel.XG0", "old secondary"},
    {"ugyfel.YG0", "old sec-y"}, {"ugyfel_k.DB", "neighbour"}, {"other.PX", "other table"},
};
// After it: new .DB, .PX and .XG1, the .XG0/.YG0 pair deleted.
const Snapshot kNew = {
    {"ugyfel.DB", std::string(5000, 'D') + "patched"},
    {"ugyfel.PX", "new primary"},
    {"ugyfel.XG1", "new secondary"},
    {"ugyfel_k.DB", "neighbour"},
    {"other.PX", "other table"},
};

void setUp(const kalvon::test::TempDir& dir) {
  for (const auto& [name, text] : kOld) writeFile(dir.file(name), text);
}

void replace(FileSystem& fs, const std::string& dir) {
  FileReplacement r(fs, dir, "ugyfel");
  auto db = r.create("ugyfel.DB");
  const std::string body(5000, 'D');
  db->append(body.data(), 2000);
  db->append(body.data() + 2000, 3000);
  db->append("xxxxxxx", 7);
  db->writeAt(5000, "patched", 7);
  db->close();
  auto px = r.create("ugyfel.PX");
  px->append("new primary", 11);
  auto xg = r.create("ugyfel.XG1");
  xg->append("new secondary", 13);
  xg->sync();
  r.removeOnCommit("ugyfel.XG0");
  r.removeOnCommit("ugyfel.YG0");
  r.commit();
}

TEST(FileReplacementTest, CommitInstallsNewSetAndLeavesNothingBehind) {
  kalvon::test::TempDir dir;
  setUp(dir);
  replace(FileSystem::real(), dir.path());
  EXPECT_EQ(snapshot(dir.path()), kNew) << describe(snapshot(dir.path()));
}

TEST(FileReplacementTest, DroppedWithoutCommitKeepsOldSet) {
  kalvon::test::TempDir dir;
  setUp(dir);
  {
    FileReplacement r(FileSystem::real(), dir.path(), "ugyfel");
    auto px = r.create("ugyfel.PX");
    px->append("half", 4);
    r.removeOnCommit("ugyfel.XG0");
    EXPECT_EQ(snapshot(dir.path()).size(), kOld.size() + 1);
  }
  EXPECT_EQ(snapshot(dir.path()), kOld);
}

TEST(FileReplacementTest, TemporaryNamesAreOursAndNeverTables) {
  kalvon::test::TempDir dir;
  FileReplacement a(FileSystem::real(), dir.path(), "ugyfel");
  FileReplacement b(FileSystem::real(), dir.path(), "ugyfel");
  const std::string pa = a.create("ugyfel.DB")->path();
  const std::string pb = b.create("ugyfel.DB")->path();
  const std::string pc = a.create("ugyfel.db")->path();
  EXPECT_NE(pa, pb);
  for (const std::string& p : {pa, pb, pc}) {
    std::string upper = p;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THAT(upper, ::testing::Not(::testing::EndsWith(".DB"))) << p;
    EXPECT_THAT(p, ::testing::HasSubstr(".~kt" + std::to_string(::getpid()) + "-")) << p;
    EXPECT_EQ(fs::path(p).parent_path().string(), dir.path());
  }
}

TEST(FileReplacementTest, RefusesFilesOutsideTheTable) {
  kalvon::test::TempDir dir;
  setUp(dir);
  FileReplacement r(FileSystem::real(), dir.path(), "ugyfel");
  for (const char* name : {"ugyfel_k.DB", "other.PX", "../ugyfel.DB", "sub/ugyfel.DB", "ugyfel.txt",
                           "ugyfel.", "ugyfel", "/tmp/ugyfel.DB", "ugyfel.DB.bak", ""}) {
    EXPECT_THROW(r.create(name), EDBEngineError) << name;
    EXPECT_THROW(r.removeOnCommit(name), EDBEngineError) << name;
  }
  EXPECT_THROW(FileReplacement(FileSystem::real(), dir.path(), "../ugyfel"), EDBEngineError);
  r.create("ugyfel.PX");
  EXPECT_THROW(r.create("ugyfel.PX"), EDBEngineError);
  EXPECT_THROW(r.removeOnCommit("ugyfel.PX"), EDBEngineError);
}

// How an injected fault reaches the replacement.
enum class Fault { FailOnce, FailFromThenOn, Crash, TornCrash };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::FailOnce:
      return "fail once";
    case Fault::FailFromThenOn:
      return "fail from then on";
    case Fault::Crash:
      return "crash";
    case Fault::TornCrash:
      return "torn crash";
  }
  return "?";
}

TEST(FileReplacementTest, EveryFaultLeavesOldOrNewSetAfterRecovery) {
  std::size_t total = 0;
  {
    kalvon::test::TempDir dir;
    setUp(dir);
    kalvon::test::FaultyFileSystem counting(FileSystem::real());
    replace(counting, dir.path());
    total = counting.mutatingCalls();
  }
  ASSERT_GT(total, 15u);

  for (Fault fault : {Fault::FailOnce, Fault::FailFromThenOn, Fault::Crash, Fault::TornCrash}) {
    std::size_t sawOld = 0;
    std::size_t sawNew = 0;
    for (std::size_t k = 1; k <= total; ++k) {
      SCOPED_TRACE(std::string(faultName(fault)) + " at call " + std::to_string(k));
      kalvon::test::TempDir dir;
      setUp(dir);
      kalvon::test::FaultyFileSystem faulty(FileSystem::real());
      if (fault == Fault::FailOnce || fault == Fault::FailFromThenOn) {
        faulty.failAt(k, fault == Fault::FailFromThenOn);
      } else {
        faulty.crashAt(k, fault == Fault::TornCrash);
      }
      std::string error;
      bool crashed = false;
      try {
        replace(faulty, dir.path());
      } catch (const EDBEngineError& e) {
        error = e.what();
        // The injected full disk, also when the error that tells of it
        // says that the replacement is finished later.
        EXPECT_EQ(e.kind(), paradox::ErrorKind::DiskFull) << error;
      } catch (const kalvon::test::SimulatedCrash&) {
        crashed = true;
      }
      ASSERT_TRUE(crashed || !error.empty()) << faulty.logText();
      EXPECT_EQ(crashed, fault == Fault::Crash || fault == Fault::TornCrash);

      // A failure reported before the commit point leaves the old set even
      // before recovery, the temporary files removed when the fault let us.
      const bool pastCommitPoint =
          error.find("finished when the folder is opened next") != std::string::npos;
      if (fault == Fault::FailOnce && !pastCommitPoint) {
        EXPECT_EQ(snapshot(dir.path()), kOld) << error << "\n" << faulty.logText();
      }

      recoverFolder(FileSystem::real(), dir.path());
      const Snapshot after = snapshot(dir.path());
      if (after == kOld) {
        ++sawOld;
        EXPECT_FALSE(pastCommitPoint) << error;
      } else if (after == kNew) {
        ++sawNew;
        EXPECT_TRUE(crashed || pastCommitPoint)
            << "a failed commit was completed anyway: " << error;
      } else {
        ADD_FAILURE() << "mixed files after recovery:\n"
                      << describe(after) << "error: " << error << "\n"
                      << faulty.logText();
      }
      // A second recovery changes nothing.
      recoverFolder(FileSystem::real(), dir.path());
      EXPECT_EQ(snapshot(dir.path()), after);
    }
    EXPECT_GT(sawOld, 0u) << faultName(fault);
    EXPECT_GT(sawNew, 0u) << faultName(fault);
  }
}

// A power loss, at any call of a replacement and however it strikes (see
// DurabilityModel.h), leaves after recovery exactly the old set or exactly
// the new one; so does a second power loss at any call of that recovery,
// which must then end where an uninterrupted recovery ends.
TEST(FileReplacementTest, EveryPowerLossLeavesOldOrNewSetAfterRecovery) {
  using kalvon::test::FaultyFileSystem;
  using kalvon::test::PowerLoss;
  std::size_t total = 0;
  {
    kalvon::test::TempDir dir;
    setUp(dir);
    FaultyFileSystem counting(FileSystem::real());
    replace(counting, dir.path());
    total = counting.mutatingCalls();
  }
  ASSERT_GT(total, 15u);

  for (PowerLoss how : kalvon::test::kEveryPowerLoss) {
    std::size_t sawOld = 0;
    std::size_t sawNew = 0;
    std::set<Snapshot> recoveriesStruck;  // folders whose recovery lost power at every call
    for (std::size_t k = 1; k <= total; ++k) {
      SCOPED_TRACE(std::string(kalvon::test::powerLossName(how)) + ", power lost at call " +
                   std::to_string(k));
      kalvon::test::TempDir dir;
      setUp(dir);
      FaultyFileSystem faulty(FileSystem::real());
      faulty.modelPowerLoss(dir.path());
      faulty.powerLossAt(k, how);
      EXPECT_THROW(replace(faulty, dir.path()), kalvon::test::SimulatedCrash);
      faulty.restoreAfterPowerLoss();
      const Snapshot lost = snapshot(dir.path());

      recoverFolder(FileSystem::real(), dir.path());
      const Snapshot recovered = snapshot(dir.path());
      if (recovered == kOld) {
        ++sawOld;
      } else if (recovered == kNew) {
        ++sawNew;
      } else {
        ADD_FAILURE() << "mixed files after recovery:\n"
                      << describe(recovered) << "the power loss left:\n"
                      << describe(lost) << faulty.logText();
        continue;
      }

      if (!recoveriesStruck.insert(lost).second) continue;
      for (std::size_t j = 1;; ++j) {
        SCOPED_TRACE("and again at call " + std::to_string(j) + " of the recovery");
        kalvon::test::writeImage(lost, dir.path());
        FaultyFileSystem recovering(FileSystem::real());
        recovering.modelPowerLoss(dir.path());
        recovering.powerLossAt(j, how);
        try {
          recoverFolder(recovering, dir.path());
        } catch (const kalvon::test::SimulatedCrash&) {
        }
        if (!recovering.poweredOff()) break;  // the recovery has fewer calls
        recovering.restoreAfterPowerLoss();
        recoverFolder(FileSystem::real(), dir.path());
        EXPECT_EQ(snapshot(dir.path()), recovered)
            << describe(snapshot(dir.path())) << recovering.logText();
      }
    }
    EXPECT_GT(sawOld, 0u) << kalvon::test::powerLossName(how);
    EXPECT_GT(sawNew, 0u) << kalvon::test::powerLossName(how);
  }
}

TEST(FileReplacementTest, UnfinishedCommitIsCompletedBeforeTheNextOne) {
  kalvon::test::TempDir dir;
  setUp(dir);
  kalvon::test::FaultyFileSystem faulty(FileSystem::real());
  // Let the first replacement crash right after its journal is in place:
  // find that call in a clean run's log.
  std::size_t journalRename = 0;
  {
    kalvon::test::TempDir probe;
    setUp(probe);
    kalvon::test::FaultyFileSystem counting(FileSystem::real());
    replace(counting, probe.path());
    for (const auto& c : counting.log()) {
      if (c.op == "rename" && c.to == probe.file("ugyfel.~kj")) journalRename = c.seq;
    }
  }
  ASSERT_GT(journalRename, 0u);
  faulty.crashAt(journalRename + 1);
  EXPECT_THROW(replace(faulty, dir.path()), kalvon::test::SimulatedCrash);

  // Without a recovery in between, the next replacement of the table first
  // finishes the committed one (which deleted .XG0 and .YG0).
  {
    FileReplacement r(FileSystem::real(), dir.path(), "ugyfel");
    r.create("ugyfel.PX")->append("third", 5);
    r.commit();
  }
  Snapshot expected = kNew;
  expected["ugyfel.PX"] = "third";
  EXPECT_EQ(snapshot(dir.path()), expected) << describe(snapshot(dir.path()));
}

// Journal files written by hand, in the documented layout.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string u16(std::size_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string u32(std::uint32_t v) {
  return u16(v & 0xFFFF) + u16(v >> 16);
}

std::string name(const std::string& s) {
  return u16(s.size()) + s;
}

std::string payload(const std::string& base,
                    const std::vector<std::pair<std::string, std::string>>& renames,
                    const std::vector<std::string>& removals) {
  std::string p = name(base) + u16(renames.size());
  for (const auto& [temp, fin] : renames) p += name(temp) + name(fin);
  p += u16(removals.size());
  for (const auto& r : removals) p += name(r);
  return p;
}

// A journal in the earlier layout, which names the files only.
std::string journal(const std::string& payload) {
  return std::string("KVRPLJ01") + u32(static_cast<std::uint32_t>(payload.size())) +
         u32(crc32(payload)) + payload;
}

// What a file holding `text` is recorded as in a journal.
paradox::FileContents contents(const std::string& text) {
  return {true, text.size(), paradox::chunkedContentHash(text.data(), text.size())};
}

// The journal a replacement of ugyfel in kOld writes that replaces
// ugyfel.PX by "new primary" and deletes ugyfel.XG0.
paradox::ReplacementJournal pxJournal() {
  paradox::ReplacementJournal j;
  j.base = "ugyfel";
  j.renames.push_back(
      {"ugyfel.PX.~kt77-1", "ugyfel.PX", contents(kOld.at("ugyfel.PX")), contents("new primary")});
  j.removals.push_back({"ugyfel.XG0", contents(kOld.at("ugyfel.XG0"))});
  j.sources.push_back({"ugyfel.DB", contents(kOld.at("ugyfel.DB"))});
  return j;
}

// What a replacement killed after its commit point leaves: its journal,
// which replaces ugyfel.PX and deletes ugyfel.XG0, and the new .PX.
void leaveAPxJournal(const kalvon::test::TempDir& dir) {
  writeFile(dir.file("ugyfel.PX.~kt77-1"), "new primary");
  writeFile(dir.file("ugyfel.~kj"), paradox::encodeJournal(pxJournal()));
}

// The folder once that journal is carried out.
Snapshot afterThePxJournal() {
  Snapshot s = kOld;
  s["ugyfel.PX"] = "new primary";
  s.erase("ugyfel.XG0");
  return s;
}

TEST(RecoverFolderTest, ObeysAWellFormedJournal) {
  kalvon::test::TempDir dir;
  setUp(dir);
  leaveAPxJournal(dir);
  recoverFolder(FileSystem::real(), dir.path());
  EXPECT_EQ(snapshot(dir.path()), afterThePxJournal()) << describe(snapshot(dir.path()));
}

TEST(RecoverFolderTest, NeverActsOnDamagedOrHostileJournal) {
  const std::string good = payload("ugyfel", {{"ugyfel.PX.~kt77-1", "ugyfel.PX"}}, {"ugyfel.XG0"});
  const std::string goodJournal = journal(good);
  std::string badCrc = goodJournal;
  badCrc[12] ^= 1;
  std::string flipped = goodJournal;
  flipped.back() ^= 0x20;  // the checksum no longer fits
  // The same damage to a journal of the current layout, which also holds
  // what each file held.
  const std::string current = paradox::encodeJournal(pxJournal());
  std::string currentBadCrc = current;
  currentBadCrc[13] ^= 1;
  std::string currentFlipped = current;
  currentFlipped[current.size() - 9] ^= 0x01;  // a hash of the file it leaves

  // The folder is root/db; root/outside.DB and root/outside.DB.~kt1-1 lie
  // beside it, reachable through "..".
  kalvon::test::TempDir root;
  const std::string outsideVictim = root.file("outside.DB");

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"torn", goodJournal.substr(0, goodJournal.size() - 3)},
      {"header only", goodJournal.substr(0, 16)},
      {"bad checksum", badCrc},
      {"flipped byte", flipped},
      {"trailing bytes", goodJournal + "x"},
      {"wrong magic", "KVRPLJ99" + goodJournal.substr(8)},
      {"earlier payload under the current mark", "KVRPLJ02" + goodJournal.substr(8)},
      {"length too big", goodJournal.substr(0, 8) + u32(0xFFFFFFF0u) + goodJournal.substr(12)},
      {"counts beyond the data", journal(name("ugyfel") + u16(65535))},
      {"trailing payload", journal(good + "zz")},
      {"other table's base", journal(payload("other", {}, {"other.PX"}))},
      {"deletes a neighbour", journal(payload("ugyfel", {}, {"ugyfel_k.DB"}))},
      {"deletes outside", journal(payload("ugyfel", {}, {"../outside.DB"}))},
      {"deletes by absolute path", journal(payload("ugyfel", {}, {outsideVictim}))},
      {"temp outside", journal(payload("ugyfel", {{"../outside.DB.~kt1-1", "ugyfel.DB"}}, {}))},
      {"final outside", journal(payload("ugyfel", {{"ugyfel.PX.~kt77-1", "../ugyfel.PX"}}, {}))},
      {"temp not ours", journal(payload("ugyfel", {{"other.PX", "ugyfel.PX"}}, {}))},
      {"temp of another file",
       journal(payload("ugyfel", {{"ugyfel.PX.~kt77-1", "ugyfel.DB"}}, {}))},
      {"final not a table file",
       journal(payload("ugyfel", {{"ugyfel.txt.~kt1-1", "ugyfel.txt"}}, {}))},
      {"renamed and deleted",
       journal(payload("ugyfel", {{"ugyfel.PX.~kt77-1", "ugyfel.PX"}}, {"ugyfel.PX"}))},
      {"NUL in a name", journal(payload("ugyfel", {}, {std::string("ugyfel.XG0\0", 11)}))},
      {"current layout, bad checksum", currentBadCrc},
      {"current layout, flipped byte", currentFlipped},
      {"current layout, torn", current.substr(0, current.size() - 1)},
      {"current layout, a byte more", current + "\0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = root.file("db");
    fs::remove_all(db);
    fs::create_directory(db);
    for (const auto& [n, text] : kOld) writeFile(db + "/" + n, text);
    writeFile(db + "/ugyfel.txt.~kt1-1", "not ours to rename");
    writeFile(outsideVictim, "outside");
    writeFile(root.file("outside.DB.~kt1-1"), "outside temp");
    writeFile(db + "/ugyfel.~kj", c.bytes);
    // Not provably ours, so nothing is acted on and nothing deleted: neither
    // the journal nor a file merely named like a temporary file of ours.
    const Snapshot expected = snapshot(db);

    recoverFolder(FileSystem::real(), db);
    EXPECT_EQ(snapshot(db), expected) << describe(snapshot(db));
    EXPECT_EQ(readFile(outsideVictim), "outside");
    EXPECT_EQ(readFile(root.file("outside.DB.~kt1-1")), "outside temp");
  }
}

TEST(RecoverFolderTest, JournalThroughSymlinkIsNotObeyed) {
  kalvon::test::TempDir root;
  const std::string db = root.file("db");
  fs::create_directory(db);
  for (const auto& [n, text] : kOld) writeFile(db + "/" + n, text);
  writeFile(root.file("elsewhere.~kj"), journal(payload("ugyfel", {}, {"ugyfel.XG0"})));
  fs::create_symlink(root.file("elsewhere.~kj"), db + "/ugyfel.~kj");
  recoverFolder(FileSystem::real(), db);
  Snapshot expected = kOld;
  expected["ugyfel.~kj"] = "@" + root.file("elsewhere.~kj");  // not ours: left alone
  EXPECT_EQ(snapshot(db), expected);
  EXPECT_TRUE(fs::exists(root.file("elsewhere.~kj")));
}

TEST(RecoverFolderTest, DeletesOnlyOurLeftoverTemporaryFiles) {
  kalvon::test::TempDir dir;
  setUp(dir);
  const std::vector<std::string> ours = {paradox::temporaryNameFor("ugyfel.DB"),
                                         paradox::temporaryNameFor("ugyfel.~kj"),
                                         paradox::temporaryNameFor("ujtabla.PX")};
  std::string badSeal = paradox::temporaryNameFor("ugyfel.PX");
  badSeal.back() = badSeal.back() == '0' ? '1' : '0';
  // Names like ours that this program did not make (or that an earlier
  // version made, unsealed): another program's, for all we can tell.
  const std::vector<std::string> lookalikes = {
      "ugyfel.DB.~kt12",   "ugyfel.DB.~ktx-1",  "ugyfel.DB.~kt1-2a",  ".~kt1-2", "notes.txt",
      "ugyfel.DB.~kt12-3", "ujtabla.PX.~kt9-1", "ugyfel.DB.~kt1-2-0", badSeal};
  for (const auto& n : ours) writeFile(dir.file(n), "left over");
  for (const auto& n : lookalikes) writeFile(dir.file(n), "keep");
  fs::create_directory(dir.file("folder.DB.~kt1-1"));

  recoverFolder(FileSystem::real(), dir.path());
  Snapshot expected = kOld;
  for (const auto& n : lookalikes) expected[n] = "keep";
  expected["folder.DB.~kt1-1"] = "<dir>";
  EXPECT_EQ(snapshot(dir.path()), expected) << describe(snapshot(dir.path()));
}

TEST(RecoverFolderTest, LeavesATableInUseAlone) {
  kalvon::test::TempDir dir;
  setUp(dir);
  leaveAPxJournal(dir);
  writeFile(dir.file(paradox::temporaryNameFor("ugyfel.XG1")), "being written");
  const Snapshot before = snapshot(dir.path());
  {
    auto lock = paradox::FileSystem::real().lock(dir.file("ugyfel.DB"), paradox::LockMode::Shared);
    recoverFolder(FileSystem::real(), dir.path());
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  recoverFolder(FileSystem::real(), dir.path());
  EXPECT_EQ(snapshot(dir.path()), afterThePxJournal()) << describe(snapshot(dir.path()));
}

// Another process's live replacement shows by the locks on its journal and
// temporary files (its .DB lock no longer covers a .DB renamed into place):
// they are left alone until it lets go.
TEST(RecoverFolderTest, LeavesAReplacementThatAnotherProcessHoldsAlone) {
  kalvon::test::TempDir dir;
  setUp(dir);
  leaveAPxJournal(dir);
  const std::string beingCreated = paradox::temporaryNameFor("ujtabla.DB");
  writeFile(dir.file(beingCreated), "a table being created");
  const Snapshot before = snapshot(dir.path());
  {
    auto journalLock =
        paradox::FileSystem::real().lock(dir.file("ugyfel.~kj"), paradox::LockMode::Exclusive);
    auto tempLock =
        paradox::FileSystem::real().lock(dir.file(beingCreated), paradox::LockMode::Exclusive);
    recoverFolder(FileSystem::real(), dir.path());
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
  }
  recoverFolder(FileSystem::real(), dir.path());
  EXPECT_EQ(snapshot(dir.path()), afterThePxJournal()) << describe(snapshot(dir.path()));
}

// Two processes opening one folder at once: one's recoverFolder() sees the
// other's temporary files in the moments a replacement has made one but not
// yet locked it, or has just renamed it into place.
bool isTemp(const std::string& path) {
  return path.find(".~kt") != std::string::npos;
}

TEST(ConcurrentRecoveryTest, TemporaryFileDeletedBeforeItIsLockedIsMadeAgain) {
  for (int deletions : {1, 3}) {
    SCOPED_TRACE(std::to_string(deletions) + " deletions");
    kalvon::test::TempDir dir;
    setUp(dir);
    kalvon::test::FaultyFileSystem fs(FileSystem::real());
    int left = deletions;
    fs.beforeOtherCall = [&](const kalvon::test::FsCall& c) {
      if (c.op == "lock" && isTemp(c.path) && left > 0) {
        --left;
        fs::remove(c.path);
      }
    };
    if (deletions < 3) {
      replace(fs, dir.path());
      EXPECT_EQ(snapshot(dir.path()), kNew) << describe(snapshot(dir.path()));
    } else {
      // Never able to keep its file: the replacement fails and the old set stays.
      EXPECT_THROW(replace(fs, dir.path()), EDBEngineError);
      EXPECT_EQ(snapshot(dir.path()), kOld) << describe(snapshot(dir.path()));
    }
  }
}

// The other process's recovery deleted the temporary file while its
// replacement was refused the lock: the commit stops before its commit point.
TEST(ConcurrentRecoveryTest, TemporaryFileDeletedWhileBeingWrittenStopsTheCommit) {
  kalvon::test::TempDir dir;
  setUp(dir);
  FileReplacement r(FileSystem::real(), dir.path(), "ugyfel");
  auto px = r.create("ugyfel.PX");
  px->append("new primary", 11);
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (isTemp(e.path().string())) fs::remove(e.path());
  EXPECT_THROW(r.commit(), EDBEngineError);
  EXPECT_EQ(snapshot(dir.path()), kOld) << describe(snapshot(dir.path()));
}

// A leftover that its replacement renames into place between our listing
// and our deletion is simply gone: the folder opens.
TEST(ConcurrentRecoveryTest, TemporaryFileRenamedAwayMeanwhileIsNoError) {
  for (const std::string moment : {"isInUse", "lock", "remove"}) {
    SCOPED_TRACE(moment);
    kalvon::test::TempDir dir;
    setUp(dir);
    writeFile(dir.file(paradox::temporaryNameFor("ugyfel.XG1")), "new secondary");
    kalvon::test::FaultyFileSystem fs(FileSystem::real());
    auto renameIt = [&](const kalvon::test::FsCall& c) {
      if (c.op == moment && isTemp(c.path) && fs::exists(c.path))
        fs::rename(c.path, dir.file("ugyfel.XG1"));
    };
    fs.beforeOtherCall = renameIt;
    fs.beforeMutatingCall = renameIt;
    EXPECT_NO_THROW(recoverFolder(fs, dir.path()));
    Snapshot expected = kOld;
    expected["ugyfel.XG1"] = "new secondary";
    EXPECT_EQ(snapshot(dir.path()), expected) << describe(snapshot(dir.path()));
  }
}

// Another process carries out the same journal in the middle of ours (as
// the folder opens, or as a new replacement of the table finishes the old
// one first): at whichever of our steps it has finished, the folder ends up
// as the journals say and we report no error.
TEST(ConcurrentRecoveryTest, JournalFinishedMeanwhileByAnotherProcessIsNoError) {
  for (const bool replacing : {false, true}) {
    for (const std::string moment : {"openRead", "rename", "remove", "syncDir"}) {
      SCOPED_TRACE(moment + (replacing ? " in a replacement" : " in a recovery"));
      kalvon::test::TempDir dir;
      setUp(dir);
      leaveAPxJournal(dir);
      kalvon::test::FaultyFileSystem fs(FileSystem::real());
      bool done = false;
      auto finishIt = [&](const kalvon::test::FsCall& c) {
        if (c.op != moment || done) return;
        done = true;
        recoverFolder(FileSystem::real(), dir.path());
      };
      fs.beforeOtherCall = finishIt;
      fs.beforeMutatingCall = finishIt;
      if (replacing) {
        EXPECT_NO_THROW(replace(fs, dir.path()));
      } else {
        EXPECT_NO_THROW(recoverFolder(fs, dir.path()));
      }
      EXPECT_TRUE(done);
      EXPECT_EQ(snapshot(dir.path()), replacing ? kNew : afterThePxJournal())
          << describe(snapshot(dir.path()));
    }
  }
}

// A journal that another process holds is being carried out by it right
// now: a new replacement of the table stops before its commit point instead
// of carrying out the same journal at the same time.
TEST(ConcurrentRecoveryTest, CommitBesideAJournalAnotherProcessHoldsStopsBeforeItsCommitPoint) {
  kalvon::test::TempDir dir;
  setUp(dir);
  leaveAPxJournal(dir);
  const Snapshot before = snapshot(dir.path());
  {
    auto held = FileSystem::real().lock(dir.file("ugyfel.~kj"), paradox::LockMode::Exclusive);
    try {
      replace(FileSystem::real(), dir.path());
      FAIL() << "the replacement went through";
    } catch (const EDBEngineError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("another program is replacing them"));
      EXPECT_EQ(e.kind(), paradox::ErrorKind::InUse);
    }
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
  }
  replace(FileSystem::real(), dir.path());
  EXPECT_EQ(snapshot(dir.path()), kNew) << describe(snapshot(dir.path()));
}

// A file the renames cannot replace (a folder in the way) stops the
// replacement before its commit point: the old set stays, and no journal is
// left to stop the next opening of the folder.
TEST(FileReplacementTest, TargetThatIsAFolderIsRefusedBeforeTheCommit) {
  kalvon::test::TempDir dir;
  setUp(dir);
  fs::create_directory(dir.file("ugyfel.XG1"));
  const Snapshot before = snapshot(dir.path());
  try {
    replace(FileSystem::real(), dir.path());
    FAIL() << "the replacement went through";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("ugyfel.XG1: it is a folder"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
  EXPECT_NO_THROW(recoverFolder(FileSystem::real(), dir.path()));
}

}  // namespace

namespace {

// How another program leaves the folder after a replacement stopped with
// its pxJournal() committed; `renamed` first does the journal's rename as
// the stopped run did.
struct LaterWork {
  const char* what;
  bool renamed;                                    // ugyfel.PX was replaced before the stop
  std::function<void(const std::string&)> change;  // null: nobody touched the folder
  std::vector<std::string> changedNames;           // named as changed in the refusal
};

void editInPlace(const std::string& path, const std::string& text) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(0);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

const std::vector<LaterWork>& laterWork() {
  static const std::vector<LaterWork> cases = {
      {"nobody", false, nullptr, {}},
      {"nobody, after the rename", true, nullptr, {}},
      {"a record edited in place in the .DB",
       false,
       [](const std::string& d) { editInPlace(d + "/ugyfel.DB", "OLD"); },
       {"ugyfel.DB"}},
      {"a record edited in place in the old .PX",
       false,
       [](const std::string& d) { editInPlace(d + "/ugyfel.PX", "OLD"); },
       {"ugyfel.PX"}},
      {"a row added",
       false,
       [](const std::string& d) {
         writeFile(d + "/ugyfel.DB", "old data and a row");
         writeFile(d + "/ugyfel.XG0", "old secondary and a key");
       },
       {"ugyfel.DB", "ugyfel.XG0"}},
      {"the new .PX edited after the rename",
       true,
       [](const std::string& d) { editInPlace(d + "/ugyfel.PX", "NEW"); },
       {"ugyfel.PX"}},
      {"the index to delete rebuilt by the other program",
       false,
       [](const std::string& d) { writeFile(d + "/ugyfel.XG0", "its own secondary"); },
       {"ugyfel.XG0"}},
      {"the table deleted",
       false,
       [](const std::string& d) {
         for (const char* n : {"ugyfel.DB", "ugyfel.PX", "ugyfel.XG0", "ugyfel.YG0"})
           fs::remove(d + "/" + n);
       },
       {"ugyfel.PX", "ugyfel.DB"}},  // .XG0 is gone as the journal says
      {"a row added after the rename",
       true,
       [](const std::string& d) { writeFile(d + "/ugyfel.DB", "old data and a row"); },
       {"ugyfel.DB"}},
  };
  return cases;
}

void leaveThePxJournalAndThen(const kalvon::test::TempDir& dir, const LaterWork& c) {
  setUp(dir);
  leaveAPxJournal(dir);
  if (c.renamed) fs::rename(dir.file("ugyfel.PX.~kt77-1"), dir.file("ugyfel.PX"));
  if (c.change) c.change(dir.path());
}

}  // namespace

// A rewrite stopped after its commit point is carried out only while every
// file it names is as it left them: another program's later work is never
// replaced, and the table is refused with what happened and the ways out.
TEST(RecoverFolderTest, NeverCarriesOutAJournalOverAnotherProgramsLaterWork) {
  for (const LaterWork& c : laterWork()) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    leaveThePxJournalAndThen(dir, c);
    const Snapshot before = snapshot(dir.path());
    recoverFolder(FileSystem::real(), dir.path());
    if (c.changedNames.empty()) {
      EXPECT_EQ(snapshot(dir.path()), afterThePxJournal()) << describe(snapshot(dir.path()));
      EXPECT_NO_THROW(paradox::refuseHeldReplacement(FileSystem::real(), dir.path(), "ugyfel"));
      continue;
    }
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
    try {
      paradox::refuseHeldReplacement(FileSystem::real(), dir.path(), "ugyfel");
      ADD_FAILURE() << "the table was not refused";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.kind(), paradox::ErrorKind::InUse);
      const std::string m = e.what();
      // The lists of changed files: old ones, and new ones changed after.
      std::string changed;
      for (std::size_t at = 0;
           (at = m.find("changed by another program since", at)) != std::string::npos; ++at)
        changed += m.substr(at, m.find(". ", at) - at);  // to the end of its sentence
      for (const auto& n : c.changedNames) EXPECT_THAT(changed, testing::HasSubstr(n));
      const bool pxIsNew = c.renamed && c.changedNames != std::vector<std::string>{"ugyfel.PX"};
      EXPECT_EQ(m.find("New, put in place by the rewrite: ugyfel.PX") != std::string::npos, pxIsNew)
          << m;
      EXPECT_EQ(m.find("New, put in place by the rewrite and changed by another program since: "
                       "ugyfel.PX") != std::string::npos,
                c.renamed && !pxIsNew)
          << m;
      EXPECT_THAT(m, testing::HasSubstr("recover " + dir.path() + " ugyfel --finish"));
      EXPECT_THAT(m, testing::HasSubstr("recover " + dir.path() + " ugyfel --keep"));
    }
    // The next replacement of the table is refused too, before its commit
    // point, and leaves every file as it was.
    EXPECT_THROW(replace(FileSystem::real(), dir.path()), EDBEngineError);
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
    EXPECT_EQ(paradox::replacementLeftovers(FileSystem::real(), dir.path()).size(), 1u);
  }
}

// The two ways out of a held-back rewrite: finish it anyway, or keep the
// files and move the journal and its waiting new file into a folder.
TEST(RecoverFolderTest, HeldBackRewriteIsFinishedOrSetAsideAsAsked) {
  const LaterWork& edited = laterWork()[2];
  {
    kalvon::test::TempDir dir;
    leaveThePxJournalAndThen(dir, edited);
    recoverFolder(FileSystem::real(), dir.path());
    paradox::settleHeldReplacement(FileSystem::real(), dir.path(), "ugyfel",
                                   paradox::HeldReplacementChoice::Finish);
    Snapshot expected = afterThePxJournal();
    expected["ugyfel.DB"] = "OLD data";
    EXPECT_EQ(snapshot(dir.path()), expected) << describe(snapshot(dir.path()));
  }
  {
    kalvon::test::TempDir dir;
    leaveThePxJournalAndThen(dir, edited);
    recoverFolder(FileSystem::real(), dir.path());
    Snapshot kept = snapshot(dir.path());
    const std::string journalBytes = kept.at("ugyfel.~kj");
    kept.erase("ugyfel.~kj");
    kept.erase("ugyfel.PX.~kt77-1");
    kept["ugyfel.set-aside-1"] = "<dir>";
    const std::string said = paradox::settleHeldReplacement(
        FileSystem::real(), dir.path(), "ugyfel", paradox::HeldReplacementChoice::Keep);
    EXPECT_THAT(said, testing::HasSubstr(dir.file("ugyfel.set-aside-1")));
    EXPECT_EQ(snapshot(dir.path()), kept) << describe(snapshot(dir.path()));
    EXPECT_EQ(snapshot(dir.file("ugyfel.set-aside-1")),
              (Snapshot{{"ugyfel.~kj", journalBytes}, {"ugyfel.PX.~kt77-1", "new primary"}}));
    recoverFolder(FileSystem::real(), dir.path());
    EXPECT_EQ(snapshot(dir.path()), kept);
    EXPECT_NO_THROW(paradox::refuseHeldReplacement(FileSystem::real(), dir.path(), "ugyfel"));
    // Nothing is left to settle, and a journal that is not ours is refused.
    EXPECT_THROW(paradox::settleHeldReplacement(FileSystem::real(), dir.path(), "ugyfel",
                                                paradox::HeldReplacementChoice::Keep),
                 EDBEngineError);
    writeFile(dir.file("ugyfel.~kj"), "not a journal");
    EXPECT_THROW(paradox::settleHeldReplacement(FileSystem::real(), dir.path(), "ugyfel",
                                                paradox::HeldReplacementChoice::Finish),
                 EDBEngineError);
    EXPECT_EQ(readFile(dir.file("ugyfel.~kj")), "not a journal");
  }
}

// A journal an earlier version left says nothing of what the files held:
// with renames or deletions still to do it is held back (and can still be
// finished when asked); with none left it is only removed.
TEST(RecoverFolderTest, JournalOfTheEarlierLayoutIsFinishedOnlyWhenAsked) {
  const std::string earlier = paradox::encodeJournalOfEarlierLayout(pxJournal());
  {
    kalvon::test::TempDir dir;
    setUp(dir);
    writeFile(dir.file("ugyfel.PX.~kt77-1"), "new primary");
    writeFile(dir.file("ugyfel.~kj"), earlier);
    const Snapshot before = snapshot(dir.path());
    recoverFolder(FileSystem::real(), dir.path());
    EXPECT_EQ(snapshot(dir.path()), before);
    try {
      paradox::refuseHeldReplacement(FileSystem::real(), dir.path(), "ugyfel");
      ADD_FAILURE() << "the table was not refused";
    } catch (const EDBEngineError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("earlier version"));
    }
    paradox::settleHeldReplacement(FileSystem::real(), dir.path(), "ugyfel",
                                   paradox::HeldReplacementChoice::Finish);
    EXPECT_EQ(snapshot(dir.path()), afterThePxJournal()) << describe(snapshot(dir.path()));
  }
  {
    kalvon::test::TempDir dir;
    setUp(dir);
    writeFile(dir.file("ugyfel.PX"), "new primary");
    fs::remove(dir.file("ugyfel.XG0"));
    writeFile(dir.file("ugyfel.~kj"), earlier);
    recoverFolder(FileSystem::real(), dir.path());
    EXPECT_EQ(snapshot(dir.path()), afterThePxJournal()) << describe(snapshot(dir.path()));
  }
}

// A journal the version before this one left ("KVRPLJ02": each file's hash
// chained over the whole file) is checked with that hash: carried out while
// every file is as it recorded, also one of several chunks, and held back
// over another program's later work as a journal of today's layout is.
TEST(RecoverFolderTest, JournalOfTheChainedLayoutIsCheckedWithItsOwnHash) {
  auto chained = [](const std::string& text) {
    return paradox::FileContents{true, text.size(),
                                 paradox::contentHash(text.data(), text.size(), 0)};
  };
  // The .DB the rewrite leaves: 3 MiB and a few bytes, hashed piece by piece.
  std::string bigData(3 * (std::size_t{1} << 20) + 13, 'd');
  for (std::size_t i = 0; i < bigData.size(); i += 4099) bigData[i] = static_cast<char>(i >> 12);
  paradox::ReplacementJournal j;
  j.base = "ugyfel";
  j.hashing = paradox::ContentHashing::Chained;
  j.renames.push_back(
      {"ugyfel.PX.~kt77-1", "ugyfel.PX", chained(kOld.at("ugyfel.PX")), chained("new primary")});
  j.removals.push_back({"ugyfel.XG0", chained(kOld.at("ugyfel.XG0"))});
  j.sources.push_back({"ugyfel.DB", chained(bigData)});
  const std::string bytes = paradox::encodeJournal(j);
  ASSERT_EQ(bytes.substr(0, 8), "KVRPLJ02");
  const std::optional<paradox::ReplacementJournal> decoded = paradox::decodeJournal(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->hashing, paradox::ContentHashing::Chained);
  EXPECT_TRUE(decoded->verifiable);

  for (const LaterWork& c : laterWork()) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    setUp(dir);
    writeFile(dir.file("ugyfel.DB"), bigData);
    writeFile(dir.file("ugyfel.PX.~kt77-1"), "new primary");
    writeFile(dir.file("ugyfel.~kj"), bytes);
    if (c.renamed) fs::rename(dir.file("ugyfel.PX.~kt77-1"), dir.file("ugyfel.PX"));
    if (c.change) c.change(dir.path());
    const Snapshot before = snapshot(dir.path());
    recoverFolder(FileSystem::real(), dir.path());
    if (c.changedNames.empty()) {
      Snapshot after = afterThePxJournal();
      after["ugyfel.DB"] = bigData;
      EXPECT_EQ(snapshot(dir.path()), after) << describe(snapshot(dir.path()));
      continue;
    }
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
    try {
      paradox::refuseHeldReplacement(FileSystem::real(), dir.path(), "ugyfel");
      ADD_FAILURE() << "the table was not refused";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.kind(), paradox::ErrorKind::InUse);
      for (const auto& n : c.changedNames) EXPECT_THAT(e.what(), testing::HasSubstr(n));
    }
  }
  // The same journal under today's mark does not fit the files: its
  // hashes are not those of today's layout, and it is held back.
  kalvon::test::TempDir dir;
  setUp(dir);
  writeFile(dir.file("ugyfel.DB"), bigData);
  writeFile(dir.file("ugyfel.PX.~kt77-1"), "new primary");
  j.hashing = paradox::ContentHashing::Chunked;
  writeFile(dir.file("ugyfel.~kj"), paradox::encodeJournal(j));
  const Snapshot before = snapshot(dir.path());
  recoverFolder(FileSystem::real(), dir.path());
  EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
}

// Another program's file named like a journal of ours ("cimke.~kj" beside
// the table cimke) is neither deleted nor obeyed, and a rewrite of cimke
// stops before its commit point rather than replace it.
TEST(RecoverFolderTest, ForeignFileWithAJournalsNameIsLeftAlone) {
  kalvon::test::TempDir dir;
  writeFile(dir.file("cimke.DB"), "old data");
  writeFile(dir.file("cimke.PX"), "old primary");
  writeFile(dir.file("cimke.~kj"), "their own notes");
  const Snapshot before = snapshot(dir.path());
  recoverFolder(FileSystem::real(), dir.path());
  EXPECT_EQ(snapshot(dir.path()), before);
  {
    FileReplacement r(FileSystem::real(), dir.path(), "cimke");
    r.create("cimke.PX")->append("new primary", 11);
    try {
      r.commit();
      ADD_FAILURE() << "the replacement went through";
    } catch (const EDBEngineError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("cimke.~kj is not a journal of this program"));
    }
  }
  EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
  const auto told = paradox::replacementLeftovers(FileSystem::real(), dir.path());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0], testing::HasSubstr("cimke.~kj is not a journal of this program"));
}

// ------------------------------------------- a restructure killed midway

namespace {
namespace killed_restructure {

using namespace paradox;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRecords = 20000;
constexpr int kTrials = 6;
#else
constexpr int kRecords = 100000;
constexpr int kTrials = 16;
#endif

const std::vector<FieldDesc> kFields = {
    {"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 40}, {"varos", FieldType::Alpha, 30}};

void makeTable(const std::string& dir) {
  int i = 0;
  const auto off = newTableHeader("u", kFields, 1, 1250, 0xE1, "anhundc").fieldOffsets();
  createTableWithRecords(
      FileSystem::real(), dir, "ugyfel", kFields, 1, TableSettings{}, [&](std::uint8_t* r) {
        if (i >= kRecords) return false;
        encodeInteger(kFields[0], i + 1, r + off[0]);
        encodeAlpha(kFields[1], encodeText("Kovács Ödön " + std::to_string(i * 7 % 977), 1250),
                    r + off[1]);
        encodeAlpha(kFields[2], encodeText(i % 2 ? "Győr" : "Eger", 1250), r + off[2]);
        ++i;
        return true;
      });
  auto t = *locateTable(FileSystem::real(), dir, "ugyfel");
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  addSecondaryIndex(FileSystem::real(), t, "varos", {"varos", "nev"}, true);
}

// The rewrite under test: a new field, and the name widened, with sorts
// that spill, as a large table's would.
void restructure(const std::string& dir) {
  const SortOptions spilling{256 * 1024};
  auto t = *locateTable(FileSystem::real(), dir, "ugyfel");
  addFields(FileSystem::real(), t, {{"megj", FieldType::Alpha, 20}}, {}, spilling);
  widenAlphaField(FileSystem::real(), t, "nev", 60, {}, spilling);
}

// Runs the restructure in a child process, killed after `delay` (never when
// negative). Returns whether it ran to the end.
bool runChild(const std::string& dir, std::chrono::microseconds delay) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      restructure(dir);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the restructure failed";
    return true;
  }
  return false;
}

struct Snapshot {
  std::vector<std::string> names;              // field names
  std::vector<std::vector<std::string>> rows;  // the first three fields, as text
};

Snapshot snapshot(const std::string& dir) {
  auto t = locateTable(FileSystem::real(), dir, "ugyfel");
  if (!t) throw std::runtime_error("the table is gone");
  TableReader reader(FileSystem::real(), t->dbPath());
  const TableHeader& h = reader.header();
  Snapshot s;
  for (const auto& f : h.fields) s.names.push_back(f.name);
  const auto off = h.fieldOffsets();
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    std::vector<std::string> row;
    for (std::size_t i = 0; i < 3; ++i)
      row.push_back(formatField(h.fields[i], r + off[i], h.codePage, nullptr));
    for (std::size_t i = 3; i < h.fields.size(); ++i)
      EXPECT_TRUE(isNullField(h.fields[i], r + off[i])) << "a new field is not empty";
    s.rows.push_back(std::move(row));
  });
  return s;
}

TEST(KillDuringRestructure, LeavesTheTableWholeOldOrNewAfterRecovery) {
  kalvon::test::TempDir work;
  const std::string original = work.file("original");
  fs::create_directory(original);
  makeTable(original);
  const Snapshot before = snapshot(original);
  ASSERT_EQ(before.rows.size(), static_cast<std::size_t>(kRecords));
  const auto fresh =
      verifyTable(FileSystem::real(), *locateTable(FileSystem::real(), original, "ugyfel"));
  ASSERT_TRUE(fresh.empty()) << fresh.front();

  // How long an undisturbed run takes, to spread the kills over it.
  const std::string timing = work.file("timing");
  fs::copy(original, timing);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runChild(timing, std::chrono::microseconds(-1)));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const std::vector<std::string> newNames = snapshot(timing).names;
  ASSERT_EQ(newNames.size(), 4u);
  const auto clean =
      verifyTable(FileSystem::real(), *locateTable(FileSystem::real(), timing, "ugyfel"));
  ASSERT_TRUE(clean.empty()) << clean.front();

  std::mt19937 rnd(20261216);
  int oldSeen = 0, newSeen = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string dir = work.file("trial" + std::to_string(trial));
    fs::copy(original, dir);
    const auto delay = std::chrono::microseconds(rnd() % (took.count() + 1));
    runChild(dir, delay);

    recoverFolder(FileSystem::real(), dir);
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".~k"), std::string::npos)
          << "left behind: " << e.path().filename();
    const Snapshot after = snapshot(dir);
    EXPECT_EQ(after.rows, before.rows) << "records lost or changed";
    if (after.names == before.names) {
      ++oldSeen;
    } else {
      EXPECT_EQ(after.names, newNames);
      ++newSeen;
    }
    const auto problems =
        verifyTable(FileSystem::real(), *locateTable(FileSystem::real(), dir, "ugyfel"));
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front())
                                  << (after.names == before.names ? " (old table)"
                                                                  : " (new table)");
  }
  RecordProperty("old", oldSeen);
  RecordProperty("new", newSeen);
}

}  // namespace killed_restructure
}  // namespace

// ------------------------------------------------ the new files' owners

namespace {
namespace owners {

using kalvon::test::expected;
using kalvon::test::make;
using kalvon::test::TempDir;
using kalvon::test::Who;
using kalvon::test::whoOf;
using paradox::ErrorKind;

// A folder of three tables whose files differ in owner and mode.
void makeFolder(const TempDir& dir) {
  make(dir.file("ugyfel.DB"), 0, 04660);  // setuid: never carried to a data file
  make(dir.file("ugyfel.PX"), 1, 0600);
  make(dir.file("munkalap.DB"), 1, 0604);
  make(dir.file("Cimke.DB"), 0, 0640);  // the first other table by name, whatever its case
  make(dir.file("_temp.DB"), 1, 0666);  // a system table is no model
}

struct SourceCase {
  const char* table;
  const char* file;
  Who (*expect)();
};

TEST(ReplacementOwnership, EachNewFileTakesThatOfTheFileItReplacesItsTableOrTheFolder) {
  const std::vector<SourceCase> cases = {
      // The file it replaces.
      {"ugyfel", "ugyfel.PX", [] { return expected(1, 0600); }},
      {"munkalap", "munkalap.DB", [] { return expected(1, 0604); }},
      // No file to replace: the table's .DB, setuid left out.
      {"ugyfel", "ugyfel.XG0", [] { return expected(0, 0660); }},
      {"ugyfel", "ugyfel.MB", [] { return expected(0, 0660); }},
      // A new table: the folder's first other table.
      {"statusz", "statusz.DB", [] { return expected(0, 0640); }},
      {"statusz", "statusz.PX", [] { return expected(0, 0640); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    makeFolder(dir);
    FileReplacement rep(FileSystem::real(), dir.path(), c.table);
    rep.create(c.file)->append("new", 3);
    rep.commit();
    EXPECT_EQ(kalvon::test::readFile(dir.file(c.file)), "new");
    EXPECT_EQ(whoOf(dir.file(c.file)), c.expect());
  }
}

// The ownership is given as the file is made, before anything is written
// to it, so the data never stands in the folder open to others.
TEST(ReplacementOwnership, IsGivenBeforeTheFirstByte) {
  TempDir dir;
  makeFolder(dir);
  kalvon::test::FaultyFileSystem faulty(FileSystem::real());
  FileReplacement rep(faulty, dir.path(), "ugyfel");
  rep.create("ugyfel.PX")->append("new", 3);
  rep.commit();
  std::vector<std::string> ops;
  for (const auto& call : faulty.log())
    if (call.path.find("ugyfel.PX.~") != std::string::npos &&
        (call.op == "create" || call.op == "applyOwnership" || call.op == "append"))
      ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create", "applyOwnership", "append"}))
      << faulty.logText();
}

// A file system that cannot give a file its owner (a share that keeps no
// owners but refuses the change): the rewrite stops before its commit
// point, the old files stay and no new one is left.
class OwnershipRefused final : public paradox::ForwardingFileSystem {
 public:
  OwnershipRefused() : ForwardingFileSystem(FileSystem::real()) {}
  void applyOwnership(const std::string& path, const paradox::FileOwnership&) override {
    throw EDBEngineError("Cannot give the owner to " + path + ": Operation not permitted",
                         paradox::ErrorKind::Other);
  }
};

TEST(ReplacementOwnership, OwnershipThatCannotBeGivenStopsTheRewriteBeforeItsCommit) {
  TempDir dir;
  makeFolder(dir);
  const auto before = kalvon::test::folderSnapshot(dir.path());
  OwnershipRefused refusing;
  {
    FileReplacement rep(refusing, dir.path(), "ugyfel");
    EXPECT_THROW(rep.create("ugyfel.DB"), EDBEngineError);
  }
  EXPECT_EQ(kalvon::test::folderSnapshot(dir.path()), before);
}

struct ReadOnlyCase {
  const char* name;
  const char* readOnlyFile;  // made 0444
  bool removal;              // the replacement deletes ugyfel.XG0 instead of writing ugyfel.PX
  bool refused;
};

TEST(ReplacementOwnership, ATableWithAFileNoOneMayWriteIsRefusedBeforeAnythingIsMade) {
  const std::vector<ReadOnlyCase> cases = {
      {"the .DB", "ugyfel.DB", false, true},
      {"the file replaced", "ugyfel.PX", false, true},
      {"another file of the table", "ugyfel.MB", false, true},
      {"the file to delete", "ugyfel.XG0", true, true},
      {"the .DB, for a deletion", "ugyfel.DB", true, true},
      {"a look-alike of no table", "ugyfel.X5", false, false},
      {"another table's file", "munkalap.DB", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name :
         {"ugyfel.DB", "ugyfel.PX", "ugyfel.MB", "ugyfel.XG0", "ugyfel.X5", "munkalap.DB"})
      writeFile(dir.file(name), std::string("old ") + name);
    const std::string readOnly = dir.file(c.readOnlyFile);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    const auto before = kalvon::test::folderSnapshot(dir.path());

    FileReplacement rep(FileSystem::real(), dir.path(), "ugyfel");
    try {
      if (c.removal) {
        rep.removeOnCommit("ugyfel.XG0");
      } else {
        rep.create("ugyfel.PX")->append("new", 3);
      }
      rep.commit();
      EXPECT_FALSE(c.refused) << "not refused";
    } catch (const EDBEngineError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::ReadOnly) << e.what();
      EXPECT_EQ(std::string(e.what()), "Cannot change table " + dir.file("ugyfel") + ": " +
                                           readOnly + ": the file is read-only");
      // Nothing made, nothing changed.
      EXPECT_EQ(kalvon::test::folderSnapshot(dir.path()), before);
    }
  }
}

TEST(ReplacementOwnership, RequireWritableTableNamesTheFile) {
  TempDir dir;
  writeFile(dir.file("ugyfel.DB"), "old");
  writeFile(dir.file("ugyfel.YG1"), "old");
  EXPECT_NO_THROW(paradox::requireWritableTable(FileSystem::real(), dir.path(), "ugyfel"));
  ASSERT_EQ(::chmod(dir.file("ugyfel.YG1").c_str(), 0400), 0);
  try {
    paradox::requireWritableTable(FileSystem::real(), dir.path(), "UGYFEL");
    ADD_FAILURE() << "not refused";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ReadOnly);
    EXPECT_NE(std::string(e.what()).find(dir.file("ugyfel.YG1") + ": the file is read-only"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace owners
}  // namespace
