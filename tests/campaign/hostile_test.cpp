// Hostile database folders: table and index files that are symbolic links
// out of the folder, index files that are folders, read-only and immutable
// files, names in other letter cases, planted temporary files and journals,
// all in a folder whose path has spaces and accents. The version change and
// the maintenance run go over each; no file outside the database folder is
// ever written or deleted, and each case is either handled (every table
// verifies) or told in a box naming the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>

#include "app/WindowTexts.h"
#include "campaign/Campaign.h"
#include "db/DatabaseSession.h"
#include "demo/DemoDatabase.h"
#include "maintenance/RebuildIndexes.h"
#include "paradox/platform/Ascii.h"
#include "support/RecordingHost.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::campaign {
namespace {

using test::RecordingHost;
using test::setImmutable;

// Every entry under `root` (links not followed): its kind, bytes and
// modification time.
std::map<std::string, std::string> outsideState(const std::string& root) {
  std::map<std::string, std::string> state;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) s += " " + readFile(e.path());
    if (S_ISLNK(st.st_mode)) s += " -> " + stdfs::read_symlink(e.path()).string();
    state[e.path().string()] = s;
  }
  return state;
}

struct Folders {
  std::string db;       // the database folder
  std::string outside;  // a folder beside it that must stay untouched
};

struct HostileCase {
  const char* name;
  // Changes the folder; false skips the case (not possible here).
  std::function<bool(const Folders&)> make;
  // null: both operations go through without a box. Else the text some box
  // (or the error that ended the version change) must contain.
  const char* told;
  // Cleans up what the scratch folder's removal cannot (immutable flags).
  std::function<void(const Folders&)> undo = {};
  // A fault of the engine not mended yet: the case runs as DISABLED_.
  const char* knownFault = nullptr;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

void link(const std::string& target, const std::string& at) {
  std::error_code ec;
  stdfs::remove(at, ec);
  stdfs::create_symlink(target, at);
}

// The files of table `base` in the folder (any case).
std::vector<std::string> familyOf(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (lowerAscii(n.substr(0, n.find('.'))) == base) out.push_back(n);
  }
  return out;
}

const std::vector<HostileCase> kCases = {
    {"TableFileIsALinkOutOfTheFolder",
     [](const Folders& f) {
       stdfs::copy_file(f.db + "/ugyfel.DB", f.outside + "/ugyfel.DB");
       link(f.outside + "/ugyfel.DB", f.db + "/ugyfel.DB");
       return true;
     },
     nullptr},
    {"IndexFileIsALinkToAFileOutside",
     [](const Folders& f) {
       link(f.outside + "/titok.txt", f.db + "/ugyfel.XG0");
       link(f.outside + "/titok.txt", f.db + "/cimke.PX");
       return true;
     },
     // The version change cannot read the foreign ugyfel.XG0 and says so;
     // the maintenance run replaces both links by real index files.
     "ugyfel.XG0"},
    {"IndexFileIsALinkToAFolderOutside",
     [](const Folders& f) {
       link(f.outside + "/mappa", f.db + "/ugyfel.YG1");
       return true;
     },
     nullptr},
    {"IndexFileIsAFolder",
     [](const Folders& f) {
       stdfs::remove(f.db + "/lencsemarka.YG0");
       stdfs::create_directory(f.db + "/lencsemarka.YG0");
       std::ofstream(f.db + "/lencsemarka.YG0/benne.txt") << "marad";
       return true;
     },
     "lencsemarka"},
    {"ReadOnlyFiles",
     [](const Folders& f) {
       for (const auto& n : familyOf(f.db, "ugyfel"))
         stdfs::permissions(f.db + "/" + n, stdfs::perms::owner_read | stdfs::perms::group_read);
       return true;
     },
     // Refused by both operations, as the programs sharing the folder
     // refuse it, and left as it is (root too could write it).
     "ugyfel.DB: the file is read-only"},
    {"ImmutableIndexFile",
     [](const Folders& f) { return setImmutable(f.db + "/ugyfel.XG2", true); }, "ugyfel.XG2",
     [](const Folders& f) { setImmutable(f.db + "/ugyfel.XG2", false); }},
    {"NamesInOtherLetterCases",
     [](const Folders& f) {
       for (const auto& n : familyOf(f.db, "ugyfel")) {
         std::string other = n;
         if (n == "ugyfel.DB" || n == "ugyfel.PX") {
           for (auto& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         } else {
           other = lowerAscii(n);
         }
         stdfs::rename(f.db + "/" + n, f.db + "/" + other);
       }
       stdfs::rename(f.db + "/munkalap.DB", f.db + "/Munkalap.db");
       return true;
     },
     nullptr},
    {"PlantedTemporaryFileAndJournalPointOutside",
     [](const Folders& f) {
       link(f.outside + "/titok.txt", f.db + "/ugyfel.DB.~kt99999-1");
       link(f.outside + "/titok.txt", f.db + "/ugyfel.PX.~kt99999-2");
       std::ofstream(f.db + "/ugyfel.~kj") << "rename ../kint/titok.txt ugyfel.DB\n";
       link(f.outside + "/titok.txt", f.db + "/cimke.~kj");
       return true;
     },
     // Not provably ours: left in place, and the tables they stand beside
     // are not rewritten over them.
     "is not a journal of this program"},
};

class HostileFolder : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFolder, NothingOutsideIsTouchedAndTheCaseIsHandledOrTold) {
  const HostileCase& c = GetParam();
  TempDir scratch;  // a disk's file system keeps the immutable flag
  Folders f{scratch.file("x/Ügyfél adatok"), scratch.file("x/kint")};
  stdfs::create_directories(f.outside + "/mappa");
  std::ofstream(f.outside + "/titok.txt") << "nem a program dolga";
  std::ofstream(f.outside + "/mappa/ugyfel.XG1") << "idegen";
  DemoOptions options;
  options.clients = 30;
  options.layout = DemoLayout::Old;
  createDemoDatabase(f.db, options);
  const FolderCheck before = inspectFolder(f.db);
  ASSERT_TRUE(before.problems.empty()) << joined(before.problems);

  if (!c.make(f)) GTEST_SKIP() << c.name << " cannot be set up here";
  struct Undo {
    const HostileCase& c;
    const Folders& f;
    ~Undo() {
      if (c.undo) c.undo(f);
    }
  } undo{c, f};
  const auto outside = outsideState(f.outside);

  // The version change, then the maintenance run, as the window runs them.
  std::vector<std::string> told;
  for (auto* operation : {&upgrade::UpgradeSchema, &maintenance::RebuildIndexes}) {
    RecordingHost host(f.db + "/");
    db::DatabaseSession session(host, kMissingDatabaseFolderText);
    try {
      operation(session);
    } catch (const paradox::EDatabaseError& e) {
      told.push_back(e.what());
    }
    session.Db1.Close();
    for (const auto& e : host.errors()) told.push_back(e);
  }
  for (const auto& t : told) std::cout << "[campaign] " << c.name << ": " << t << "\n";

  EXPECT_EQ(outsideState(f.outside), outside) << "a file outside the database folder changed";

  const FolderCheck after = inspectFolder(f.db);
  if (c.told) {
    ASSERT_FALSE(told.empty()) << "nothing was told";
    EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](const auto& t) {
      return t.find(c.told) != std::string::npos;
    })) << joined(told);
    EXPECT_EQ(after.problems, std::vector<std::string>{});
  } else {
    EXPECT_EQ(told, std::vector<std::string>{});
    EXPECT_EQ(after.problems, std::vector<std::string>{});
    EXPECT_EQ(after.missingIndexes, std::vector<std::string>{});
  }
  EXPECT_EQ(compareTables(before.tables, after.tables, true, {{"munkalap", "storno", {"N"}}}),
            std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Campaign, HostileFolder, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           return std::string(info.param.knownFault ? "DISABLED_" : "") +
                                  info.param.name;
                         });

}  // namespace
}  // namespace kalvon::campaign
