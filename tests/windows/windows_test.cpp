// Tests of the Windows platform unit: files in folders with accented names,
// replacing a file this process still holds open, what counts as "in use"
// when another Windows process holds a file, the start-up folders, the
// command line's maintenance beside a program that holds an index file open
// without sharing its deletion, and a database and a program folder reached
// through a UNC name (\\server\share\...).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/IniFile.h"
#include "app/Platform.h"
#include "app/Seged.h"
#include "demo/DemoDatabase.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "support/HoldingProcess.h"
#include "support/TempDir.h"

namespace {

using kalvon::test::HoldingProcess;
using kalvon::test::TempDir;
using paradox::FileSystem;
using paradox::LockMode;
namespace stdfs = std::filesystem;

FileSystem& disk() {
  return FileSystem::real();
}

void writeFile(const std::string& path, const std::string& bytes) {
  auto out = disk().create(path);
  out->append(bytes.data(), bytes.size());
  out->sync();
  out->close();
}

std::string readFile(const std::string& path) {
  auto in = disk().openRead(path);
  std::string bytes(in->size(), '\0');
  in->readAt(0, bytes.data(), bytes.size());
  return bytes;
}

TEST(WindowsFileSystem, AccentedFolderAndFileNamesGoThroughAsUtf8) {
  TempDir tmp;
  const std::string dir = tmp.file("Árvíztűrő tükörfúrógép");
  ASSERT_TRUE(kalvon::platform::CreateDirectories(dir));
  ASSERT_TRUE(disk().isDirectory(dir));

  writeFile(dir + "/ügyfél.DB.~kt1", "új");
  disk().rename(dir + "/ügyfél.DB.~kt1", dir + "/ügyfél.DB");
  disk().syncDir(dir);

  const auto entries = disk().list(dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "ügyfél.DB");
  EXPECT_FALSE(entries[0].isDirectory);
  EXPECT_EQ(readFile(dir + "/ügyfél.DB"), "új");
  // The system sees the same name: the UTF-16 form reaches the disk.
  EXPECT_TRUE(stdfs::exists(kalvon::platform::FsPath(dir + "/ügyfél.DB")));

  disk().remove(dir + "/ügyfél.DB");
  EXPECT_FALSE(disk().exists(dir + "/ügyfél.DB"));
}

TEST(WindowsFileSystem, FailuresNameThePathAndTheSystemsReason) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
  };
  writeFile(tmp.file("van.DB"), "x");
  const std::vector<Case> cases = {
      {"open of a missing file", [&] { disk().openRead(tmp.file("nincs.DB")); },
       "Cannot open " + tmp.file("nincs.DB") + ": "},
      {"create over an existing file", [&] { disk().create(tmp.file("van.DB")); },
       "Cannot create " + tmp.file("van.DB") + ": "},
      {"delete of a folder", [&] { disk().remove(tmp.path()); },
       "Cannot delete " + tmp.path() + ": Is a directory"},
      {"read past the end",
       [&] {
         char b[4];
         disk().openRead(tmp.file("van.DB"))->readAt(0, b, 4);
       },
       "unexpected end of file"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const paradox::EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

// A replacement carries the hidden and system attributes of the file it
// replaces (or, for a file that replaces none, of its table's .DB) and sets
// archive; a table with a read-only file is refused before anything is made.
TEST(WindowsFileSystem, ReplacementKeepsAttributesAndRefusesAReadOnlyTable) {
  TempDir tmp;
  const std::string db = tmp.file("ugyfel.DB");
  writeFile(db, "old");
  writeFile(tmp.file("ugyfel.PX"), "old");
  const auto attrs = [](const std::string& path) {
    return GetFileAttributesW(kalvon::platform::FsPath(path).c_str());
  };
  const auto set = [](const std::string& path, DWORD a) {
    return SetFileAttributesW(kalvon::platform::FsPath(path).c_str(), a) != 0;
  };
  ASSERT_TRUE(set(db, FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(set(tmp.file("ugyfel.PX"), FILE_ATTRIBUTE_SYSTEM));
  {
    paradox::FileReplacement rep(disk(), tmp.path(), "ugyfel");
    rep.create("ugyfel.PX")->append("new", 3);
    rep.create("ugyfel.XG0")->append("new", 3);
    rep.commit();
  }
  constexpr DWORD kShown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(attrs(tmp.file("ugyfel.PX")) & kShown,
            DWORD{FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_EQ(attrs(tmp.file("ugyfel.XG0")) & kShown,
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_EQ(readFile(tmp.file("ugyfel.PX")), "new");

  ASSERT_TRUE(set(db, FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(disk().writeRefusal(db), "the file is read-only");
  try {
    paradox::FileReplacement rep(disk(), tmp.path(), "ugyfel");
    rep.create("ugyfel.PX");
    ADD_FAILURE() << "not refused";
  } catch (const paradox::EDBEngineError& e) {
    EXPECT_EQ(e.kind(), paradox::ErrorKind::ReadOnly) << e.what();
  }
  EXPECT_EQ(readFile(tmp.file("ugyfel.PX")), "new");
  EXPECT_EQ(disk().list(tmp.path()).size(), 3u);  // no temporary file left
  set(db, FILE_ATTRIBUTE_NORMAL);
}

// Windows does not replace a file that is open; the engine replaces a table's
// files while its own reader and lock of the old ones are still open.
TEST(WindowsFileSystem, RenameReplacesAFileThisProcessHoldsOpen) {
  TempDir tmp;
  const std::string table = tmp.file("ugyfel.DB");
  writeFile(table, "old");
  auto reader = disk().openRead(table);
  auto lock = disk().lock(table, LockMode::Exclusive);
  writeFile(table + ".~kt1", "new!");

  disk().rename(table + ".~kt1", table);

  EXPECT_EQ(readFile(table), "new!");
  EXPECT_FALSE(disk().exists(table + ".~kt1"));
  char b[3];
  EXPECT_THROW(reader->readAt(0, b, 3), paradox::EDBEngineError);
  // As on POSIX systems, the lock stayed with the replaced file.
  EXPECT_FALSE(disk().isInUse(table));
  lock.reset();
  EXPECT_FALSE(disk().isInUse(table));
}

TEST(WindowsFileSystem, OwnLocksShareOrExcludeAsTheirModesSay) {
  TempDir tmp;
  const std::string table = tmp.file("ugyfel.DB");
  writeFile(table, std::string(4096, 'x'));
  {
    auto shared = disk().lock(table, LockMode::Shared);
    auto another = disk().lock(table, LockMode::Shared);
    EXPECT_TRUE(disk().isInUse(table));
    EXPECT_THROW(disk().lock(table, LockMode::Exclusive), paradox::EDBEngineError);
    // Reading and writing the data are not blocked by the lock.
    EXPECT_EQ(readFile(table).size(), 4096u);
  }
  EXPECT_FALSE(disk().isInUse(table));
  auto outer = disk().lock(table, LockMode::Exclusive);
  {
    auto nested = disk().lock(table, LockMode::Exclusive);  // shares the hold
    EXPECT_THROW(disk().lock(table, LockMode::Shared), paradox::EDBEngineError);
  }
  EXPECT_TRUE(disk().isInUse(table));
  outer.reset();
  EXPECT_FALSE(disk().isInUse(table));
}

TEST(WindowsFileSystem, AnotherProcessHoldingTheFileMakesItInUse) {
  TempDir tmp;
  const std::string table = tmp.file("ugyfel.DB");
  writeFile(table, std::string(2048, 'x'));
  struct Case {
    const char* what;
    HoldingProcess::Mode mode;
    bool exclusiveRefused;
    bool sharedRefused;
    bool deletionRefused;
  };
  const Case cases[] = {
      {"open without delete sharing", HoldingProcess::Mode::NoDeleteSharing, false, false, true},
      {"shared byte-range lock", HoldingProcess::Mode::SharedLock, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingProcess other(table, c.mode);
    ASSERT_TRUE(other.held());
    EXPECT_TRUE(disk().isInUse(table));
    EXPECT_EQ(c.exclusiveRefused, [&] {
      try {
        disk().lock(table, LockMode::Exclusive);
        return false;
      } catch (const paradox::EDBEngineError& e) {
        EXPECT_NE(std::string(e.what()).find("is in use by another program"), std::string::npos)
            << e.what();
        EXPECT_EQ(e.kind(), paradox::ErrorKind::InUse);
        return true;
      }
    }());
    EXPECT_EQ(c.sharedRefused, [&] {
      try {
        disk().lock(table, LockMode::Shared);
        return false;
      } catch (const paradox::EDBEngineError&) {
        return true;
      }
    }());
    EXPECT_EQ(c.deletionRefused, !disk().deletionRefusal(table).empty());
    other.finish();
    EXPECT_FALSE(disk().isInUse(table));
  }
  EXPECT_FALSE(disk().isInUse(tmp.file("nincs.DB")));
  EXPECT_FALSE(disk().isInUse(tmp.path()));
}

TEST(WindowsSeged, ProgramFolderIsLowerCasedWithoutItsTrailingBackslash) {
  const std::map<std::string, std::string> cases = {
      {"D:\\Shop Tools\\Upd.EXE", "d:\\shop tools"},
      {"C:\\Upd.exe", "c:"},
      {"C:\\ÁRVÍZTŰRŐ\\Kalvon_Upd.exe", "c:\\árvíztűrő"},
      {"\\\\Server\\Share\\Kalvon\\Upd.exe", "\\\\server\\share\\kalvon"},
  };
  for (const auto& [exe, dir] : cases) EXPECT_EQ(kalvon::ProgramDirOf(exe), dir) << exe;
}

TEST(WindowsSeged, DataFolderIsMadeWithBackslashesAndItsTempFolder) {
  TempDir tmp;
  std::string common = tmp.path();
  std::replace(common.begin(), common.end(), '/', '\\');
  const auto f = kalvon::SettleStartupFolders("C:\\Program Files\\Kalvon\\Upd.exe", common);
  EXPECT_EQ(f.appDir, "c:\\program files\\kalvon");
  EXPECT_EQ(f.sharedDataDir, common + "\\Kalvon");
  EXPECT_TRUE(kalvon::platform::IsDirectory(common + "\\Kalvon\\Temp"));
}

// The command line, run as Windows runs it: arguments in UTF-16, output UTF-8.
struct CliRun {
  DWORD status = 0;
  std::string out, err;
};

std::string slurp(const std::wstring& path) {
  std::ifstream in(stdfs::path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One argument in double quotes as the C runtime splits a command line:
// backslashes are literal except before a quote, where each is doubled (a
// folder typed with a trailing backslash must not swallow the closing quote).
std::wstring quotedArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

CliRun runCli(const std::vector<std::string>& args, const TempDir& scratch) {
  std::string cli = KALVON_CLI_PATH;
  if (!cli.empty() && cli[0] == '/') cli = "Z:" + cli;  // the build machine's root under Wine
  std::wstring cmd = L"\"" + kalvon::platform::Widen(cli) + L"\"";
  for (const auto& a : args) cmd += L" " + quotedArgument(kalvon::platform::Widen(a));
  const std::wstring outPath = kalvon::platform::Widen(scratch.file("cli.out"));
  const std::wstring errPath = kalvon::platform::Widen(scratch.file("cli.err"));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  CliRun r;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << cli << ": " << GetLastError();
  } else {
    WaitForSingleObject(pi.hProcess, 600000);
    GetExitCodeProcess(pi.hProcess, &r.status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(out);
  CloseHandle(err);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

TEST(WindowsCli, MaintainLeavesTheHeldFilesTableAsItWasAndFinishesTheOtherRows) {
  TempDir tmp;
  const std::string dir = tmp.file("bolt adatai");
  kalvon::DemoOptions options;
  options.clients = 300;
  kalvon::createDemoDatabase(dir, options);
  // An index file of a later row is missing: the run must still build it.
  disk().remove(dir + "/ugyfel_szemuveg.PX");
  const std::vector<std::string> ugyfelFiles = {"ugyfel.DB",  "ugyfel.PX",  "ugyfel.XG0",
                                                "ugyfel.YG0", "ugyfel.XG2", "ugyfel.YG2"};
  std::map<std::string, std::string> before;
  for (const auto& name : ugyfelFiles) before[name] = readFile(dir + "/" + name);

  CliRun r;
  {
    HoldingProcess other(dir + "/ugyfel.XG2", HoldingProcess::Mode::NoDeleteSharing);
    ASSERT_TRUE(other.held());
    r = runCli({"maintain", dir}, tmp);
  }
  EXPECT_EQ(r.status, 1u) << r.out << r.err;
  // The console's text mode ends every line in CR LF.
  // The box names the file as Windows writes paths: the folder, '\', its name.
  EXPECT_EQ(r.err, "A következő file nem törölhető, valószínüleg használatban van:\r\n" + dir +
                       "\\ugyfel.XG2\r\n");
  EXPECT_NE(r.out.find("Index készítés: ugyfel_szemuveg.DB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Indexek újraépítése kész."), std::string::npos) << r.out;
  for (const auto& [name, bytes] : before) EXPECT_EQ(readFile(dir + "/" + name), bytes) << name;
  EXPECT_TRUE(disk().exists(dir + "/ugyfel_szemuveg.PX"));

  const CliRun v = runCli({"verify", dir}, tmp);
  EXPECT_EQ(v.status, 0u) << v.out << v.err;
  EXPECT_EQ(v.out, "");
}

// The shop's engine keeps its lock and control files open from every
// computer, sharing reading and writing but not deletion, or sharing all
// with byte-range locks. Held so by another Windows process, each stops
// every command that would change the folder, with the box naming it, and
// nothing changes; let go, locks --clean deletes them, a read-only one
// excepted (Windows refuses to delete it), and the operations run again.
TEST(WindowsCli, HeldEngineLockFilesStopEveryChangeAndStaleOnesAreCleaned) {
  TempDir tmp;
  const std::string dir = tmp.file("bolt adatai");
  kalvon::DemoOptions options;
  options.clients = 100;
  kalvon::createDemoDatabase(dir, options);
  for (const char* name : {"PDOXUSRS.NET", "PARADOX.LCK", "PDOXUSRS.LCK"})
    writeFile(dir + "/" + name, "");
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : disk().list(dir)) files[e.name] = readFile(dir + "/" + e.name);
    return files;
  };
  const struct {
    const char* name;
    HoldingProcess::Mode mode;
  } holds[] = {{"PDOXUSRS.NET", HoldingProcess::Mode::NoDeleteSharing},
               {"PARADOX.LCK", HoldingProcess::Mode::SharedLock},
               {"PDOXUSRS.LCK", HoldingProcess::Mode::NoDeleteSharing}};
  for (const auto& h : holds) {
    SCOPED_TRACE(h.name);
    const std::string path = dir + "/" + h.name;
    HoldingProcess other(path, h.mode);
    ASSERT_TRUE(other.held());
    EXPECT_TRUE(disk().isHeldOpen(path));
    const auto before = snapshot();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"maintain", dir},
                                                 {"upgrade", dir},
                                                 {"reindex", dir, "ugyfel"},
                                                 {"sql", dir, "UPDATE cimke SET cimke_nev='x'"}}) {
      const CliRun r = runCli(args, tmp);
      EXPECT_EQ(r.status, 1u) << args[0] << ": " << r.out << r.err;
      EXPECT_EQ(r.err,
                "A Kalvon program egy másik számítógépen még használja az adatbázist:\r\n" + dir +
                    "\\" + h.name +
                    "\r\nZárja be a Kalvon programot minden számítógépen, majd próbálja újra.\r\n")
          << args[0];
      EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_EQ(snapshot(), before);
    const CliRun listed = runCli({"locks", dir}, tmp);
    EXPECT_EQ(listed.status, 1u) << listed.out << listed.err;
    EXPECT_NE(listed.out.find(std::string(h.name) + ": 0 bytes, written "), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("held by another program"), std::string::npos) << listed.out;
  }
  EXPECT_FALSE(disk().isHeldOpen(dir + "/PDOXUSRS.NET"));

  writeFile(dir + "/UGYFEL.LCK", "");
  const std::wstring readOnly = kalvon::platform::Widen(dir + "/UGYFEL.LCK");
  ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  const CliRun cleaned = runCli({"locks", dir, "--clean"}, tmp);
  EXPECT_EQ(cleaned.status, 1u) << cleaned.out << cleaned.err;
  for (const char* name : {"PDOXUSRS.NET", "PARADOX.LCK", "PDOXUSRS.LCK"}) {
    EXPECT_NE(cleaned.out.find(dir + "\\" + name + ": stale; deleted\r\n"), std::string::npos)
        << cleaned.out;
    EXPECT_FALSE(disk().exists(dir + "/" + name)) << name;
  }
  EXPECT_NE(cleaned.out.find(dir + "\\UGYFEL.LCK: stale, but not deleted: "), std::string::npos)
      << cleaned.out;
  EXPECT_TRUE(disk().exists(dir + "/UGYFEL.LCK"));

  const CliRun run = runCli({"maintain", dir}, tmp);
  EXPECT_EQ(run.status, 0u) << run.out << run.err;
  SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A shop keeps its database, and often the program, on a server share that
// every till reaches by its UNC name. scripts/build-windows.sh --test makes
// the share \\kalvonsrv\bolt under Wine (the prefix's dosdevices/unc link to
// a local folder) and names it in KALVON_TEST_UNC_SHARE.
std::string uncShare() {
  const char* share = std::getenv("KALVON_TEST_UNC_SHARE");
  return share ? share : "";
}

#define KALVON_REQUIRE_UNC_SHARE()                                                         \
  if (uncShare().empty())                                                                  \
  GTEST_SKIP() << "KALVON_TEST_UNC_SHARE names no share (scripts/build-windows.sh --test " \
                  "makes one under Wine)"

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : disk().list(dir)) names.push_back(e.name);
  return names;
}

TEST(WindowsUnc, MaintainAndVerifyADatabaseOnAShare) {
  KALVON_REQUIRE_UNC_SHARE();
  const std::string share = uncShare();
  ASSERT_TRUE(disk().isDirectory(share)) << share;
  TempDir scratch;
  struct Case {
    const char* folder;  // under the share
    const char* typed;   // as given to the command line
  };
  const Case cases[] = {
      {"Kalvon\\Data", "Kalvon\\Data"},
      {"Kalvon\\Adatbázis", "Kalvon\\Adatbázis\\"},
      {"Kalvon/Bolt adatai/Ügyfél", "Kalvon/Bolt adatai/Ügyfél"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string dir = share + "\\" + c.folder;
    const std::string typed = share + "\\" + c.typed;
    std::error_code ec;
    stdfs::remove_all(kalvon::platform::FsPath(dir), ec);

    // The command line makes the folder and the database through the share.
    const CliRun demo = runCli({"demo", dir, "--clients", "300"}, scratch);
    ASSERT_EQ(demo.status, 0u) << demo.out << demo.err;
    const std::vector<std::string> names = namesIn(dir);
    ASSERT_GE(names.size(), 28u);
    const std::vector<std::string> dropped = {"ugyfel.PX", "ugyfel.XG2", "ugyfel.YG2",
                                              "ugyfel_szemuveg.PX"};
    for (const auto& name : dropped) disk().remove(dir + "\\" + name);

    const CliRun r = runCli({"maintain", typed}, scratch);
    EXPECT_EQ(r.status, 0u) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Index készítés: ugyfel_szemuveg.DB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Indexek újraépítése kész."), std::string::npos) << r.out;
    // Every file is back under its own name, and nothing temporary is left.
    EXPECT_EQ(namesIn(dir), names);

    const CliRun v = runCli({"verify", typed}, scratch);
    EXPECT_EQ(v.status, 0u) << v.out << v.err;
    EXPECT_EQ(v.out, "");
    stdfs::remove_all(kalvon::platform::FsPath(dir), ec);
  }
}

// The program started from the share: its folder (lower-cased) still names
// the share, and the INI file beside it is read through it.
TEST(WindowsUnc, ProgramOnAShareReadsTheKalvonIniBesideIt) {
  KALVON_REQUIRE_UNC_SHARE();
  const std::string programDir = uncShare() + "\\Kalvon_Upd";
  ASSERT_TRUE(kalvon::platform::CreateDirectories(programDir)) << programDir;
  const std::string ini = programDir + "\\Kalvon.ini";
  if (disk().exists(ini)) disk().remove(ini);
  // Code page 1250, as the shop's Kalvon program writes it.
  writeFile(ini, "[Alapertek]\r\nUtvonal=\\\\kalvonsrv\\bolt\\Kalvon\\Adatb\xE1zis\r\n");

  const std::string appDir = kalvon::ProgramDirOf(programDir + "\\kalvon-upd.exe");
  EXPECT_EQ(appDir, kalvon::platform::FoldedForFileNames(uncShare()) + "\\kalvon_upd");
  EXPECT_EQ(kalvon::ReadDefaultDatabaseFolder(appDir), "\\\\kalvonsrv\\bolt\\Kalvon\\Adatbázis");

  disk().remove(ini);
  EXPECT_EQ(kalvon::ReadDefaultDatabaseFolder(appDir), appDir + "\\Data");
}

}  // namespace
