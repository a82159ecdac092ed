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
// committed, then its failure thrown. `planned`: the caller's plan has
// checked every index's order and that the table's files may be written.
enum class InPlace {
  Built,
  OutOfKeyOrder,  // the rewrite sorts the records
  Rewrite,        // a header whose record count or file type is not the blocks'
};
InPlace indexInPlace(FileSystem& fs, const TableLocation& t, const TableReader& reader,
                     const std::vector<SecondaryIndexFiles>& secondaries,
                     const ProgressFn& progress, const SortOptions& sort, bool keepEarlier = false,
                     bool planned = false, std::shared_ptr<const ReadContents> dbRead = nullptr) {
  const TableHeader& h = reader.header();
  const bool keyed = h.keyFields > 0;
  if (keyed != (h.fileType == FileType::IndexedDB)) return InPlace::Rewrite;
  if (!planned) requireOrderableIndexes(h, secondaries, t);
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
  if (planned) rep.writabilityChecked();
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

// The definition of secondary index `index` over fields of the table of
// header `h`, refused when it names no field, a field the table lacks or
// one that cannot be indexed, or asks for what this engine does not build.
SecondaryIndexDef secondaryIndexDefOf(const TableHeader& h, const TableLocation& t,
                                      const IndexDef& index) {
  const std::string& name = index.Name;
  if (name.empty()) throw EDBEngineError("A secondary index needs a name", ErrorKind::Other);
  const std::vector<std::string> fieldNames = indexFieldNames(index.Fields);
  if (fieldNames.empty())
    throw EDBEngineError("Index " + name + " names no field", ErrorKind::Other);
  if (index.Options & (ixPrimary | ixExpression | ixNonMaintained))
    throw EDBEngineError(
        "Index " + name + ": only maintained secondary indexes over fields can be built here",
        ErrorKind::Unsupported);
  SecondaryIndexDef def;
  def.name = name;
  def.composite = true;
  def.maintained = true;
  def.caseInsensitive = (index.Options & ixCaseInsensitive) != 0;
  def.unique = (index.Options & ixUnique) != 0;
  def.descending = (index.Options & ixDescending) != 0;
  const std::vector<std::string> backwards = indexFieldNames(index.DescFields);
  for (const auto& f : fieldNames) {
    const int i = h.fieldIndex(f);
    if (i < 0) missingField(f, t);
    if (isBlob(h.fields[i].type))
      throw EDBEngineError("Field " + f + " cannot be indexed", ErrorKind::Other);
    def.fieldNumbers.push_back(i + 1);
  }
  for (const auto& f : backwards) {
    const auto at = std::find_if(fieldNames.begin(), fieldNames.end(),
                                 [&](const std::string& n) { return equalsIgnoreCase(n, f); });
    if (at == fieldNames.end())
      throw EDBEngineError(
          "Index " + name + ": descending field " + f + " is not one of its fields",
          ErrorKind::Other);
    def.descendingFields.resize(fieldNames.size(), def.descending);
    def.descendingFields[static_cast<std::size_t>(at - fieldNames.begin())] = true;
  }
  return def;
}

// Refuses index `def` of the table of header `h` when its values cannot be
// ordered here.
void requireOrderable(const TableHeader& h, const TableLocation& t, const std::string& index,
                      const std::vector<std::size_t>& order) {
  const std::string why = whyIndexCannotBeOrdered(h, order);
  if (!why.empty())
    throw EDBEngineError("Table " + t.dbName + ": the index " + index + " cannot be built: " + why,
                         ErrorKind::Unsupported);
}

// Where index `def` goes among the table's secondary indexes `existing`:
// the slot and files of the one of its name, else the next free slot.
// Refused when its values cannot be ordered here (unless `orderChecked`:
// a plan checked it) or no slot is left.
SecondaryIndexFiles placeSecondaryIndex(const TableHeader& h, const TableLocation& t,
                                        const SecondaryIndexDef& def,
                                        const std::vector<SecondaryIndexFiles>& existing,
                                        bool orderChecked = false) {
  SecondaryIndexFiles target;
  target.def = def;
  if (!orderChecked) requireOrderable(h, t, def.name, secondaryIndexOrder(h, def.fieldNumbers));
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

IndexBuildPlan planIndexBuild(FileSystem& fs, const TableLocation& t,
                              std::unique_ptr<FileLock> lock, const IndexDef& primary,
                              const std::vector<IndexDef>& secondaries) {
  IndexBuildPlan plan;
  plan.table = t;
  plan.lock = std::move(lock);
  plan.primary = primary;
  plan.secondaries = secondaries;
  refuseHeldReplacement(fs, t.dir, t.base);
  requireWritableTable(fs, t.dir, t.base);
  // Built in place, the .DB is read whole under the lock, and the commit,
  // which leaves it, takes its contents from this read.
  std::unique_ptr<ReadableFile> dbFile = fs.openRead(t.dbPath());
  plan.dbRead = std::make_shared<ReadContents>(dbFile->size());
  plan.reader = std::make_unique<TableReader>(watchReads(std::move(dbFile), plan.dbRead));
  const TableHeader& h = plan.reader->header();
  // The key's fields as far as the table has them (the one missing is
  // refused on its turn), which also order each secondary index's ties.
  std::vector<std::size_t> key;
  std::vector<std::string> keyNames;
  try {
    keyNames = indexFieldNames(primary.Fields);
  } catch (const EDatabaseError&) {
    plan.keyRefused = std::current_exception();
  }
  for (const auto& name : keyNames)
    if (const int i = h.fieldIndex(name); i >= 0) key.push_back(static_cast<std::size_t>(i));
  requireOrderable(h, t, t.base + ".PX", key);
  for (const IndexDef& index : secondaries) {
    std::vector<std::size_t> order;
    try {
      for (const auto& name : indexFieldNames(index.Fields))
        if (const int i = h.fieldIndex(name); i >= 0) order.push_back(static_cast<std::size_t>(i));
    } catch (const EDatabaseError&) {
      // Refused on its turn, below.
    }
    order.insert(order.end(), key.begin(), key.end());
    requireOrderable(h, t, index.Name, order);
  }
  if (!plan.keyRefused) {
    try {
      checkPrimaryKeyFields(h, keyNames, t);
    } catch (const EDatabaseError&) {
      plan.keyRefused = std::current_exception();
    }
  }
  for (const IndexDef& index : secondaries) {
    try {
      plan.resolved.push_back(secondaryIndexDefOf(h, t, index));
    } catch (const EDatabaseError&) {
      plan.refused = std::current_exception();
      break;
    }
  }
  return plan;
}

void buildIndexes(FileSystem& fs, IndexBuildPlan& plan, const ProgressFn& progress,
                  const SortOptions& sort) {
  const TableLocation& t = plan.table;
  const std::vector<IndexDef>& secondaries = plan.secondaries;
  {
    const TableReader& reader = *plan.reader;
    const TableHeader& old = reader.header();
    if (plan.keyRefused) std::rethrow_exception(plan.keyRefused);
    const std::size_t keyCount = indexFieldNames(plan.primary.Fields).size();
    const std::vector<SecondaryIndexFiles> existing = listSecondaryIndexes(fs, t);
    // Together when nothing but the new indexes is to be built and no name
    // repeats (one by one, a second index of a name replaces the first).
    bool together = old.keyFields == keyCount && existing.empty();
    for (std::size_t i = 0; together && i < secondaries.size(); ++i)
      for (std::size_t j = 0; together && j < i; ++j)
        together = !equalsIgnoreCase(secondaries[i].Name, secondaries[j].Name);
    std::optional<InPlace> tried;
    if (together) {
      // The indexes up to the first one refused as it would be on its turn.
      std::vector<SecondaryIndexFiles> planned;
      std::exception_ptr refused;
      for (const SecondaryIndexDef& def : plan.resolved) {
        try {
          planned.push_back(placeSecondaryIndex(old, t, def, planned, true));
        } catch (const EDatabaseError&) {
          refused = std::current_exception();
          break;
        }
      }
      if (!refused) refused = plan.refused;
      tried = indexInPlace(fs, t, reader, planned, progress, sort, true, true, plan.dbRead);
      if (tried == InPlace::Built) {
        if (refused) std::rethrow_exception(refused);
        return;
      }
      // Records out of key order: the table is rewritten first, then each
      // index is added, as one after the other goes.
    }
    keyTable(fs, t, reader, keyCount, existing, tried, progress, sort);
  }
  for (const IndexDef& index : secondaries) addSecondaryIndex(fs, t, index, sort);
}

void buildIndexes(FileSystem& fs, const TableLocation& t, const IndexDef& primary,
                  const std::vector<IndexDef>& secondaries, const ProgressFn& progress,
                  const SortOptions& sort) {
  IndexBuildPlan plan = planIndexBuild(fs, t, lockForRewrite(fs, t), primary, secondaries);
  buildIndexes(fs, plan, progress, sort);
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
      indexInPlace(fs, t, reader, secondaries, progress, sort, false, false, std::move(dbRead));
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

void addSecondaryIndex(FileSystem& fs, const TableLocation& t, const IndexDef& index,
                       const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  const SecondaryIndexDef def = secondaryIndexDefOf(h, t, index);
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

void addSecondaryIndex(FileSystem& fs, const TableLocation& t, const std::string& name,
                       const std::vector<std::string>& fieldNames, bool caseInsensitive,
                       const SortOptions& sort) {
  IndexDef index{name, "", caseInsensitive ? ixCaseInsensitive : 0u, ""};
  for (const auto& f : fieldNames) index.Fields += (index.Fields.empty() ? "" : ";") + f;
  addSecondaryIndex(fs, t, index, sort);
}

}  // namespace paradox
