// locks DIR [--clean]: the lock and control files the shop's own database
// engine keeps in the folder (paradox/table/EngineLockFiles.h), each with its
// size, the time of its last write and whether a program holds it; with
// --clean, those nobody holds are deleted, one report line each. A held file
// is never touched, and while the shop's program holds one of the folder-wide
// files nothing is deleted at all. Nothing reads the files' contents, and
// the folder is not opened as a database (no table is read or recovered).
//
// Exit status: 0 when no file is held (and, with --clean, every stale one
// was deleted), 1 when one is held or could not be deleted, 2 for bad
// arguments or a missing folder.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "db/DatabaseSession.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/EngineLockFiles.h"

namespace kalvon::cli {
namespace {

// The local time as YYYY-MM-DD HH:MM:SS.
std::string localTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string describe(const paradox::EngineLockFile& f) {
  if (f.notAFile)
    return f.path + ": not a file (a folder or a link" +
           (f.held ? " to a file held by another program" : "") + "); left alone";
  return f.path + ": " + std::to_string(f.size) + " bytes, written " + localTime(f.modified) +
         ", " + (f.held ? "held by another program" : "stale (no program holds it)");
}

// Console lines end in a line feed; the box's in CR LF.
std::string consoleText(std::string text) {
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.erase(at, 1);
  return text;
}

int clean(paradox::FileSystem& fs, const std::string& dir) {
  if (const auto held = db::HeldEngineLockFile(fs, dir)) {
    std::cerr << consoleText(db::ShopProgramRunsText(*held)) << "\n";
    return kExitFailed;
  }
  const auto files = paradox::engineLockFiles(fs, dir);
  if (files.empty()) std::cout << "No lock file of the shop's database engine in " << dir << "\n";
  int status = kExitOk;
  for (const auto& f : files) {
    if (f.notAFile) {
      std::cout << describe(f) << "\n";
      if (f.held) status = kExitFailed;
      continue;
    }
    const std::string path = f.path;
    // Looked at again just before: a program may have opened it since.
    if (f.held || fs.isHeldOpen(path)) {
      std::cout << path << ": held by another program; left alone\n";
      status = kExitFailed;
      continue;
    }
    try {
      if (const std::string why = fs.deletionRefusal(path); !why.empty())
        throw paradox::EDBEngineError(why, paradox::ErrorKind::Other);
      fs.remove(path);
      std::cout << path << ": stale; deleted\n";
    } catch (const paradox::EDatabaseError& e) {
      std::cout << path << ": stale, but not deleted: " << e.what() << "\n";
      status = kExitFailed;
    }
  }
  return status;
}

int locks(const std::vector<std::string>& args) {
  std::string dir;
  bool doClean = false;
  for (const auto& a : args) {
    if (a == "--clean") {
      doClean = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("locks: unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      return usageError("usage: locks DIR [--clean]");
    }
  }
  if (dir.empty()) return usageError("usage: locks DIR [--clean]");
  paradox::FileSystem& fs = paradox::FileSystem::real();
  if (!fs.isDirectory(dir)) return usageError("folder not found: " + dir);
  if (doClean) return clean(fs, dir);

  const auto files = paradox::engineLockFiles(fs, dir);
  if (files.empty()) std::cout << "No lock file of the shop's database engine in " << dir << "\n";
  bool anyHeld = false;
  for (const auto& f : files) {
    std::cout << describe(f) << "\n";
    anyHeld |= f.held;
  }
  return anyHeld ? kExitFailed : kExitOk;
}

CommandRegistrar locksCmd({"locks", "locks DIR [--clean]",
                           "the shop's engine's lock files (PDOXUSRS.LCK, PARADOX.LCK, "
                           "PDOXUSRS.NET, *.LCK): size, time, held or stale; --clean deletes "
                           "the stale ones",
                           locks});

}  // namespace
}  // namespace kalvon::cli
