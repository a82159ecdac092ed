// Finding a folder's tables and each table's files in any letter case (see
// Folder.h). Only names are read; nothing in the folder is changed.
#include "paradox/table/Folder.h"

#include <algorithm>

#include "paradox/format/TableFileNames.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/FileSystem.h"

namespace paradox {

std::string stripDbExtension(std::string_view table) {
  if (table.size() > 3 && equalsIgnoreCase(table.substr(table.size() - 3), ".db"))
    table.remove_suffix(3);
  return std::string(table);
}

std::vector<std::string> listTables(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs.list(dir)) {
    if (e.isDirectory || e.name.size() <= 3) continue;
    if (!equalsIgnoreCase(std::string_view(e.name).substr(e.name.size() - 3), ".db")) continue;
    std::string base = e.name.substr(0, e.name.size() - 3);
    if (base.empty() || base[0] == '_') continue;
    out.push_back(std::move(base));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return lessIgnoreCase(a, b) || (!lessIgnoreCase(b, a) && a < b);
  });
  return out;
}

std::vector<DirEntry> findEntries(const std::vector<DirEntry>& listing, std::string_view name) {
  std::vector<DirEntry> found;
  for (const auto& e : listing) {
    if (e.isDirectory || !equalsIgnoreCase(e.name, name)) continue;
    if (e.name == name)
      found.insert(found.begin(), e);
    else
      found.push_back(e);
  }
  return found;
}

std::vector<DirEntry> findEntries(FileSystem& fs, const std::string& dir, std::string_view name) {
  return findEntries(fs.list(dir), name);
}

std::optional<std::string> findFile(FileSystem& fs, const std::string& dir, std::string_view name) {
  std::vector<DirEntry> found = findEntries(fs, dir, name);
  if (found.empty()) return std::nullopt;
  return std::move(found.front().name);
}

std::optional<TableLocation> locateTable(FileSystem& fs, const std::string& dir,
                                         std::string_view table) {
  const std::string base = stripDbExtension(table);
  if (base.empty() || base.find('/') != std::string::npos || base.find('\\') != std::string::npos ||
      base == "." || base == "..")
    return std::nullopt;
  auto name = findFile(fs, dir, base + ".DB");
  if (!name) return std::nullopt;
  return TableLocation{dir, name->substr(0, name->size() - 3), *name};
}

std::string storedFileName(FileSystem& fs, const TableLocation& t, const std::string& ext) {
  auto found = findFile(fs, t.dir, t.base + "." + ext);
  return found ? *found : t.base + "." + ext;
}

std::vector<std::string> familyFiles(FileSystem& fs, const std::string& dir,
                                     std::string_view base) {
  std::vector<std::string> out;
  const std::string tableBase(base);
  for (const auto& e : fs.list(dir))
    if (!e.isDirectory && isTableFamilyFile(e.name, tableBase)) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace paradox
