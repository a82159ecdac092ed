// Widening a CHAR field and removing a table's files, for the version change.
#include "upgrade/TableChanges.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>

#include "paradox/platform/Ascii.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/table/Folder.h"

namespace kalvon::upgrade {

std::string WideningStatement(const std::string& table, const std::string& field, int newSize) {
  return "ALTER TABLE " + table + " ALTER COLUMN " + field + " CHAR(" + std::to_string(newSize) +
         ");";
}

void RemoveTableFiles(db::DatabaseSession& s, const std::string& dir, const std::string& table) {
  paradox::FileSystem& fs = s.Db1.Fs();
  // A table with a file this program may not write is left whole.
  paradox::requireWritableTable(fs, dir, table);
  // A rewrite of the table this program committed but could not finish goes
  // with it: carried out later over the removed table, it would bring back
  // a part of it.
  paradox::discardReplacement(fs, dir, table);
  std::vector<std::string> doomed;
  for (const auto& name : paradox::familyFiles(fs, dir, table))
    doomed.push_back(paradox::pathInFolder(dir, name));
  // The .DB goes last: a table interrupted half way keeps its data file and
  // loses only files the engine can do without.
  std::stable_partition(doomed.begin(), doomed.end(), [&](const std::string& path) {
    return paradox::upperAscii(path.substr(path.size() - 3)) != ".DB";
  });
  for (const auto& path : doomed) fs.remove(path);
  if (!doomed.empty()) fs.syncDir(dir);
}

}  // namespace kalvon::upgrade
