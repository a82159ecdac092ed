// The tables of a database folder and the files that belong to each table.
// Folders copied from Windows mix letter cases ("ugyfel.DB", "UGYFEL.PX",
// "ugyfel.xg0"), so every name is matched without regard to case; an exact
// match wins when a folder holds both spellings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paradox {

class FileSystem;
struct DirEntry;

// The names (without extension) of the folder's tables: files ending in
// ".DB" in any case, without system or temporary tables (names starting with
// '_'), sorted case-insensitively.
std::vector<std::string> listTables(FileSystem& fs, const std::string& dir);

// Every entry of `dir` named `name` in any letter case that is not a folder
// (a link is listed as itself), as stored, the exact spelling first, the
// others in the folder's order. Throws when the folder cannot be listed.
std::vector<DirEntry> findEntries(FileSystem& fs, const std::string& dir, std::string_view name);
// The same, from a listing of the folder made before (FileSystem::list()).
std::vector<DirEntry> findEntries(const std::vector<DirEntry>& listing, std::string_view name);

// The first of those entries, as stored; std::nullopt when none.
std::optional<std::string> findFile(FileSystem& fs, const std::string& dir, std::string_view name);

// A table named with or without ".DB": its stored base name and .DB path.
struct TableLocation {
  std::string dir;
  std::string base;    // as stored, e.g. "UGYFEL"
  std::string dbName;  // as stored, e.g. "UGYFEL.db"
  std::string dbPath() const { return dir + "/" + dbName; }
};
std::optional<TableLocation> locateTable(FileSystem& fs, const std::string& dir,
                                         std::string_view table);

// The name of the table's file with extension `ext` as the folder spells it
// (findFile), else as the table's base name and `ext` make it: the name a
// new file of the table takes.
std::string storedFileName(FileSystem& fs, const TableLocation& t, const std::string& ext);

// The table name without a ".DB" ending (any case).
std::string stripDbExtension(std::string_view table);

// Every file of the table's family present in the folder (see
// TableFileNames.h: .DB, .PX, .MB, .VAL, .TV, .FAM, .XGn/.YGn, .Xnn/.Ynn, in
// any case), as stored, sorted.
std::vector<std::string> familyFiles(FileSystem& fs, const std::string& dir, std::string_view base);

}  // namespace paradox
