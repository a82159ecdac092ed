// The streaming write of a table's new files, the sort it falls back on, and
// their commit (see RewritePipeline.h).
#include "paradox/rewrite/RewritePipeline.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "paradox/format/CodePage.h"
#include "paradox/format/SortOrder.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/ExternalSort.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/index/SecondaryIndexScheduler.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/table/TableSortOrder.h"
#include "paradox/table/Value.h"

namespace paradox {

namespace rewriting {

namespace {

// Streams a table's records once through a key-order check, the .DB writer and the secondary
// indexes, all into one FileReplacement that stays uncommitted until the end. Indexes that cannot
// be ordered and block counts that do not fit are refused before any new file is made.
// writeTable() tries the plain stream first and turns to an external sort when a key falls, so its
// source must be able to run more than once. rewriteTableWith() runs its feed a single time and
// has no such fallback. The index files come after the .DB is finished, because they are built
// over its list of written blocks.
std::vector<IndexField> indexFields(const TableHeader& h, std::size_t count) {
  std::vector<IndexField> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({h.fields[i].type, h.fields[i].descSize});
  return out;
}

// Writes the new files of the table from `each` (records in the order they
// are to be stored) into `rep`: the .DB, the .PX when keyed, and every
// secondary index. With `checkOrder`, a record out of key order throws
// NotInKeyOrder; a repeated key always throws a key violation. Returns the
// .DB's header as written.
TableHeader writeTableFiles(FileSystem& fs, const TableLocation& t, FileReplacement& rep,
                            TableHeader layout, const RecordSource& each, std::uint64_t total,
                            const std::vector<SecondaryIndexFiles>& secondaries, bool checkOrder,
                            const ProgressFn& progress, const SortOptions& sort) {
  // Taken from the layout after fitBlockSize() has settled the block size. The block numbers
  // computed below rest on it, so it must agree with how TableWriter fills its blocks.
  const std::size_t perBlock = layout.recordsPerBlock();
  // Records checked for order are streaming, not sorted: no sort of theirs
  // holds memory meanwhile.
  SecondaryIndexScheduler indexes(fs, t, layout, secondaries, indexSortBudget(sort, !checkOrder));
  auto db = rep.create(t.dbName);
  TableWriter writer(*db, layout);
  const bool keyed = layout.keyFields > 0;
  KeyOrderWalk order(layout);
  std::uint64_t done = 0;
  each([&](const std::uint8_t* record) {
    if (keyed) {
      // The walk remembers the record before, so each record is compared with its neighbour only.
      // That is enough to find a repeated key in sorted input too, where equal keys stand side by
      // side.
      const KeyStep step = order.next(record);
      if (step == KeyStep::Repeated) throwRepeatedKey(t, layout, record);
      if (step == KeyStep::Falling && checkOrder) throw NotInKeyOrder{};
    }
    // Blocks are numbered from 1: with 10 records a block, records 0 to 9 give block 1 and record
    // 10 gives block 2. The cast to 16 bits loses nothing as long as the source feeds no more than
    // the `total` that fitBlockSize() was given.
    const auto block = static_cast<std::uint16_t>(done / perBlock + 1);
    writer.append(record);
    indexes.add(layout, record, block);
    ++done;
    // Told every 65536 records and at the last one. An empty table reports nothing, since the sink
    // is never called.
    if (progress && (done % 65536 == 0 || done == total)) progress(done, total);
  });
  // From here `layout` is the header as written, which both the .PX and the secondary indexes are
  // given.
  layout = writer.finish();
  // The writer was built on this file, so after this it may be asked only for its block list, not
  // to write.
  db.reset();
  if (keyed) {
    writePrimaryIndexFor(rep, layout, writer.blocks(), storedFileName(fs, t, "PX"));
  } else if (auto pxName = findFile(fs, t.dir, t.base + ".PX")) {
    rep.removeOnCommit(*pxName);
  }
  indexes.writeInto(rep, layout, writer.blocks());
  return layout;
}

// The indexes, each to be sorted afresh.
std::vector<SecondaryIndexFiles> allSorted(std::vector<SecondaryIndexFiles> indexes) {
  // The list is taken by value: the caller's own flags stay as they were.
  for (auto& s : indexes) s.keepsOrder = false;
  return indexes;
}

}  // namespace

std::string keyText(const TableHeader& h, const std::uint8_t* record) {
  const auto offsets = h.fieldOffsets();
  std::string out;
  // The key is the first `keyFields` fields of the record, joined by commas: values 12 and 7 give
  // "12, 7".
  for (std::size_t i = 0; i < h.keyFields; ++i) {
    if (i) out += ", ";
    out += formatField(h.fields[i], record + offsets[i], h.codePage, nullptr);
  }
  return out;
}

void missingField(const std::string& field, const TableLocation& t) {
  throw EDBEngineError("Field " + field + " does not exist in table " + t.dbName,
                       ErrorKind::Missing);
}

void throwRepeatedKey(const TableLocation& t, const TableHeader& h, const std::uint8_t* record) {
  throw EDBEngineError("Key violation in table " + t.dbName + ": the key (" + keyText(h, record) +
                           ") occurs more than once",
                       ErrorKind::Other);
}

void requireOrderableIndexes(const TableHeader& h,
                             const std::vector<SecondaryIndexFiles>& secondaries,
                             const TableLocation& t) {
  std::string why = h.isKeyed() ? whyIndexCannotBeOrdered(h, primaryIndexOrder(h)) : "";
  std::string index = t.base + ".PX";
  // An empty `why` means the index can be ordered. The loop stops at the first reason found, so
  // `index` still names the index that reason belongs to.
  for (std::size_t i = 0; why.empty() && i < secondaries.size(); ++i) {
    why = whyIndexCannotBeOrdered(h, secondaryIndexOrder(h, secondaries[i].def.fieldNumbers));
    const SecondaryIndexFiles& s = secondaries[i];
    index =
        s.xName.empty() ? t.base + "." + secondaryIndexExtension(s.def, s.slot, false) : s.xName;
    if (!s.def.name.empty()) index += " (index " + s.def.name + ")";
  }
  if (!why.empty())
    throw EDBEngineError("Table " + t.dbName + ": the index " + index + " cannot be built: " + why,
                         ErrorKind::Unsupported);
}

void writePrimaryIndexFor(FileReplacement& rep, const TableHeader& h,
                          const std::vector<WrittenBlock>& blocks, const std::string& pxName) {
  std::vector<IndexBlockEntry> entries;
  entries.reserve(blocks.size());
  // One entry a block, not a record: the .PX leads to a block by its first key.
  for (const auto& b : blocks) entries.push_back({b.firstKey, b.number, b.count});
  IndexTreeLayout px;
  px.keyFields = indexFields(h, h.keyFields);
  px.versionId = h.versionId;
  px.sortOrder = h.sortOrder;
  px.tableName = pxName;
  if (!h.raw.empty()) {  // a header read from disk
    // The cast lets the count wrap: after 65535 comes 0.
    px.sequence = static_cast<std::uint16_t>(h.sequence() + 1);
    px.tableChangeCount = h.changeCount1();
  }
  auto out = rep.create(pxName);
  writeIndexTree(*out, px, entries);
}

std::size_t recordSortBudget(const SortOptions& sort) {
  return sort.budget() / 2;
}
std::size_t indexSortBudget(const SortOptions& sort, bool recordsSorted) {
  // In the sorted pass the record sorter is still alive while it feeds the indexes, so both halves
  // are in use at once: of 64 MiB, 32 go to each. When streaming, the indexes get all 64.
  return recordsSorted ? sort.budget() / 2 : sort.budget();
}

std::size_t blocksFor(std::uint64_t records, std::size_t recordSize, std::size_t kib) {
  const std::size_t perBlock = recordsPerBlock(kib * 1024, recordSize);
  // SIZE_MAX is above the 65535 limit, so fitBlockSize() treats a record too long for the block
  // like a table with too many blocks and tries a larger size.
  if (perBlock == 0) return SIZE_MAX;
  // Rounds up: 101 records at 10 a block take 11 blocks, and no records take none.
  return static_cast<std::size_t>((records + perBlock - 1) / perBlock);
}

void fitBlockSize(TableHeader& layout, std::uint64_t records, const std::string& tableName) {
  if (blocksFor(records, layout.recordSize, layout.maxTableSize) <= 0xFFFF) return;
  const int largest = layout.versionId >= kVersionFormat7 ? 32 : 4;
  // Sizes are tried in rising order and the first that fits wins. With 1,000,000 records, 10 to a
  // 4 KiB block would need 100,000 blocks; 40 to a 16 KiB block need 25,000, so 16 is chosen. The
  // size is never lowered.
  for (int kib : {4, 16, 32}) {
    if (kib <= layout.maxTableSize || kib > largest) continue;
    if (blocksFor(records, layout.recordSize, static_cast<std::size_t>(kib)) <= 0xFFFF) {
      layout.maxTableSize = static_cast<std::uint8_t>(kib);
      return;
    }
  }
  throw EDBEngineError("Table " + tableName + " would need more than 65535 blocks for its " +
                           std::to_string(records) + " records, even with the largest block size " +
                           "its format allows",
                       ErrorKind::Other);
}

SortScratch scratchBeside(FileSystem& fs, const TableLocation& t, std::size_t budget) {
  return SortScratch(fs, t.dir, t.base, budget);
}

std::unique_ptr<FileReplacement> writeTable(FileSystem& fs, const TableLocation& t,
                                            TableHeader layout, const RecordSource& source,
                                            std::uint64_t total,
                                            const std::vector<SecondaryIndexFiles>& secondaries,
                                            const ProgressFn& progress, const SortOptions& sort,
                                            bool outOfKeyOrder) {
  // Callers may change only `keyFields` in the layout; the file type is made to follow it here.
  layout.fileType = layout.keyFields > 0 ? FileType::IndexedDB : FileType::NonIndexedDB;
  requireOrderableIndexes(layout, secondaries, t);
  fitBlockSize(layout, total, t.dbName);
  if (!outOfKeyOrder) {
    try {
      // Made inside the try block, so that unwinding destroys this replacement before the second
      // attempt creates its own.
      auto rep = std::make_unique<FileReplacement>(fs, t.dir, t.base);
      writeTableFiles(fs, t, *rep, layout, source, total, secondaries, true, progress, sort);
      rep->flush();
      return rep;
    } catch (const NotInKeyOrder&) {
      // The temporary files are gone with `rep`; sort, then write again.
    } catch (const IndexOrderMismatch&) {
      // An index whose .X file was out of step with the table: all again,
      // every index sorted afresh.
      return writeTable(fs, t, layout, source, total, allSorted(secondaries), progress, sort);
    }
  }
  // Sorting is the slow way anyway: the indexes are sorted too.
  const std::vector<SecondaryIndexFiles> sorted = allSorted(secondaries);
  ExternalSorter sorter(fs, t.dir, t.base, recordSortBudget(sort));
  // A second run of the source from its start: what the broken-off stream had consumed is fed
  // again.
  source([&](const std::uint8_t* record) {
    sorter.add(primaryKeyOf(layout, record),
               std::string_view(reinterpret_cast<const char*>(record), layout.recordSize));
  });
  auto rep = std::make_unique<FileReplacement>(fs, t.dir, t.base);
  // Order is not checked this time, but a repeated key still throws. The total is the number of
  // records the sorter really received.
  writeTableFiles(
      fs, t, *rep, layout,
      [&](const RecordSink& sink) {
        sorter.forEachSorted([&](std::string_view, std::string_view record) {
          sink(reinterpret_cast<const std::uint8_t*>(record.data()));
        });
      },
      sorter.size(), sorted, false, progress, sort);
  rep->flush();
  return rep;
}

void storeTable(FileSystem& fs, const TableLocation& t, TableHeader layout,
                const RecordSource& source, std::uint64_t total,
                const std::vector<SecondaryIndexFiles>& secondaries, const ProgressFn& progress,
                const SortOptions& sort, bool outOfKeyOrder) {
  // The replacement is a temporary: if the commit throws, it is destroyed on the way out. The
  // table's lock is the caller's to hold.
  writeTable(fs, t, std::move(layout), source, total, secondaries, progress, sort, outOfKeyOrder)
      ->commit();
}

RecordSource convertedRecords(const TableReader& reader, std::size_t newSize,
                              std::function<void(const std::uint8_t*, std::uint8_t*)> convert) {
  // The reader is held by reference and must outlive the returned source. Each run has its own
  // buffer, reused for every record, so a sink must be done with the bytes, or have copied them,
  // before it returns.
  return [&reader, newSize, convert = std::move(convert)](const RecordSink& sink) {
    std::vector<std::uint8_t> out(newSize);
    reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
      convert(rec, out.data());
      sink(out.data());
    });
  };
}

RecordSource sameRecords(const TableReader& reader) {
  return [&reader](const RecordSink& sink) {
    // The reader's block number is dropped: the records are placed in new blocks, counted afresh
    // as they are written.
    reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) { sink(rec); });
  };
}

std::unique_ptr<FileLock> lockForRewrite(FileSystem& fs, const TableLocation& t) {
  return fs.lock(t.dbPath(), LockMode::Exclusive);
}

}  // namespace rewriting

using namespace rewriting;

PreparedRewrite::PreparedRewrite(std::unique_ptr<FileLock> lock,
                                 std::unique_ptr<FileReplacement> files)
    : lock_(std::move(lock)), files_(std::move(files)) {}

// The files go before the lock: they are deleted while the table is still
// locked against another rewrite.
PreparedRewrite::~PreparedRewrite() {
  files_.reset();
}

void PreparedRewrite::commit() {
  // The lock is not released here; it lasts until this object is destroyed.
  files_->commit();
}

TableHeader rewriteTable(FileSystem& fs, const TableLocation& t, const TableHeader& layout,
                         const RecordFeed& records, std::uint64_t total, const ProgressFn& progress,
                         const SortOptions& sort) {
  return rewriteTableWith(fs, t, layout, records, total, listSecondaryIndexes(fs, t), {}, progress,
                          sort);
}

TableHeader rewriteTableWith(FileSystem& fs, const TableLocation& t, const TableHeader& layout,
                             const RecordFeed& records, std::uint64_t total,
                             std::vector<SecondaryIndexFiles> indexes,
                             const std::vector<std::string>& dropped, const ProgressFn& progress,
                             const SortOptions& sort) {
  TableHeader l = layout;
  l.fileType = l.keyFields > 0 ? FileType::IndexedDB : FileType::NonIndexedDB;
  // The feed need not give the values the old .X files were built from, so no index may copy its
  // old order.
  const std::vector<SecondaryIndexFiles> secondaries = allSorted(std::move(indexes));
  requireOrderableIndexes(l, secondaries, t);
  fitBlockSize(l, total, t.dbName);
  FileReplacement rep(fs, t.dir, t.base);
  // Only registered now: these files go at the commit, together with the swap, and stay if
  // anything below throws.
  for (const auto& name : dropped) rep.removeOnCommit(name);
  try {
    // The feed cannot be run again for a sort, so a falling key becomes an error for the caller.
    // `rep` is then destroyed without a commit.
    l = writeTableFiles(fs, t, rep, l, records, total, secondaries, true, progress, sort);
  } catch (const NotInKeyOrder&) {
    throw EDBEngineError("Records for table " + t.dbName + " do not come in key order",
                         ErrorKind::Other);
  }
  rep.commit();
  return l;
}

}  // namespace paradox
