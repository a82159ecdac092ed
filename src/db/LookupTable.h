// A lookup table held against its fixed rows: a number that is its key and
// a name, as a CREATE TABLE (INT, CHAR(n), the number the primary key) and
// the INSERT statements of its rows make it. For telling a table that holds
// only fixed rows from one worked on since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/Database.h"

namespace kalvon::db {

// The layout a lookup table is made in.
struct LookupLayout {
  std::string numberField;  // INT, the primary key
  std::string nameField;    // CHAR(nameSize)
  int nameSize = 0;
};

// One fixed row; the name in UTF-8.
struct LookupRecord {
  std::int64_t number = 0;
  std::string name;
};

// How many of `rows` the table `table` of the open folder holds, when it
// holds a leading part of them and nothing else: laid out as `layout` (its
// two fields with those names in any letter case, those types and size, the
// number its only key field), no file but its .DB and .PX, and its records,
// in the order stored, the first of `rows` (no field blank, the name's bytes
// those of the row's name in the table's code page). std::nullopt when it
// holds anything else. Reads the records only when the header allows
// that. Throws EDBEngineError when the table is not there or cannot be
// read, or the names cannot be written in its code page.
std::optional<std::size_t> LeadingLookupRows(Database& db, const std::string& table,
                                             const LookupLayout& layout,
                                             const std::vector<LookupRecord>& rows);

}  // namespace kalvon::db
