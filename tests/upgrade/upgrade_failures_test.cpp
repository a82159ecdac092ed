// The version change where one of its steps fails, each case run twice on
// copies of one old database: once with the engine's threads (the field
// phase's rewrites prepared ahead, side by side) and once on one thread,
// every step made where it stands. Both runs must leave the same folder,
// byte for byte, and say the same things in the same order; a step that
// ends the procedure must leave every table after it as it was, and a
// protected step that fails must be told in the box, in the order of the
// steps, while the others go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/WindowTexts.h"
#include "db/DatabaseSession.h"
#include "demo/DemoDatabase.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "support/EngineThreads.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::upgrade {
namespace {

namespace stdfs = std::filesystem;
using test::Fault;
using test::FaultyFileSystem;

// What the folder held before a run, what the run left and what it said,
// with the folder's own path written as DIR and the numbers in the names of
// temporary files as #.
struct Result {
  std::map<std::string, std::string> before, files;
  std::vector<std::string> said;  // the host's calls, then what ended the run
  paradox::ErrorKind endKind = paradox::ErrorKind::Other;  // of the error that ended it
};

std::string withoutRunDetails(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find(dir)) != std::string::npos;)
    text.replace(at, dir.size(), "DIR");
  static const std::regex temporary(R"(\.~kt\d+-\d+(-[0-9a-f]{8})?)");
  return std::regex_replace(text, temporary, ".~kt#");
}

struct Case {
  const char* what;
  // Changes the copy of the database before the run; may hold a lock on one
  // of its tables for the run, as another program would.
  std::function<void(const std::string& dir, std::unique_ptr<paradox::FileLock>& held)> prepare;
  // Arms the run's file system.
  std::function<void(FaultyFileSystem&)> arm;
  // Part of the message that ends the run; empty when it runs to its end.
  std::string endsWith;
  // Tables whose files the run must leave as they were.
  std::vector<std::string> untouched;
  // The statements the box of failed steps lists, in order (their
  // beginnings); none when there is no box.
  std::vector<std::string> failed;
  // The kind of the error that ends the run (when endsWith says it ends).
  paradox::ErrorKind endKind = paradox::ErrorKind::Other;
};

// The old database the runs start from: the same every time it is made.
DemoOptions oldDatabase() {
  DemoOptions options;
  options.clients = 40;
  options.layout = DemoLayout::Old;
  return options;
}

Result run(const Case& c, const std::string& dir, bool threads) {
  createDemoDatabase(dir, oldDatabase());
  std::unique_ptr<paradox::FileLock> held;
  if (c.prepare) c.prepare(dir, held);
  FaultyFileSystem fs(paradox::FileSystem::real());
  if (c.arm) c.arm(fs);
  Result r;
  r.before = test::folderSnapshot(dir);

  const paradox::ScopedThreadBudget budget(threads ? paradox::threadBudget() : 0);
  const paradox::ScopedEngineTuning tuning(test::threadsFromTheFirstBlock());
  test::RecordingHost host(dir);
  {
    db::DatabaseSession session(host, kMissingDatabaseFolderText);
    session.Db1.SetFileSystem(fs);
    std::string ended;
    try {
      UpgradeSchema(session);
    } catch (const paradox::EDatabaseError& e) {
      ended = e.what();
      r.endKind = paradox::errorKindOf(e);
    }
    for (const auto& line : host.log()) r.said.push_back(withoutRunDetails(line, dir));
    // The host hears everything on the thread that runs the operation, the
    // progress of work done on the engine's threads too.
    for (std::size_t i = 0; i < host.calls.size(); ++i)
      EXPECT_EQ(host.callThreads[i], std::this_thread::get_id()) << host.calls[i].text;
    r.said.push_back("ended: " + withoutRunDetails(ended, dir));
  }
  held.reset();
  r.files = test::folderSnapshot(dir);
  return r;
}

std::string hold(const std::string& path, std::unique_ptr<paradox::FileLock>& held) {
  held = paradox::FileSystem::real().lock(path, paradox::LockMode::Shared);
  return path;
}

void removeTable(const std::string& dir, const std::string& table) {
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().stem() == table) stdfs::remove(e.path());
}

const std::vector<std::string> kAfterMunkalap = {"ugyfel_szemuveg", "ugyfel", "ugyfel_k"};

const Case kCases[] = {
    // Steps that end the procedure.
    {"ugyfel missing: reading its fields fails",
     [](const std::string& dir, auto&) { removeTable(dir, "ugyfel"); },
     {},
     "ugyfel.DB does not exist",
     {"ugyfel_k"},
     {},
     paradox::ErrorKind::Missing},
    {"munkalap held by another program: its exclusive open fails",
     [](const std::string& dir, auto& held) { hold(dir + "/munkalap.DB", held); },
     {},
     "in use by another program",
     {"munkalap", "ugyfel_szemuveg", "ugyfel", "ugyfel_k"},
     {},
     paradox::ErrorKind::InUse},
    {"munkalap without the field tipus",
     [](const std::string& dir, auto&) {
       removeTable(dir, "munkalap");
       db::Database db;
       db.Params = db::ConnectionParams(dir);
       db.Open();
       db::Query q(db);
       q.SQL = {"CREATE TABLE munkalap (munkalap INT, ugyfel INT, PRIMARY KEY (munkalap));"};
       q.ExecSQL();
     },
     {},
     "'tipus' not found",
     {"munkalap", "ugyfel_szemuveg", "ugyfel", "ugyfel_k"},
     {},
     paradox::ErrorKind::Missing},
    {"ugyfel_k's field list unreadable (its header cut short)",
     [](const std::string& dir, auto&) { stdfs::resize_file(dir + "/ugyfel_k.DB", 40); },
     {},
     "ugyfel_k.DB",
     {"ugyfel_k"},
     {},
     paradox::ErrorKind::Damaged},
    // Protected steps: told in the box, the walk goes on.
    {"ugyfel_k held by another program",
     [](const std::string& dir, auto& held) { hold(dir + "/ugyfel_k.DB", held); },
     {},
     "",
     {"ugyfel_k"},
     {"ALTER TABLE ugyfel_k ADD ax", "ALTER TABLE ugyfel_k ADD bc",
      "ALTER TABLE ugyfel_k ADD dia"}},
    {"the disk full for munkalap's new data file",
     {},
     [](FaultyFileSystem& fs) {
       fs.failAtPoint("create munkalap.DB.~kt #1", Fault::DiskFull, true);
     },
     "",
     {"munkalap"},
     {"ALTER TABLE munkalap ALTER COLUMN tipus", "ALTER TABLE munkalap ADD storno",
      "UPDATE munkalap SET storno"}},
    {"an I/O error once while ugyfel's first index is written",
     {},
     [](FaultyFileSystem& fs) { fs.failAtPoint("append ugyfel.XG0.~kt #1", Fault::IoError); },
     "",
     {},
     {}},
    {"the disk full once as ugyfel_szemuveg's rewrite commits",
     {},
     [](FaultyFileSystem& fs) {
       fs.failAtPoint("create ugyfel_szemuveg.~kj.~kt #1", Fault::DiskFull);
     },
     "",
     {},
     {}},
};

class UpgradeFailure : public ::testing::TestWithParam<Case> {};

TEST_P(UpgradeFailure, LeavesWhatTheStepByStepRunLeavesAndNoLaterTableChanged) {
  const Case& c = GetParam();
  test::TempDir scratch(test::TempDir::Place::Memory);
  const Result plain = run(c, scratch.file("Egy szalon"), false);
  const Result threaded = run(c, scratch.file("Szalakkal"), true);

  EXPECT_EQ(threaded.said, plain.said);
  EXPECT_EQ(threaded.files.size(), plain.files.size());
  for (const auto& [name, bytes] : plain.files) {
    auto it = threaded.files.find(name);
    EXPECT_TRUE(it != threaded.files.end() && it->second == bytes) << name << " differs";
  }

  const std::string& ended = plain.said.back();
  if (c.endsWith.empty()) {
    EXPECT_EQ(ended, "ended: ");
    EXPECT_EQ(std::count(plain.said.begin(), plain.said.end(), "info:Verzióváltás kész"), 1);
  } else {
    EXPECT_NE(ended.find(c.endsWith), std::string::npos) << ended;
    EXPECT_EQ(plain.endKind, c.endKind) << ended;
    EXPECT_EQ(threaded.endKind, c.endKind) << ended;
  }
  for (const auto& table : c.untouched) {
    for (const auto& [name, bytes] : plain.before) {
      if (stdfs::path(name).stem() != table) continue;
      auto it = plain.files.find(name);
      EXPECT_TRUE(it != plain.files.end() && it->second == bytes) << name << " was changed";
    }
  }
  std::string box;
  for (const auto& line : plain.said)
    if (line.rfind("error:", 0) == 0) box += line;
  std::size_t at = 0;
  for (const auto& statement : c.failed) {
    const std::size_t found = box.find("\r\n" + statement, at);
    EXPECT_NE(found, std::string::npos) << statement << " not in order in: " << box;
    if (found != std::string::npos) at = found + 1;
  }
  if (c.failed.empty()) {
    EXPECT_EQ(box, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, UpgradeFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Case" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace kalvon::upgrade
