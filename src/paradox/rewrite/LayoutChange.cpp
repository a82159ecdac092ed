// A table's layout changed in one rewrite, each old record mapped onto the
// new layout (see LayoutChange.h).
#include "paradox/rewrite/LayoutChange.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "paradox/format/CodePage.h"
#include "paradox/format/IndexFormat.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/replace/ReadContents.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace paradox {

using namespace rewriting;

LayoutChange& LayoutChange::widenAlpha(std::string field, int newSize) {
  widen.push_back({std::move(field), newSize});
  return *this;
}

LayoutChange& LayoutChange::addAlpha(std::string field, int size) {
  FieldDesc d;
  d.name = std::move(field);
  d.type = FieldType::Alpha;
  d.descSize = descriptorSize(FieldType::Alpha, size);
  add.push_back(std::move(d));
  return *this;
}

LayoutChange& LayoutChange::setText(std::string field, std::string text) {
  set.push_back({std::move(field), std::move(text)});
  return *this;
}

void LayoutChange::append(const LayoutChange& later) {
  widen.insert(widen.end(), later.widen.begin(), later.widen.end());
  add.insert(add.end(), later.add.begin(), later.add.end());
  set.insert(set.end(), later.set.begin(), later.set.end());
}

std::uint64_t layoutChangeRoom(FileSystem& fs, const TableLocation& t, const LayoutChange& change) {
  const TableHeader old = TableReader(fs, t.dbPath()).header();
  std::uint64_t grow = 0;  // bytes a record grows by
  for (const auto& w : change.widen) {
    const int index = old.fieldIndex(w.field);
    const int now = index < 0 ? 0 : old.fields[static_cast<std::size_t>(index)].length();
    if (w.newSize > now) grow += static_cast<std::uint64_t>(w.newSize - now);
  }
  for (const auto& a : change.add) grow += static_cast<std::uint64_t>(a.length());
  const std::uint64_t n = old.numRecords;
  const std::uint64_t record = old.recordSize + grow, key = keyLength(old) + grow;
  constexpr std::uint64_t kJournal = 64 * 1024;

  // The data file at the block size fitBlockSize() would choose.
  std::uint64_t blockBytes = old.blockSize(), blocks = SIZE_MAX;
  for (const std::size_t kib : {std::size_t{old.maxTableSize}, std::size_t{16}, std::size_t{32}}) {
    if (kib < old.maxTableSize) continue;
    const std::size_t b = blocksFor(n, static_cast<std::size_t>(record), kib);
    if (b == SIZE_MAX) continue;
    blockBytes = kib * 1024;
    blocks = b;
    if (b <= 0xFFFF) break;
  }
  if (blocks == SIZE_MAX) blocks = n;  // refused by the preparation itself
  std::uint64_t room = old.headerSize + 2048 + (blocks + 1) * blockBytes;
  // The primary index: an entry a block, its tree half full, and the
  // records' sort when they are not in key order.
  room += 2048 + 2 * (blocks + 1) * (key + kIndexRecordTail) + 2 * blockBytes;
  room += n * (record + key + 32);
  // The table's files listed once, each .X opened once for its definition
  // and its size.
  const auto files = familyFiles(fs, t.dir, t.base);
  std::map<std::string, std::uint64_t> xSizes;
  const auto secondaries = listSecondaryIndexes(
      fs, t, files, static_cast<int>(old.keyFields),
      [&](const SecondaryIndexFiles& s, ReadableFile& x) { xSizes[s.xName] = x.size(); });
  // Each index file grown by the change.
  for (const auto& name : files) {
    const std::string ext = upperAscii(name.substr(name.rfind('.') + 1));
    if (ext != "PX" && !isSecondaryIndexExtension(ext)) continue;
    const auto x = xSizes.find(name);
    const std::uint64_t size =
        x != xSizes.end() ? x->second : fs.openRead(t.dir + "/" + name)->size();
    room += 2 * size + 2 * n * grow + 2 * blockBytes;
  }
  // The sort's scratch files of each index whose order the change may
  // change (a field of it, or of the key, widened or set): its entries with
  // their sort keys, a collation key taking a few bytes a letter. The
  // others copy their old order.
  auto changed = [&](const SecondaryIndexFiles& s, const std::string& field) {
    const int i = old.fieldIndex(field);
    if (i < 0) return false;
    return static_cast<std::size_t>(i) < old.keyFields ||
           std::find(s.def.fieldNumbers.begin(), s.def.fieldNumbers.end(), i + 1) !=
               s.def.fieldNumbers.end();
  };
  for (const auto& s : secondaries) {
    bool sorted = false;
    for (const auto& w : change.widen) sorted = sorted || changed(s, w.field);
    for (const auto& v : change.set) sorted = sorted || changed(s, v.field);
    if (sorted) room += 5 * xSizes.at(s.xName) + n * (5 * grow + 48);
  }
  return room + kJournal;
}

std::unique_ptr<PreparedRewrite> prepareLayoutChange(FileSystem& fs, const TableLocation& t,
                                                     const LayoutChange& change,
                                                     const ProgressFn& progress,
                                                     const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  // The .DB is read whole, in file order as its chain mostly runs, under
  // the lock: the commit takes its contents from this read.
  std::unique_ptr<ReadableFile> dbFile = fs.openRead(t.dbPath());
  auto dbRead = std::make_shared<ReadContents>(dbFile->size());
  TableReader reader(watchReads(std::move(dbFile), dbRead));
  reader.readOnce();
  const TableHeader& old = reader.header();
  TableHeader layout = old;
  for (const auto& w : change.widen) {
    const int index = layout.fieldIndex(w.field);
    if (index < 0) missingField(w.field, t);
    FieldDesc& f = layout.fields[static_cast<std::size_t>(index)];
    if (f.type != FieldType::Alpha)
      throw EDBEngineError("Field " + w.field + " of table " + t.dbName + " is not a CHAR field",
                           ErrorKind::Other);
    if (w.newSize < f.descSize)
      throw EDBEngineError("Field " + w.field + " cannot be made narrower", ErrorKind::Other);
    f.descSize = descriptorSize(FieldType::Alpha, w.newSize);
  }
  for (const auto& a : change.add) {
    if (layout.fieldIndex(a.name) >= 0)
      throw EDBEngineError("Field " + a.name + " already exists in table " + t.dbName,
                           ErrorKind::Other);
    layout.fields.push_back(a);
    layout.fieldNumbers.push_back(static_cast<std::uint16_t>(layout.fields.size()));
  }
  if (layout.fields.size() > 255)
    throw EDBEngineError("Table " + t.dbName + " would have more than 255 fields",
                         ErrorKind::Other);
  layout.computeRecordSize();
  if (layout.recordSize + 6u > layout.blockSize())
    throw EDBEngineError("Records of table " + t.dbName + " would no longer fit its " +
                             std::to_string(layout.blockSize() / 1024) + " KiB blocks",
                         ErrorKind::Other);

  // Every new record starts blank (the new fields null); the old fields are
  // copied over it in runs that keep their relative place, and the fields
  // set to a text get it last.
  const auto oldOffsets = old.fieldOffsets(), newOffsets = layout.fieldOffsets();
  struct Run {
    std::size_t from, to, length;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < old.fields.size(); ++i) {
    const std::size_t len = static_cast<std::size_t>(old.fields[i].length());
    if (!runs.empty() && runs.back().from + runs.back().length == oldOffsets[i] &&
        runs.back().to + runs.back().length == newOffsets[i])
      runs.back().length += len;
    else
      runs.push_back({oldOffsets[i], newOffsets[i], len});
  }
  std::vector<std::uint8_t> blank(layout.recordSize, 0);
  struct Stamp {
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Stamp> stamps;
  std::vector<bool> setAlready(layout.fields.size(), false);
  for (const auto& v : change.set) {
    const int index = layout.fieldIndex(v.field);
    if (index < 0) missingField(v.field, t);
    const auto i = static_cast<std::size_t>(index);
    const FieldDesc& f = layout.fields[i];
    if (f.type != FieldType::Alpha)
      throw EDBEngineError(
          "Field " + v.field + " of table " + t.dbName + " can be set to a text only when CHAR",
          ErrorKind::Other);
    if (setAlready[i])
      throw EDBEngineError("Field " + v.field + " is set more than once", ErrorKind::Other);
    setAlready[i] = true;
    const std::string bytes = encodeText(v.text, layout.codePage);
    if (bytes.size() > static_cast<std::size_t>(f.length()))
      throw EDBEngineError("Text of " + std::to_string(bytes.size()) +
                               " characters does not fit field " + v.field + " (CHAR(" +
                               std::to_string(f.length()) + ")) of table " + t.dbName,
                           ErrorKind::Other);
    Stamp stamp{newOffsets[i], std::vector<std::uint8_t>(static_cast<std::size_t>(f.length()), 0)};
    encodeAlpha(f, bytes, stamp.bytes.data());
    if (i >= old.fields.size())  // a new field: its text is part of the blank record
      std::memcpy(blank.data() + stamp.at, stamp.bytes.data(), stamp.bytes.size());
    else
      stamps.push_back(std::move(stamp));
  }
  // The parts of a new record that no old field fills: the blank record's
  // bytes there (the runs rise through the new record, as the fields keep
  // their order).
  struct Gap {
    std::size_t at, length;
  };
  std::vector<Gap> gaps;
  std::size_t filled = 0;
  for (const Run& r : runs) {
    if (r.to > filled) gaps.push_back({filled, r.to - filled});
    filled = std::max(filled, r.to + r.length);
  }
  if (filled < layout.recordSize) gaps.push_back({filled, layout.recordSize - filled});
  // The records keep their key and order; an index on fields that keep
  // their width and their values keeps its order too.
  auto secondaries =
      listSecondaryIndexes(fs, t, familyFiles(fs, t.dir, t.base), static_cast<int>(old.keyFields));
  for (auto& s : secondaries) {
    s.keepsOrder = true;
    auto changes = [&](const std::string& field) {
      const auto i = static_cast<std::size_t>(old.fieldIndex(field));
      return i < old.keyFields || std::find(s.def.fieldNumbers.begin(), s.def.fieldNumbers.end(),
                                            static_cast<int>(i) + 1) != s.def.fieldNumbers.end();
    };
    for (const auto& w : change.widen)
      if (changes(w.field)) s.keepsOrder = false;
    for (const auto& v : change.set)
      if (old.fieldIndex(v.field) >= 0 && changes(v.field)) s.keepsOrder = false;
  }
  auto files =
      writeTable(fs, t, layout,
                 convertedRecords(reader, layout.recordSize,
                                  [&](const std::uint8_t* a, std::uint8_t* b) {
                                    for (const Gap& g : gaps)
                                      std::memcpy(b + g.at, blank.data() + g.at, g.length);
                                    for (const Run& r : runs)
                                      std::memcpy(b + r.to, a + r.from, r.length);
                                    for (const Stamp& st : stamps)
                                      std::memcpy(b + st.at, st.bytes.data(), st.bytes.size());
                                  }),
                 old.numRecords, secondaries, progress, sort);
  files->useContentsRead(t.dbName, std::move(dbRead));
  return std::make_unique<PreparedRewrite>(std::move(lock), std::move(files));
}

void changeLayout(FileSystem& fs, const TableLocation& t, const LayoutChange& change,
                  const ProgressFn& progress, const SortOptions& sort) {
  prepareLayoutChange(fs, t, change, progress, sort)->commit();
}

void addFields(FileSystem& fs, const TableLocation& t, const std::vector<FieldDesc>& fields,
               const ProgressFn& progress, const SortOptions& sort) {
  changeLayout(fs, t, {{}, fields, {}}, progress, sort);
}

void widenAlphaField(FileSystem& fs, const TableLocation& t, std::string_view field, int newSize,
                     const ProgressFn& progress, const SortOptions& sort) {
  changeLayout(fs, t, {{{std::string(field), newSize}}, {}, {}}, progress, sort);
}

}  // namespace paradox
