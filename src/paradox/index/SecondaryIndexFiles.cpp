// Finding a table's secondary indexes in its folder (see SecondaryIndexFiles.h).
#include "paradox/index/SecondaryIndexFiles.h"

#include <algorithm>

#include "paradox/format/CodePage.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Table.h"

namespace paradox {

std::vector<SecondaryIndexFiles> listSecondaryIndexes(FileSystem& fs, const TableLocation& t) {
  const auto files = familyFiles(fs, t.dir, t.base);
  // The table's key length tells where each index's own fields end; the
  // header is read only when there is an index to describe.
  int keyFields = -1;
  const bool anyIndex = std::any_of(files.begin(), files.end(), [&](const std::string& name) {
    const std::string ext = upperAscii(name.substr(t.base.size() + 1));
    return !ext.empty() && ext[0] == 'X' && isSecondaryIndexExtension(ext);
  });
  if (anyIndex) {
    try {
      keyFields = TableReader(fs, t.dbPath()).header().keyFields;
    } catch (const EDatabaseError&) {
      // A table that cannot be read: its indexes are described as their
      // files alone suggest; whoever reads the table reports why it cannot.
    }
  }
  return listSecondaryIndexes(fs, t, files, keyFields);
}

std::vector<SecondaryIndexFiles> listSecondaryIndexes(
    FileSystem& fs, const TableLocation& t, const std::vector<std::string>& files, int keyFields,
    const std::function<void(const SecondaryIndexFiles&, ReadableFile&)>& onFile) {
  std::vector<SecondaryIndexFiles> out;
  for (const auto& name : files) {
    const std::string ext = upperAscii(name.substr(t.base.size() + 1));
    if (ext[0] != 'X' || !isSecondaryIndexExtension(ext)) continue;
    auto file = fs.openRead(t.dir + "/" + name);
    SecondaryIndexFiles e;
    e.def = readSecondaryIndexDef(*file, keyFields);
    e.xName = name;
    e.slot = secondaryIndexNumber(ext);
    std::string yExt = ext;
    yExt[0] = 'Y';
    for (const auto& other : files)
      if (equalsIgnoreCase(other.substr(t.base.size() + 1), yExt)) e.yName = other;
    if (onFile) onFile(e, *file);
    out.push_back(std::move(e));
  }
  return out;
}

SecondaryIndexTable secondaryIndexTableOf(const TableHeader& h, const std::string& base) {
  SecondaryIndexTable t;
  for (const auto& f : h.fields) t.fields.push_back({f.name, {f.type, f.descSize}});
  t.keyFieldCount = h.keyFields;
  t.blockSizeKiB = h.maxTableSize;
  t.versionId = std::max(h.versionId, kVersionFormat4);
  t.sortOrder = h.sortOrder;
  t.sortOrderName = h.sortOrderName;
  t.codePage = h.codePage;
  t.sequence = h.sequence();
  t.changeCount1 = h.changeCount1();
  t.changeCount2 = h.changeCount2();
  t.baseName = base;
  return t;
}

}  // namespace paradox
