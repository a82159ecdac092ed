// Building a table's indexes, in place over its blocks or by a rewrite in
// key order, and placing a secondary index among the table's (see
// IndexBuilding.h).
#include "paradox/rewrite/IndexBuilding.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>

#include "paradox/format/SortOrder.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexScheduler.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/replace/ReadContents.h"
#include "paradox/table/Table.h"
#include "paradox/table/TableSortOrder.h"
#include "paradox/table/Value.h"

namespace paradox {

using namespace rewriting;

namespace {

// Builds the .PX (a keyed table) and the secondary indexes `secondaries`
// over the table's blocks as they stand, leaving the .DB untouched, when
// they already hold the records in key order: the usual case of a table
// whose index files were deleted. Free blocks off the chain and blocks
// without records are no obstacle: the indexes name the blocks that hold
// the records, as the original's own do (Ligne_Fact.PX of the real tables
// over a data file whose block 2 is free). A .PX beside an unkeyed table is
// removed. Otherwise it writes nothing and says why the table must be
// rewritten: at the first record out of key order it stops reading, what it
// built dropped, and the rewrite goes straight to its sort. A repeated key
// throws a key violation. With `keepEarlier`, a secondary index that fails
// leaves out itself and those after it: the files of the others are
// committed, then its failure thrown.
enum class InPlace {
  Built,
  OutOfKeyOrder,  // the rewrite sorts the records
  Rewrite,        // a header whose record count or file type is not the blocks'
};
InPlace indexInPlace(FileSystem& fs, const TableLocation& t, const TableReader& reader,
                     const std::vector<SecondaryIndexFiles>& secondaries,
                     const ProgressFn& progress, const SortOptions& sort, bool keepEarlier = false,
                     std::shared_ptr<const ReadContents> dbRead = nullptr) {
  const TableHeader& h = reader.header();
  const bool keyed = h.keyFields > 0;
  if (keyed != (h.fileType == FileType::IndexedDB)) return InPlace::Rewrite;
  requireOrderableIndexes(h, secondaries, t);
  SecondaryIndexScheduler indexes(fs, t, h, secondaries, indexSortBudget(sort, false), keepEarlier);
  std::vector<WrittenBlock> blocks;
  const std::size_t keyLen = keyLength(h);
  const std::uint64_t total = h.numRecords;
  std::uint64_t done = 0;
  KeyOrderWalk order(h);
  try {
    reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t block) {
      if (blocks.empty() || blocks.back().number != block)
        blocks.push_back({block, 0, std::string(reinterpret_cast<const char*>(r), keyLen)});
      ++blocks.back().count;
      if (keyed) {
        const KeyStep step = order.next(r);
        if (step == KeyStep::Repeated) throwRepeatedKey(t, h, r);
        if (step == KeyStep::Falling) throw NotInKeyOrder{};
      }
      indexes.add(h, r, block);
      ++done;
      if (progress && (done % 65536 == 0 || done == total)) progress(done, total);
    });
  } catch (const NotInKeyOrder&) {
    return InPlace::OutOfKeyOrder;
  }
  if (done != total) return InPlace::Rewrite;
  FileReplacement rep(fs, t.dir, t.base);
  if (dbRead) rep.useContentsRead(t.dbName, std::move(dbRead));
  if (keyed) {
    writePrimaryIndexFor(rep, h, blocks, storedFileName(fs, t, "PX"));
  } else if (auto pxName = findFile(fs, t.dir, t.base + ".PX")) {
    rep.removeOnCommit(*pxName);
  }
  const std::exception_ptr failed = indexes.writeInto(rep, h, blocks);
  rep.commit();
  if (failed) std::rethrow_exception(failed);
  return InPlace::Built;
}

// Refuses `names` as the primary key of the table of header `old` unless
// they are its first fields, in order, of types a key may have.
void checkPrimaryKeyFields(const TableHeader& old, const std::vector<std::string>& names,
                           const TableLocation& t) {
  if (names.empty())
    throw EDBEngineError("A primary index needs at least one field", ErrorKind::Other);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int index = old.fieldIndex(names[i]);
    if (index < 0) missingField(names[i], t);
    if (index != static_cast<int>(i))
      throw EDBEngineError("The primary index of table " + t.dbName +
                               " must be on the first fields of the record, in order (" + names[i] +
                               " is field " + std::to_string(index + 1) + ")",
                           ErrorKind::Other);
    if (isBlob(old.fields[i].type) || old.fields[i].type == FieldType::Logical ||
        old.fields[i].type == FieldType::Bytes)
      throw EDBEngineError("Field " + names[i] + " cannot be part of a primary index",
                           ErrorKind::Other);
  }
}

// The definition of secondary index `name` over `fieldNames` of the table of
// header `h`, refused when it names no field, a field the table lacks or
// one that cannot be indexed.
SecondaryIndexDef secondaryIndexDefOf(const TableHeader& h, const TableLocation& t,
                                      const std::string& name,
                                      const std::vector<std::string>& fieldNames,
                                      bool caseInsensitive) {
  if (name.empty()) throw EDBEngineError("A secondary index needs a name", ErrorKind::Other);
  if (fieldNames.empty())
    throw EDBEngineError("Index " + name + " names no field", ErrorKind::Other);
  SecondaryIndexDef def;
  def.name = name;
  def.composite = true;
  def.maintained = true;
  def.caseInsensitive = caseInsensitive;
  for (const auto& f : fieldNames) {
    const int index = h.fieldIndex(f);
    if (index < 0) missingField(f, t);
    if (isBlob(h.fields[index].type))
      throw EDBEngineError("Field " + f + " cannot be indexed", ErrorKind::Other);
    def.fieldNumbers.push_back(index + 1);
  }
  return def;
}

// Where index `def` goes among the table's secondary indexes `existing`:
// the slot and files of the one of its name, else the next free slot.
// Refused when its values cannot be ordered here or no slot is left.
SecondaryIndexFiles placeSecondaryIndex(const TableHeader& h, const TableLocation& t,
                                        const SecondaryIndexDef& def,
                                        const std::vector<SecondaryIndexFiles>& existing) {
  SecondaryIndexFiles target;
  target.def = def;
  const std::string why = whyIndexCannotBeOrdered(h, secondaryIndexOrder(h, def.fieldNumbers));
  if (!why.empty())
    throw EDBEngineError(
        "Table " + t.dbName + ": the index " + def.name + " cannot be built: " + why,
        ErrorKind::Unsupported);
  int next = 0;
  bool replaced = false;
  for (const auto& e : existing) {
    if (e.def.composite) next = std::max(next, e.slot + 1);
    if (equalsIgnoreCase(e.def.name, def.name)) {
      target.slot = e.slot;
      target.xName = e.xName;
      target.yName = e.yName;
      replaced = true;
    }
  }
  if (!replaced) {
    if (next > 15)
      throw EDBEngineError("Table " + t.dbName + " has too many secondary indexes",
                           ErrorKind::Other);
    target.slot = next;
  }
  return target;
}

// The table of `reader` keyed on its first `keyCount` fields, `secondaries`
// built again: over the blocks as they stand when the records are in key
// order (unless `tried` says why an earlier build in place could not be),
// otherwise rewritten in key order.
void keyTable(FileSystem& fs, const TableLocation& t, const TableReader& reader,
              std::size_t keyCount, const std::vector<SecondaryIndexFiles>& secondaries,
              std::optional<InPlace> tried, const ProgressFn& progress, const SortOptions& sort) {
  const TableHeader& old = reader.header();
  InPlace inPlace = tried.value_or(InPlace::Rewrite);
  if (!tried && old.keyFields == keyCount) {
    inPlace = indexInPlace(fs, t, reader, secondaries, progress, sort);
    if (inPlace == InPlace::Built) return;
  }
  TableHeader layout = old;
  layout.keyFields = static_cast<std::uint16_t>(keyCount);
  storeTable(fs, t, layout, sameRecords(reader), old.numRecords, secondaries, progress, sort,
             inPlace == InPlace::OutOfKeyOrder);
}

}  // namespace

void setPrimaryKey(FileSystem& fs, const TableLocation& t, const std::vector<std::string>& names,
                   const ProgressFn& progress, const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  checkPrimaryKeyFields(reader.header(), names, t);
  keyTable(fs, t, reader, names.size(), listSecondaryIndexes(fs, t), std::nullopt, progress, sort);
}

void buildIndexes(FileSystem& fs, const TableLocation& t, const std::vector<std::string>& keyNames,
                  const std::vector<NewSecondaryIndex>& secondaries, const ProgressFn& progress,
                  const SortOptions& sort) {
  {
    auto lock = lockForRewrite(fs, t);
    // Built in place, the .DB is read whole under the lock, and the commit,
    // which leaves it, takes its contents from this read.
    std::unique_ptr<ReadableFile> dbFile = fs.openRead(t.dbPath());
    auto dbRead = std::make_shared<ReadContents>(dbFile->size());
    TableReader reader(watchReads(std::move(dbFile), dbRead));
    const TableHeader& old = reader.header();
    checkPrimaryKeyFields(old, keyNames, t);
    const std::vector<SecondaryIndexFiles> existing = listSecondaryIndexes(fs, t);
    // Together when nothing but the new indexes is to be built and no name
    // repeats (one by one, a second index of a name replaces the first).
    bool together = old.keyFields == keyNames.size() && existing.empty();
    for (std::size_t i = 0; together && i < secondaries.size(); ++i)
      for (std::size_t j = 0; together && j < i; ++j)
        together = !equalsIgnoreCase(secondaries[i].name, secondaries[j].name);
    std::optional<InPlace> tried;
    if (together) {
      // The indexes up to the first one refused as it would be on its turn.
      std::vector<SecondaryIndexFiles> planned;
      std::exception_ptr refused;
      for (const NewSecondaryIndex& n : secondaries) {
        try {
          planned.push_back(placeSecondaryIndex(
              old, t, secondaryIndexDefOf(old, t, n.name, n.fieldNames, n.caseInsensitive),
              planned));
        } catch (const EDatabaseError&) {
          refused = std::current_exception();
          break;
        }
      }
      tried = indexInPlace(fs, t, reader, planned, progress, sort, true, dbRead);
      if (tried == InPlace::Built) {
        if (refused) std::rethrow_exception(refused);
        return;
      }
      // Records out of key order: the table is rewritten first, then each
      // index is added, as one after the other goes.
    }
    keyTable(fs, t, reader, keyNames.size(), existing, tried, progress, sort);
  }
  for (const NewSecondaryIndex& n : secondaries)
    addSecondaryIndex(fs, t, n.name, n.fieldNames, n.caseInsensitive, sort);
}

void rebuildIndexes(FileSystem& fs, const TableLocation& t,
                    const std::vector<SecondaryIndexFiles>& secondaries, bool othersKept,
                    const ProgressFn& progress, const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  // The .DB is read whole under the lock: the commit, which leaves it,
  // takes its contents from this read.
  std::unique_ptr<ReadableFile> dbFile = fs.openRead(t.dbPath());
  auto dbRead = std::make_shared<ReadContents>(dbFile->size());
  TableReader reader(watchReads(std::move(dbFile), dbRead));
  const TableHeader& h = reader.header();
  const InPlace inPlace =
      indexInPlace(fs, t, reader, secondaries, progress, sort, false, std::move(dbRead));
  if (inPlace == InPlace::Built) return;
  if (othersKept)
    throw EDBEngineError(
        "Table " + t.dbName +
            " must be rewritten to rebuild its indexes (its records are out of key "
            "order, or its header counts another number of them), which the index "
            "files left as they are would not follow: nothing was rebuilt",
        ErrorKind::Other);
  storeTable(fs, t, h, sameRecords(reader), h.numRecords, secondaries, progress, sort,
             inPlace == InPlace::OutOfKeyOrder);
}

void addSecondaryIndex(FileSystem& fs, const TableLocation& t, const std::string& name,
                       const std::vector<std::string>& fieldNames, bool caseInsensitive,
                       const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  const SecondaryIndexDef def = secondaryIndexDefOf(h, t, name, fieldNames, caseInsensitive);
  const SecondaryIndexFiles target = placeSecondaryIndex(h, t, def, listSecondaryIndexes(fs, t));
  // The index points into the blocks as stored now.
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  SecondaryIndexBuilder builder(secondaryIndexTableOf(h, t.base), def, target.slot, so,
                                scratchBeside(fs, t, indexSortBudget(sort, false)));
  reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t block) {
    builder.add(std::string_view(reinterpret_cast<const char*>(rec), h.recordSize), block);
  });
  FileReplacement rep(fs, t.dir, t.base);
  auto x = rep.create(target.xName.empty()
                          ? storedFileName(fs, t, secondaryIndexExtension(def, target.slot, false))
                          : target.xName);
  auto y = rep.create(target.yName.empty()
                          ? storedFileName(fs, t, secondaryIndexExtension(def, target.slot, true))
                          : target.yName);
  builder.finish(*x, *y, secondaryIndexTableOf(h, t.base));
  rep.commit();
}

}  // namespace paradox
