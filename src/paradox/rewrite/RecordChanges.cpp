// New tables, appended records and records changed in place, as rewrites
// (see RecordChanges.h).
#include "paradox/rewrite/RecordChanges.h"

#include <algorithm>
#include <cstring>

#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/TableSortOrder.h"

namespace paradox {

using namespace rewriting;

namespace {

// The table's secondary indexes, under the header its rewrite has read.
std::vector<SecondaryIndexFiles> indexesOf(FileSystem& fs, const TableLocation& t,
                                           const TableHeader& h) {
  return listSecondaryIndexes(fs, t, familyFiles(fs, t.dir, t.base), h.keyFields);
}

}  // namespace

// The supplied callback reports no more records on its first call, so the loop in
// createTableWithRecords() ends before anything is appended and the shared path writes a table of
// zero records.
void createTable(FileSystem& fs, const std::string& dir, const std::string& name,
                 std::vector<FieldDesc> fields, std::uint16_t keyFields,
                 const TableSettings& settings) {
  createTableWithRecords(fs, dir, name, std::move(fields), keyFields, settings,
                         [](std::uint8_t*) { return false; });
}

void createTableWithRecords(FileSystem& fs, const std::string& dir, const std::string& name,
                            std::vector<FieldDesc> fields, std::uint16_t keyFields,
                            const TableSettings& settings,
                            const std::function<bool(std::uint8_t* record)>& next,
                            std::uint64_t expectedRecords) {
  if (locateTable(fs, dir, name))
    throw EDBEngineError("Table " + name + ".DB already exists in " + dir, ErrorKind::Other);
  TableHeader h = newTableHeader(name + ".DB", std::move(fields), keyFields, settings.codePage,
                                 settings.sortOrder, settings.sortOrderName);
  h.path = dir + "/" + name + ".DB";
  // The block size is settled before the writer is made from this header and before the first
  // record goes out.
  fitBlockSize(h, expectedRecords, name + ".DB");
  TableLocation t{dir, name, name + ".DB"};
  // Each throw below leaves before commit() is reached, so a record out of order or a name taken
  // meanwhile never puts the new files in place.
  FileReplacement rep(fs, t.dir, t.base);
  auto db = rep.create(t.dbName);
  TableWriter writer(*db, h);
  std::vector<std::uint8_t> record(h.recordSize);
  // Meets the records in the order they are appended. Anything but a rising key is refused,
  // duplicates included: keys 1, 2, 2 stop at the third record. Without key fields it is never
  // consulted.
  KeyOrderWalk order(h);
  while (true) {
    // One buffer serves all records; without this, a field that `next` leaves untouched would
    // carry the previous record's value.
    std::fill(record.begin(), record.end(), 0);
    if (!next(record.data())) break;
    if (keyFields > 0 && order.next(record.data()) != KeyStep::Rising)
      throw EDBEngineError("Records for table " + t.dbName + " are not in key order at (" +
                               keyText(h, record.data()) + ")",
                           ErrorKind::Other);
    writer.append(record.data());
  }
  // The index is built from the header finish() returns and the writer's list of blocks, so this
  // must follow the last append.
  h = writer.finish();
  if (keyFields > 0) writePrimaryIndexFor(rep, h, writer.blocks(), t.base + ".PX");
  // Another program may have created the table meanwhile: it is not replaced.
  if (locateTable(fs, dir, name))
    throw EDBEngineError("Table " + name + ".DB already exists in " + dir, ErrorKind::Other);
  rep.commit();
}

void insertRecords(FileSystem& fs, const TableLocation& t, const std::vector<RecordFiller>& fill,
                   const ProgressFn& progress, const SortOptions& sort) {
  // Taken before the header is read and held until the function returns, so the count and layout
  // used below stay true through the rewrite.
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  // The old records go to the sink first, then one per filler; 10 stored records and 3 fillers
  // make the 13 announced to storeTable(). It captures locals by reference, so it must not outlive
  // this call.
  const RecordSource source = [&](const RecordSink& sink) {
    sameRecords(reader)(sink);
    std::vector<std::uint8_t> record(h.recordSize);
    for (const auto& f : fill) {
      std::fill(record.begin(), record.end(), 0);
      f(h, record.data());
      sink(record.data());
    }
  };
  storeTable(fs, t, h, source, std::uint64_t{h.numRecords} + fill.size(), indexesOf(fs, t, h),
             progress, sort);
}

void updateAllRecords(FileSystem& fs, const TableLocation& t, const RecordFiller& change,
                      const ProgressFn& progress, const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  storeTable(fs, t, h,
             convertedRecords(reader, h.recordSize,
                              [&](const std::uint8_t* a, std::uint8_t* b) {
                                // The whole old record is copied first, so fields that `change`
                                // does not touch keep their values. Old and new records share one
                                // layout, hence the same size and count.
                                std::memcpy(b, a, h.recordSize);
                                change(h, b);
                              }),
             h.numRecords, indexesOf(fs, t, h), progress, sort);
}

}  // namespace paradox
