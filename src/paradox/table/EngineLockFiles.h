// The lock and control files the shop's own database engine keeps in a
// database folder: PDOXUSRS.LCK (the folder in use and the table locks of
// every computer), PARADOX.LCK (kept open to shut out older engines), the
// network control file PDOXUSRS.NET, and, from that engine's oldest
// versions, one <table>.LCK per table. While the shop's program runs on any
// computer, its engine keeps them open; after a crash or a power cut they
// stay behind unheld ("stale"), and that program then refuses to start
// until they are deleted.
//
// Their layout is not public: nothing here reads their contents. A file is
// held when FileSystem::isHeldOpen says some program has it open. Names are
// matched in any letter case (files on a share may be either).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace paradox {

class FileSystem;

// One entry of the folder that bears the name of such a file.
struct EngineLockFile {
  std::string name;  // as stored
  std::string path;  // the folder, this system's separator, the name
  // The engine's three folder-wide files, not a table's own .LCK.
  bool folderControl = false;
  // A folder or a symbolic link of that name: never stale, never deleted.
  bool notAFile = false;
  // Some program has it open (a link: the file it points to).
  bool held = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970-01-01 UTC
};

// Whether `name` is one of the engine's files: PDOXUSRS.LCK, PARADOX.LCK,
// PDOXUSRS.NET or any other name ending in ".LCK", in any letter case.
bool isEngineLockFileName(const std::string& name);
// Whether it is one of the three folder-wide files.
bool isFolderControlFileName(const std::string& name);

// Every such entry of `dir`, the three folder-wide files first, then the
// others, each group in name order; each looked at (held, size, time).
// Throws EDBEngineError when the folder cannot be listed or a file cannot
// be looked at.
std::vector<EngineLockFile> engineLockFiles(FileSystem& fs, const std::string& dir);

// The name (as stored) of the first of the folder-wide files another
// program holds (the shop's program works in the folder), or std::nullopt
// when none is.
std::optional<std::string> heldFolderControlFile(FileSystem& fs, const std::string& dir);

// One line for each stale file of the folder (a regular file nobody holds),
// in engineLockFiles' order: "stale lock file PATH; run locks --clean when
// the shop's program runs nowhere".
std::vector<std::string> staleLockFileLines(FileSystem& fs, const std::string& dir);

}  // namespace paradox
