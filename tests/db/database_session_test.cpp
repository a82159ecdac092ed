// ConnectDatabase: the folder check, DatabaseDir and the connection's
// parameter lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "db/DatabaseSession.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/ReplacementNames.h"
#include "support/Files.h"
#include "support/LockHolder.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"

namespace kalvon {
namespace {

using test::RecordingHost;

// The calls that change the window besides the error boxes: the status line,
// the progress bar, information boxes.
int otherCalls(const RecordingHost& host) {
  int n = 0;
  for (const auto& c : host.calls) {
    n += c.kind != RecordingHost::Kind::FolderText && c.kind != RecordingHost::Kind::Error &&
         c.kind != RecordingHost::Kind::Work;
  }
  return n;
}

// The error boxes shown, with their owners.
std::vector<std::pair<std::string, BoxOwner>> errorBoxes(const RecordingHost& host) {
  std::vector<std::pair<std::string, BoxOwner>> out;
  for (const auto& c : host.calls) {
    if (c.kind == RecordingHost::Kind::Error) out.emplace_back(c.text, c.owner);
  }
  return out;
}

// The front end's box text, handed to the session.
const char* const kMissingFolderText = "Nem létező adatbázis mappa.";

std::vector<std::string> ParamsFor(const std::string& path) {
  return {"PATH=" + path, "DEFAULT DRIVER=PARADOX", "ENABLE BCD=FALSE",
          "LANGDRIVER=Pdox ANSI Hun. DC"};
}

// DatabaseDir and the folder the connection reads its PATH= back as (Path())
// are one value, by one rule: one trailing separator dropped. Only the root
// differs, whole for the connection and empty for joining names to it.
TEST(ConnectDatabase, OpensOnTheTypedFolderAndDropsOneTrailingSlash) {
  test::TempDir dir;
  const std::string d = dir.path();
#ifndef _WIN32
  // Here a backslash is a letter like any other: it ends a folder's name.
  std::filesystem::create_directory(d + "/x\\");
#endif
  const struct {
    std::string typed, databaseDir, path;
  } cases[] = {
      {d, d, d},
      {d + "/", d, d},
      {d + "//", d + "/", d + "/"},
      {"/", "", "/"},  // the root: index paths become "" + "/" + name
#ifndef _WIN32
      {d + "/x\\", d + "/x\\", d + "/x\\"},
#endif
  };
  for (const auto& c : cases) {
    RecordingHost host;
    db::DatabaseSession s(host, kMissingFolderText);
    host.scriptFolderTexts({c.typed});
    ASSERT_TRUE(s.ConnectDatabase()) << c.typed;
    EXPECT_TRUE(s.Db1.Connected()) << c.typed;
    EXPECT_EQ(s.DatabaseDir, c.databaseDir) << c.typed;
    EXPECT_EQ(s.Db1.Path(), c.path) << c.typed;
    EXPECT_EQ(s.Db1.Params, ParamsFor(c.typed)) << c.typed;
    EXPECT_TRUE(errorBoxes(host).empty());
    EXPECT_EQ(otherCalls(host), 0);
  }
}

TEST(ConnectDatabase, MissingFolderReportsAndChangesNothing) {
  test::TempDir dir;
  std::ofstream(dir.file("file.DB")) << "x";
  const std::string bad[] = {"", dir.file("nincs"), dir.file("file.DB"), dir.file("nincs") + "/",
                             " " + dir.path()};
  for (const auto& typed : bad) {
    RecordingHost host;
    db::DatabaseSession s(host, kMissingFolderText);
    host.scriptFolderTexts({dir.path()});
    ASSERT_TRUE(s.ConnectDatabase());

    host.scriptFolderTexts({typed});
    EXPECT_FALSE(s.ConnectDatabase()) << typed;
    const auto errors = errorBoxes(host);
    ASSERT_EQ(errors.size(), 1u) << typed;
    EXPECT_EQ(errors[0].first, "Nem létező adatbázis mappa.");
    EXPECT_EQ(errors[0].second, BoxOwner::MainWindow);
    EXPECT_EQ(s.DatabaseDir, dir.path()) << typed;
    EXPECT_TRUE(s.Db1.Connected()) << typed;
    EXPECT_EQ(s.Db1.Params, ParamsFor(dir.path())) << typed;
    EXPECT_EQ(otherCalls(host), 0);
  }
}

TEST(ConnectDatabase, SecondConnectReopensOnTheNewFolder) {
  test::TempDir a, b;
  RecordingHost host;
  db::DatabaseSession s(host, kMissingFolderText);
  host.scriptFolderTexts({a.path()});
  ASSERT_TRUE(s.ConnectDatabase());
  host.scriptFolderTexts({b.path() + "/"});
  ASSERT_TRUE(s.ConnectDatabase());
  EXPECT_TRUE(s.Db1.Connected());
  EXPECT_EQ(s.DatabaseDir, b.path());
  EXPECT_EQ(s.Db1.Param("PATH"), b.path() + "/");
}

// While the shop's program holds one of its engine's folder-wide files, the
// connection stops where the folder check stops it: one box naming the file,
// and nothing else changes (DatabaseDir, the open connection, the folder:
// not even a leftover of a rewrite is recovered).
TEST(ConnectDatabase, HeldEngineLockFileStopsWithItsBoxAndChangesNothing) {
  const struct {
    const char* name;
    HoldBy by;
  } cases[] = {
      {"PDOXUSRS.LCK", HoldBy::Flock},     {"PARADOX.LCK", HoldBy::Flock},
      {"PDOXUSRS.NET", HoldBy::Flock},     {"pdoxusrs.lck", HoldBy::RecordLock},
      {"paradox.lck", HoldBy::RecordLock}, {"PdoxUsrs.Net", HoldBy::RecordLock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir a, b;
    test::writeFile(b.file(c.name), "lock");
    test::writeFile(b.file(paradox::temporaryNameFor("ugyfel.DB")), "left by a crash");
    test::EngineFileHolder holder(b.file(c.name), c.by);
    ASSERT_TRUE(holder.held());
    const auto before = test::folderSnapshot(b.path());

    RecordingHost host;
    db::DatabaseSession s(host, kMissingFolderText);
    host.scriptFolderTexts({a.path()});
    ASSERT_TRUE(s.ConnectDatabase());
    host.scriptFolderTexts({b.path() + "/"});
    EXPECT_FALSE(s.ConnectDatabase());
    const auto errors = errorBoxes(host);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first,
              "A Kalvon program egy másik számítógépen még használja az adatbázist:\r\n" +
                  paradox::pathInFolder(b.path(), c.name) +
                  "\r\nZárja be a Kalvon programot minden számítógépen, majd próbálja újra.");
    EXPECT_EQ(errors[0].second, BoxOwner::MainWindow);
    EXPECT_EQ(otherCalls(host), 0);
    EXPECT_EQ(s.DatabaseDir, a.path());
    EXPECT_TRUE(s.Db1.Connected());
    EXPECT_EQ(s.Db1.Params, ParamsFor(a.path()));
    EXPECT_EQ(test::folderSnapshot(b.path()), before);
  }
}

// A lock file nobody holds was left by a crash: it stops nothing, and it is
// left where it is; so does a folder of such a name, and a table's own .LCK
// of the engine's oldest versions, even held.
TEST(ConnectDatabase, StaleEngineLockFilesStopNothing) {
  test::TempDir dir;
  for (const char* name : {"PDOXUSRS.LCK", "PDOXUSRS.NET", "UGYFEL.LCK"})
    test::writeFile(dir.file(name), "stale");
  std::filesystem::create_directory(dir.file("PARADOX.LCK"));
  test::EngineFileHolder tableLock(dir.file("UGYFEL.LCK"), HoldBy::Flock);
  ASSERT_TRUE(tableLock.held());
  RecordingHost host;
  db::DatabaseSession s(host, kMissingFolderText);
  host.scriptFolderTexts({dir.path()});
  EXPECT_TRUE(s.ConnectDatabase());
  EXPECT_TRUE(errorBoxes(host).empty());
  for (const char* name : {"PDOXUSRS.LCK", "PDOXUSRS.NET", "UGYFEL.LCK"})
    EXPECT_EQ(test::readFile(dir.file(name)), "stale");
}

}  // namespace
}  // namespace kalvon
