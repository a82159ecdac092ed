// The maintenance run on a real folder of tables: what the user sees (status
// texts, boxes, the bar) and what is left on disk, for a clean folder,
// missing, misspelt or locked index files and a missing table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "app/WindowTexts.h"
#include "maintenance/DeleteFile.h"
#include "maintenance/RebuildIndexes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "support/Files.h"
#include "support/LockHolder.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kalvon::kMissingDatabaseFolderText;
using kalvon::db::DatabaseSession;
using kalvon::maintenance::RebuildIndexes;
using kalvon::test::EngineFileHolder;
using kalvon::test::LockHolder;
using kalvon::test::RecordingHost;
using kalvon::test::TempDir;

namespace {

// The separator the boxes join a folder and a file name with.
#ifdef _WIN32
const std::string kSeparator = "\\";
#else
const std::string kSeparator = "/";
#endif

const std::vector<std::string> kTableFiles = {
    "cimke.DB",           "csoport.DB",        "irsz.DB",         "keretmarka.DB",
    "lencsemarka.DB",     "munkalap.DB",       "nevnap.DB",       "tulajdonos.DB",
    "ugyfel.DB",          "ugyfel_k.DB",       "ugyfel_k_tip.DB", "ugyfel_sz_kozel.DB",
    "ugyfel_sz_tavol.DB", "ugyfel_szemuveg.DB"};

const std::vector<std::string> kUgyfelIndexFiles = {
    "ugyfel.PX",  "ugyfel.XG0", "ugyfel.YG0", "ugyfel.XG1", "ugyfel.YG1",
    "ugyfel.XG2", "ugyfel.YG2", "ugyfel.XG3", "ugyfel.YG3", "ugyfel.XG4",
    "ugyfel.YG4", "ugyfel.XG5", "ugyfel.YG5"};

// The index files a complete run leaves, besides those of ugyfel.
const std::vector<std::string> kOtherIndexFiles = {
    "cimke.PX",           "csoport.PX",        "irsz.PX",
    "keretmarka.PX",      "keretmarka.XG0",    "keretmarka.YG0",
    "lencsemarka.PX",     "lencsemarka.XG0",   "lencsemarka.YG0",
    "munkalap.PX",        "nevnap.PX",         "tulajdonos.PX",
    "ugyfel_k.PX",        "ugyfel_k_tip.PX",   "ugyfel_sz_kozel.PX",
    "ugyfel_sz_tavol.PX", "ugyfel_szemuveg.PX"};

struct TableSetup {
  std::string create;
  std::vector<std::string> inserts;
};

// A shop database with the fourteen tables, each with a few rows.
void makeShopDatabase(const std::string& dir) {
  const std::vector<TableSetup> tables = {
      {"CREATE TABLE cimke (cimke INT, nev CHAR(20), PRIMARY KEY (cimke));",
       {"INSERT INTO cimke VALUES (2,'Törzsvevő');", "INSERT INTO cimke VALUES (1,'Új');"}},
      {"CREATE TABLE csoport (csoport INT, nev CHAR(20), PRIMARY KEY (csoport));",
       {"INSERT INTO csoport VALUES (1,'Első');"}},
      {"CREATE TABLE irsz (id INT, varos CHAR(30), PRIMARY KEY (id));",
       {"INSERT INTO irsz VALUES (6720,'Szeged');", "INSERT INTO irsz VALUES (1011,'Budapest');"}},
      {"CREATE TABLE keretmarka (keretmarka INT, keretmarka_nev CHAR(25), PRIMARY KEY "
       "(keretmarka));",
       {"INSERT INTO keretmarka VALUES (1,'Ray-Ban');",
        "INSERT INTO keretmarka VALUES (2,'Éva');"}},
      {"CREATE TABLE lencsemarka (lencsemarka INT, lencsemarka_nev CHAR(25), PRIMARY KEY "
       "(lencsemarka));",
       {"INSERT INTO lencsemarka VALUES (1,'Zeiss');"}},
      {"CREATE TABLE munkalap (munkalap INT, tipus CHAR(30), PRIMARY KEY (munkalap));",
       {"INSERT INTO munkalap VALUES (1,'progresszív');"}},
      {"CREATE TABLE nevnap (honap INT, nap INT, nev CHAR(20), PRIMARY KEY (honap,nap,nev));",
       {"INSERT INTO nevnap VALUES (1,1,'Fruzsina');",
        "INSERT INTO nevnap VALUES (1,1,'Aladár');"}},
      {"CREATE TABLE tulajdonos (tulajdonos INT, nev CHAR(30), PRIMARY KEY (tulajdonos));",
       {"INSERT INTO tulajdonos VALUES (1,'Optika Kft.');"}},
      {"CREATE TABLE ugyfel (ugyfel INT, ugyfel_nev CHAR(40), telefon CHAR(20), mobil CHAR(20), "
       "dat_utolso DATE, dat_figyelmeztet DATE, szuldatum CHAR(10), PRIMARY KEY (ugyfel));",
       {"INSERT INTO ugyfel VALUES (1,'Kovács Éva','62/123-456','30/111-2222',NULL,NULL,"
        "'1970.01.02');",
        "INSERT INTO ugyfel VALUES (2,'Ábel Ödön','1/234-5678',NULL,NULL,NULL,NULL);"}},
      {"CREATE TABLE ugyfel_k (ugyfel INT, kulcs INT, ax CHAR(10), PRIMARY KEY (ugyfel,kulcs));",
       {"INSERT INTO ugyfel_k VALUES (1,1,'90');"}},
      {"CREATE TABLE ugyfel_k_tip (ugyfel INT, tip CHAR(10), PRIMARY KEY (ugyfel));",
       {"INSERT INTO ugyfel_k_tip VALUES (1,'lágy');"}},
      {"CREATE TABLE ugyfel_sz_kozel (ugyfel INT, kulcs INT, sph CHAR(10), PRIMARY KEY "
       "(ugyfel,kulcs));",
       {"INSERT INTO ugyfel_sz_kozel VALUES (1,1,'+1.25');"}},
      {"CREATE TABLE ugyfel_sz_tavol (ugyfel INT, kulcs INT, sph CHAR(10), PRIMARY KEY "
       "(ugyfel,kulcs));",
       {"INSERT INTO ugyfel_sz_tavol VALUES (1,1,'-0.75');"}},
      {"CREATE TABLE ugyfel_szemuveg (ugyfel INT, szemuveg CHAR(50), PRIMARY KEY "
       "(ugyfel,szemuveg));",
       {"INSERT INTO ugyfel_szemuveg VALUES (1,'olvasó');"}},
  };
  kalvon::db::Database db;
  db.Params = kalvon::db::ConnectionParams(dir);
  db.Open();
  kalvon::db::Query q(db);
  for (const auto& t : tables) {
    q.SQL = {t.create};
    q.ExecSQL();
    for (const auto& insert : t.inserts) {
      q.SQL = {insert};
      q.ExecSQL();
    }
  }
  db.Close();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The folder's file names, each under its lower-cased spelling.
std::multimap<std::string, std::string> filesByLowerName(const std::string& dir) {
  std::multimap<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    out.emplace(lower(name), name);
  }
  return out;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The log of a run without any box but the closing one.
std::vector<std::string> cleanRunLog() {
  std::vector<std::string> log = {"folder", "max:15"};
  for (const auto& t : kTableFiles) {
    log.push_back("step");
    log.push_back("status!:Index készítés: " + t);
  }
  log.push_back("info:Indexek újraépítése kész.");
  log.push_back("status!:");
  log.push_back("position:0");
  return log;
}

// Every index file of the list exists exactly once, in its own spelling.
void expectAllIndexFiles(const std::string& dir) {
  const auto files = filesByLowerName(dir);
  std::vector<std::string> all = kOtherIndexFiles;
  all.insert(all.end(), kUgyfelIndexFiles.begin(), kUgyfelIndexFiles.end());
  for (const auto& name : all) {
    EXPECT_EQ(files.count(lower(name)), 1u) << name;
  }
}

class RebuildIndexesTest : public ::testing::Test {
 protected:
  void SetUp() override { makeShopDatabase(dir.path()); }

  // A run on the real disk, or through `disk` when given.
  RecordingHost run(paradox::FileSystem* disk = nullptr) {
    RecordingHost host(dir.path());
    DatabaseSession session(host, kMissingDatabaseFolderText);
    if (disk) session.Db1.SetFileSystem(*disk);
    RebuildIndexes(session);
    EXPECT_FALSE(session.Db1.Connected());
    return host;
  }

  TempDir dir;
};

TEST_F(RebuildIndexesTest, CleanRunBuildsEveryIndexAndReportsEachTable) {
  const RecordingHost first = run();
  EXPECT_EQ(first.log(), cleanRunLog());
  EXPECT_EQ(first.stepsSinceMax(), 14);
  EXPECT_EQ(first.status(), "");
  expectAllIndexFiles(dir.path());

  // A second run repeats the whole rebuild the same way.
  const RecordingHost second = run();
  EXPECT_EQ(second.log(), cleanRunLog());
  expectAllIndexFiles(dir.path());
}

TEST_F(RebuildIndexesTest, MissingOrMisspeltIndexFilesAreRebuilt) {
  run();
  // ugyfel's files in capitals, keretmarka's deleted, cimke's in both spellings.
  for (const auto& name : kUgyfelIndexFiles) {
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::rename(dir.file(name), dir.file(upper));
  }
  for (const auto* name : {"keretmarka.PX", "keretmarka.XG0", "keretmarka.YG0"}) {
    fs::remove(dir.file(name));
  }
#ifndef _WIN32  // a Windows folder cannot hold two spellings of one name
  fs::copy_file(dir.file("cimke.PX"), dir.file("Cimke.px"));
#endif

  EXPECT_EQ(run().log(), cleanRunLog());
  expectAllIndexFiles(dir.path());
}

TEST_F(RebuildIndexesTest, DirectoryNamedLikeAnIndexFileIsNotDeleted) {
  run();
  fs::remove(dir.file("lencsemarka.YG0"));
  fs::create_directory(dir.file("lencsemarka.YG0"));

  const RecordingHost host = run();
  for (const auto& c : host.calls) {
    EXPECT_FALSE(c.kind == RecordingHost::Kind::Error && c.owner == kalvon::BoxOwner::Application)
        << c.text;
  }
  EXPECT_TRUE(fs::is_directory(dir.file("lencsemarka.YG0")));
  EXPECT_EQ(host.infos(), std::vector<std::string>{"Indexek újraépítése kész."});
}

TEST_F(RebuildIndexesTest, LockedIndexFileLeavesItsTableWholeAndTheRunGoesOn) {
  run();
  std::map<std::string, std::string> before;
  for (const auto& name : kUgyfelIndexFiles) before[name] = contents(dir.file(name));
  LockHolder holder(dir.file("ugyfel.XG2"));
  ASSERT_TRUE(holder.locked());

  const RecordingHost host = run();

  std::vector<std::string> expected = cleanRunLog();
  const auto at = std::find(expected.begin(), expected.end(), "status!:Index készítés: ugyfel.DB");
  // The folder as given, the system's separator, the file's name.
  expected.insert(at + 1,
                  "error@app:A következő file nem törölhető, valószínüleg használatban "
                  "van:\r\n" +
                      dir.path() + kSeparator + "ugyfel.XG2");
  EXPECT_EQ(host.log(), expected);
  for (const auto& [name, bytes] : before) EXPECT_EQ(contents(dir.file(name)), bytes) << name;
}

// The box names the file as the list spells it, in the folder as typed less
// one trailing separator, joined by one separator: a folder typed with two
// separators keeps one, so the path holds two; a file spelled in capitals on
// disk is still named as the list names it.
TEST_F(RebuildIndexesTest, LockedIndexFileIsNamedByTheTypedFolderAndTheListsSpelling) {
  run();
  struct Case {
    std::string typed;
    const char* onDisk;
    std::string named;
  };
  const Case cases[] = {
      {dir.path(), "ugyfel.XG2", dir.path() + kSeparator + "ugyfel.XG2"},
      {dir.path() + kSeparator, "ugyfel.XG2", dir.path() + kSeparator + "ugyfel.XG2"},
      {dir.path() + kSeparator + kSeparator, "ugyfel.XG2",
       dir.path() + kSeparator + kSeparator + "ugyfel.XG2"},
      {dir.path(), "UGYFEL.XG2", dir.path() + kSeparator + "ugyfel.XG2"},
      {dir.path() + kSeparator + kSeparator, "UGYFEL.XG2",
       dir.path() + kSeparator + kSeparator + "ugyfel.XG2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " " + c.onDisk);
    const auto files = filesByLowerName(dir.path());
    const auto spelled = files.find("ugyfel.xg2");
    ASSERT_NE(spelled, files.end());
    fs::rename(dir.file(spelled->second), dir.file(c.onDisk));
    LockHolder holder(dir.file(c.onDisk));
    ASSERT_TRUE(holder.locked());

    RecordingHost host(c.typed);
    DatabaseSession session(host, kMissingDatabaseFolderText);
    RebuildIndexes(session);

    std::vector<std::string> boxes;
    for (const auto& call : host.calls)
      if (call.kind == RecordingHost::Kind::Error) {
        EXPECT_EQ(call.owner, kalvon::BoxOwner::Application);
        boxes.push_back(call.text);
      }
    EXPECT_EQ(boxes,
              std::vector<std::string>{
                  "A következő file nem törölhető, valószínüleg használatban van:\r\n" + c.named});
  }
}

// A file system on which the lock of one table fails with `failure`,
// although the check before it found the table free.
class TableLockFails final : public paradox::ForwardingFileSystem {
 public:
  TableLockFails(std::string table, paradox::EDBEngineError failure)
      : ForwardingFileSystem(paradox::FileSystem::real()),
        table_(std::move(table)),
        failure_(std::move(failure)) {}
  std::unique_ptr<paradox::FileLock> lock(const std::string& path,
                                          paradox::LockMode mode) override {
    if (fs::path(path).filename() == table_) throw failure_;
    return ForwardingFileSystem::lock(path, mode);
  }

 private:
  std::string table_;
  paradox::EDBEngineError failure_;
};

// A table's lock refused after its check found it free leaves the row as it
// is; the kind of the refusal says which box tells it: taken meanwhile by
// another program, the box of a file in use naming the row's first index
// file, like a table found in use; refused for a reason of its own, the
// engine's message.
TEST_F(RebuildIndexesTest, TableLockRefusedAfterItsCheckLeavesTheRowByTheRefusalsKind) {
  run();
  const std::string table = dir.path() + kSeparator + "ugyfel.DB";
  struct Case {
    const char* what;
    paradox::EDBEngineError failure;
    std::string box;
    kalvon::BoxOwner owner;
  };
  const Case cases[] = {
      {"taken meanwhile",
       paradox::EDBEngineError("Table " + table + " is in use by another program",
                               paradox::ErrorKind::InUse),
       "A következő file nem törölhető, valószínüleg használatban van:\r\n" + dir.path() +
           kSeparator + "ugyfel.PX",
       kalvon::BoxOwner::Application},
      {"refused",
       paradox::EDBEngineError("Cannot open table " + table + ": Permission denied",
                               paradox::ErrorKind::Other),
       "Ismeretlen hiba: ugyfel.DB\r\nCannot open table " + table + ": Permission denied",
       kalvon::BoxOwner::MainWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> before;
    for (const auto& name : kUgyfelIndexFiles) before[name] = contents(dir.file(name));
    TableLockFails disk("ugyfel.DB", c.failure);

    const RecordingHost host = run(&disk);

    ASSERT_EQ(host.errors(), std::vector<std::string>{c.box});
    const auto box = std::find_if(host.calls.begin(), host.calls.end(), [](const auto& call) {
      return call.kind == RecordingHost::Kind::Error;
    });
    EXPECT_EQ(box->owner, c.owner);
    EXPECT_EQ(host.log().size(), cleanRunLog().size() + 1) << "the other tables are rebuilt";
    for (const auto& [name, bytes] : before) EXPECT_EQ(contents(dir.file(name)), bytes) << name;
  }
}

// A file system on which one file of the folder misbehaves once a listing
// has shown it: it is gone by the time it is to be deleted, it is a link whose
// target cannot be looked at (one that loops), or the memory runs out as
// its table is locked.
class OneFileMisbehaves final : public paradox::ForwardingFileSystem {
 public:
  enum class How { VanishesAfterListing, LinkThatLoops, OutOfMemoryWhenLocked };
  OneFileMisbehaves(std::string name, How how)
      : ForwardingFileSystem(paradox::FileSystem::real()), name_(std::move(name)), how_(how) {}

  std::vector<paradox::DirEntry> list(const std::string& dir) override {
    auto entries = ForwardingFileSystem::list(dir);
    for (auto& e : entries) {
      if (e.name != name_) continue;
      if (how_ == How::LinkThatLoops && !linkDeleted_) e.isSymlink = true;
    }
    return entries;
  }
  // Asked of the files found, before any is deleted: another program
  // deletes this one meanwhile.
  std::string deletionRefusal(const std::string& path) override {
    if (how_ == How::VanishesAfterListing && fs::path(path).filename() == name_) fs::remove(path);
    return ForwardingFileSystem::deletionRefusal(path);
  }
  bool isDirectory(const std::string& path) override {
    if (how_ == How::LinkThatLoops && !linkDeleted_ && fs::path(path).filename() == name_)
      throw paradox::EDBEngineError("Cannot check " + path + ": Too many levels of symbolic links",
                                    paradox::ErrorKind::Other);
    return ForwardingFileSystem::isDirectory(path);
  }
  // The link, once deleted, is gone: the file made in its place is a file.
  void remove(const std::string& path) override {
    ForwardingFileSystem::remove(path);
    if (fs::path(path).filename() == name_) linkDeleted_ = true;
  }
  std::unique_ptr<paradox::FileLock> lock(const std::string& path,
                                          paradox::LockMode mode) override {
    if (how_ == How::OutOfMemoryWhenLocked && fs::path(path).filename() == name_)
      throw std::bad_alloc();
    return ForwardingFileSystem::lock(path, mode);
  }

 private:
  std::string name_;
  How how_;
  bool linkDeleted_ = false;
};

// Whatever one table's file does between the listing and its use, the run
// goes on to the other tables and its closing box: a file gone meanwhile
// counts as deleted, a link that cannot be followed is an entry deleted like
// any other index file, a table file that cannot be looked at stops its row
// with its box (the row's files must be checked before they are replaced),
// and a failure the engine did not start (memory) stops the row with a clear
// box.
TEST_F(RebuildIndexesTest, OneTablesFileMisbehavingStopsAtMostItsRow) {
  using How = OneFileMisbehaves::How;
  run();
  const struct {
    const char* name;
    How how;
    std::string box;  // the one box shown, if any
  } cases[] = {
      {"ugyfel.XG0", How::VanishesAfterListing, ""},
      {"ugyfel.XG0", How::LinkThatLoops, ""},
      {"ugyfel.DB", How::LinkThatLoops,
       "Ismeretlen hiba: ugyfel.DB\r\nCannot check " + dir.file("ugyfel.DB") +
           ": Too many levels of symbolic links"},
      {"ugyfel.DB", How::OutOfMemoryWhenLocked, "Ismeretlen hiba: ugyfel.DB\r\nOut of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.how)));
    OneFileMisbehaves disk(c.name, c.how);
    std::vector<std::string> expected = cleanRunLog();
    if (!c.box.empty()) {
      const auto at =
          std::find(expected.begin(), expected.end(), "status!:Index készítés: ugyfel.DB");
      expected.insert(at + 1, "error:" + c.box);
    }
    EXPECT_EQ(run(&disk).log(), expected);
    // A row stopped by its table file is built again by the next run.
    if (c.how == How::LinkThatLoops && std::string(c.name) == "ugyfel.DB") run();
    expectAllIndexFiles(dir.path());
  }
}

TEST_F(RebuildIndexesTest, MissingTableIsReportedAndTheRunGoesOn) {
  fs::remove(dir.file("irsz.DB"));
  fs::remove(dir.file("irsz.PX"));

  const RecordingHost host = run();

  ASSERT_EQ(host.errors().size(), 1u) << ::testing::PrintToString(host.log());
  EXPECT_EQ(host.errors()[0].rfind("Ismeretlen hiba: irsz.DB\r\n", 0), 0u) << host.errors()[0];
  EXPECT_GT(host.errors()[0].size(), std::string("Ismeretlen hiba: irsz.DB\r\n").size());
  const auto box = std::find_if(host.calls.begin(), host.calls.end(),
                                [](const auto& c) { return c.kind == RecordingHost::Kind::Error; });
  EXPECT_EQ(box->owner, kalvon::BoxOwner::MainWindow);
  // The box comes while irsz.DB is named, the next table follows.
  const auto log = host.log();
  const auto boxAt = std::find(log.begin(), log.end(), "error:" + host.errors()[0]);
  ASSERT_NE(boxAt, log.end());
  EXPECT_EQ(*(boxAt - 1), "status!:Index készítés: irsz.DB");
  EXPECT_EQ(*(boxAt + 2), "status!:Index készítés: keretmarka.DB");
  EXPECT_EQ(log.size(), cleanRunLog().size() + 1);
  EXPECT_TRUE(fs::exists(dir.file("ugyfel_szemuveg.PX")));
  EXPECT_FALSE(fs::exists(dir.file("irsz.DB")));
}

// Gives the table's header a sort order the engine has no tables for: its
// "anhundc" becomes "xxhundc".
void giveUnknownSortOrder(const std::string& dbPath) {
  std::string db = contents(dbPath);
  const auto at = db.rfind("anhundc");
  ASSERT_NE(at, std::string::npos);
  db.replace(at, 2, "xx");
  std::ofstream(dbPath, std::ios::binary | std::ios::trunc) << db;
}

// A table whose header names a sort order the engine has no tables for
// (here keretmarka, its "anhundc" changed to "xxhundc") cannot have its
// indexes built again: its index files stay as they were, the box names the
// order, and the other tables are rebuilt.
TEST_F(RebuildIndexesTest, TableInAnUnknownSortOrderKeepsItsIndexFiles) {
  run();
  ASSERT_NO_FATAL_FAILURE(giveUnknownSortOrder(dir.file("keretmarka.DB")));
  std::map<std::string, std::string> before;
  for (const auto* name : {"keretmarka.PX", "keretmarka.XG0", "keretmarka.YG0"})
    before[name] = contents(dir.file(name));

  const RecordingHost host = run();

  ASSERT_EQ(host.errors().size(), 1u) << ::testing::PrintToString(host.log());
  EXPECT_EQ(host.errors()[0].rfind("Ismeretlen hiba: keretmarka.DB\r\n", 0), 0u);
  EXPECT_NE(host.errors()[0].find("Sort order 'xxhundc' is not supported"), std::string::npos)
      << host.errors()[0];
  for (const auto& [name, bytes] : before) EXPECT_EQ(contents(dir.file(name)), bytes) << name;
  EXPECT_EQ(host.log().size(), cleanRunLog().size() + 1);
  EXPECT_TRUE(fs::exists(dir.file("ugyfel_szemuveg.PX")));
}

// In a sort order the engine has no tables for, a row whose indexes are all
// over numbers (irsz: its key id) is rebuilt as usual; only rows with an
// index over Alpha values keep their files.
TEST_F(RebuildIndexesTest, RowOverNumbersIsRebuiltInAnUnknownSortOrder) {
  run();
  ASSERT_NO_FATAL_FAILURE(giveUnknownSortOrder(dir.file("irsz.DB")));
  fs::remove(dir.file("irsz.PX"));

  const RecordingHost host = run();

  EXPECT_EQ(host.errors(), std::vector<std::string>{});
  EXPECT_EQ(host.log(), cleanRunLog());
  EXPECT_TRUE(fs::exists(dir.file("irsz.PX")));
}

// A file's path as a box names it: the folder as the user gave it, then the
// system's separator, unless the folder ends in one already.
TEST(RebuildIndexes, PathsInBoxesUseTheSystemsSeparator) {
  using paradox::pathInFolder;
  struct Case {
    std::string dir, expected;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"C:\\Kalvon\\Data", "C:\\Kalvon\\Data\\ugyfel.XG2"},
      {"C:\\Kalvon\\Data\\", "C:\\Kalvon\\Data\\ugyfel.XG2"},
      {"C:/Kalvon/Data/", "C:/Kalvon/Data/ugyfel.XG2"},
      {"\\\\kalvonsrv\\bolt\\Kalvon\\Data", "\\\\kalvonsrv\\bolt\\Kalvon\\Data\\ugyfel.XG2"},
  };
#else
  const Case cases[] = {
      {"/var/lib/Kalvon/Data", "/var/lib/Kalvon/Data/ugyfel.XG2"},
      {"/var/lib/Kalvon/Data/", "/var/lib/Kalvon/Data/ugyfel.XG2"},
      {"Data", "Data/ugyfel.XG2"},
      {"C:\\Kalvon\\Data", "C:\\Kalvon\\Data/ugyfel.XG2"},  // a name like any other here
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(pathInFolder(c.dir, "ugyfel.XG2"), c.expected) << c.dir;
}

TEST(RebuildIndexes, MissingFolderStopsBeforeAnything) {
  TempDir dir;
  RecordingHost host(dir.file("nincs"));
  DatabaseSession session(host, kMissingDatabaseFolderText);
  RebuildIndexes(session);
  EXPECT_EQ(host.log(), (std::vector<std::string>{"folder", "error:Nem létező adatbázis mappa."}));
  EXPECT_FALSE(session.Db1.Connected());
}

// While the shop's program holds one of its engine's folder-wide files, the
// run stops at the folder check with the one box naming it: no index file is
// deleted, the bar and the status line are untouched. Left stale, the same
// files stop nothing and stay.
TEST_F(RebuildIndexesTest, ShopProgramHoldingItsLockFileStopsTheRunBeforeAnything) {
  run();
  for (const HoldBy by : {HoldBy::Flock, HoldBy::RecordLock}) {
    for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK", "PDOXUSRS.NET"}) {
      SCOPED_TRACE(name);
      kalvon::test::writeFile(dir.file(name), "lock");
      const auto before = kalvon::test::folderSnapshot(dir.path());
      {
        EngineFileHolder holder(dir.file(name), by);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(run().log(),
                  (std::vector<std::string>{
                      "folder",
                      "error:A Kalvon program egy másik számítógépen még használja az "
                      "adatbázist:\r\n" +
                          dir.path() + kSeparator + name +
                          "\r\nZárja be a Kalvon programot minden számítógépen, majd próbálja "
                          "újra."}));
      }
      EXPECT_EQ(kalvon::test::folderSnapshot(dir.path()), before);
    }
  }
  EXPECT_EQ(run().log(), cleanRunLog());
  expectAllIndexFiles(dir.path());
  for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK", "PDOXUSRS.NET"})
    EXPECT_EQ(contents(dir.file(name)), "lock") << name;
}

// Counts the listings of one folder and the reads of each .DB's header (its
// fixed part at offset 0) that reach the disk.
class CountingDisk final : public paradox::ForwardingFileSystem {
 public:
  explicit CountingDisk(std::string folder)
      : ForwardingFileSystem(paradox::FileSystem::real()), folder_(std::move(folder)) {}

  std::vector<paradox::DirEntry> list(const std::string& dir) override {
    if (paradox::withoutTrailingSeparator(dir) == folder_) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++listings_;
    }
    return ForwardingFileSystem::list(dir);
  }
  std::unique_ptr<paradox::ReadableFile> openRead(const std::string& path) override {
    auto file = ForwardingFileSystem::openRead(path);
    if (lower(path).ends_with(".db")) return std::make_unique<Counted>(std::move(file), *this);
    return file;
  }

  int listings() const { return listings_; }
  std::map<std::string, int> headerReads() const { return headerReads_; }

 private:
  class Counted final : public paradox::ReadableFile {
   public:
    Counted(std::unique_ptr<paradox::ReadableFile> file, CountingDisk& disk)
        : file_(std::move(file)), disk_(disk) {}
    std::uint64_t size() const override { return file_->size(); }
    void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
      if (offset == 0 && n <= 0x78) {  // the fixed part of a header
        std::lock_guard<std::mutex> hold(disk_.mutex_);
        ++disk_.headerReads_[fs::path(file_->path()).filename().string()];
      }
      file_->readAt(offset, buf, n);
    }
    const std::string& path() const override { return file_->path(); }

   private:
    std::unique_ptr<paradox::ReadableFile> file_;
    CountingDisk& disk_;
  };

  std::string folder_;
  std::mutex mutex_;
  int listings_ = 0;
  std::map<std::string, int> headerReads_;
};

// The whole run lists the database folder once (its opening's recovery and
// every row included) and reads each table's header once, whatever it
// does with it (the checks before the deletion, the build after it).
TEST_F(RebuildIndexesTest, OneListingOfTheFolderAndOneHeaderReadPerTable) {
  run();
  CountingDisk disk(dir.path());
  EXPECT_EQ(run(&disk).log(), cleanRunLog());
  EXPECT_EQ(disk.listings(), 1);
  std::map<std::string, int> once;
  for (const auto& t : kTableFiles) once[t] = 1;
  EXPECT_EQ(disk.headerReads(), once);
  expectAllIndexFiles(dir.path());
}

// Index files spelled in capitals are deleted, and the new ones take the
// list's spelling: the run's own deletions keep its listing of the folder
// current, so the builder, asking that listing how each file is spelled,
// finds the old spelling gone (a listing left as it was would name the new
// files after the files just deleted).
TEST_F(RebuildIndexesTest, IndexFilesDeletedInCapitalsComeBackInTheListsSpelling) {
  run();
  for (const auto& name : kUgyfelIndexFiles) {
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::rename(dir.file(name), dir.file(upper));
  }
  EXPECT_EQ(run().log(), cleanRunLog());
  for (const auto& name : kUgyfelIndexFiles) {
    const auto files = filesByLowerName(dir.path());
    const auto spelled = files.find(lower(name));
    ASSERT_NE(spelled, files.end()) << name;
    EXPECT_EQ(spelled->second, name);
  }
}

// A table another program has open, with no index file left to delete, is
// not passed over in silence nor built under the other program: the row
// is refused with its box (also where the other program holds the file
// open without a lock, as on Windows).
TEST_F(RebuildIndexesTest, TableInUseWithoutIndexFilesIsReported) {
  run();
  fs::remove(dir.file("ugyfel_k.PX"));
  LockHolder holder(dir.file("ugyfel_k.DB"));
  ASSERT_TRUE(holder.locked());

  const RecordingHost host = run();

  ASSERT_EQ(host.errors().size(), 1u) << ::testing::PrintToString(host.log());
  EXPECT_EQ(host.errors()[0].rfind("Ismeretlen hiba: ugyfel_k.DB\r\n", 0), 0u) << host.errors()[0];
  EXPECT_FALSE(fs::exists(dir.file("ugyfel_k.PX")));
  EXPECT_TRUE(fs::exists(dir.file("ugyfel_szemuveg.PX")));
}

}  // namespace
