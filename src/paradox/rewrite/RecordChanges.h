// Tables made and records changed: a new table, records appended, a field
// set in every record. Each change of an existing table is a rewrite of it
// (RewritePipeline.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/format/LanguageDriver.h"
#include "paradox/index/SortOptions.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"

namespace paradox {

class FileSystem;

// A new empty table `name`.DB (format 7) with its .PX when keyed. Fails when
// a table of that name exists in any letter case.
void createTable(FileSystem& fs, const std::string& dir, const std::string& name,
                 std::vector<FieldDesc> fields, std::uint16_t keyFields,
                 const TableSettings& settings);

// A new table filled from `next`, which writes one record (zeroed before)
// and returns false when there are no more. The records must come in key
// order for a keyed table (checked). Streams: one block in memory at a time.
// `expectedRecords`, when known, lets a table too large for the default
// block size get larger blocks.
void createTableWithRecords(FileSystem& fs, const std::string& dir, const std::string& name,
                            std::vector<FieldDesc> fields, std::uint16_t keyFields,
                            const TableSettings& settings,
                            const std::function<bool(std::uint8_t* record)>& next,
                            std::uint64_t expectedRecords = 0);

// A value for one field of a record, already checked against the field.
using RecordFiller = std::function<void(const TableHeader& h, std::uint8_t* record)>;

// Appends records (each built by its filler on a zeroed record).
void insertRecords(FileSystem& fs, const TableLocation& table,
                   const std::vector<RecordFiller>& records, const ProgressFn& progress = {},
                   const SortOptions& sort = {});

// Calls `change` on every record (in place); then stores the table again.
void updateAllRecords(FileSystem& fs, const TableLocation& table, const RecordFiller& change,
                      const ProgressFn& progress = {}, const SortOptions& sort = {});

}  // namespace paradox
