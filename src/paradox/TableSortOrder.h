// How a table's records are ordered by the sort order its header names: the
// sort key of a record's primary key, and the refusal of an order this
// engine has no tables for.
//
// Guarantee: byte comparison of two sort keys orders the records as the
// table's language driver does; an index is never built under an order the
// engine does not know (requireKnownSortOrder throws first).
#pragma once

#include <cstdint>
#include <string>

#include "paradox/Folder.h"
#include "paradox/Header.h"

namespace paradox {

class FileSystem;

// The sort key of a record's primary key: byte comparison of two keys
// orders the records as the table's sort order does.
std::string primaryKeyOf(const TableHeader& h, const std::uint8_t* record);

// Throws EDBEngineError naming the table and its sort order when the order
// is one this engine has no tables for: its indexes cannot be rebuilt, so
// nothing of them may be taken away first.
void requireKnownSortOrder(FileSystem& fs, const TableLocation& table);
// The same for a header already read.
void requireKnownSortOrder(const TableHeader& header, const TableLocation& table);

}  // namespace paradox
