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
class SortOrder;

// The sort key of a record's primary key: byte comparison of two keys
// orders the records as the table's sort order does.
std::string primaryKeyOf(const TableHeader& h, const std::uint8_t* record);

// Throws EDBEngineError naming the table and its sort order when the order
// is one this engine has no tables for: its indexes cannot be rebuilt, so
// nothing of them may be taken away first.
void requireKnownSortOrder(FileSystem& fs, const TableLocation& table);
// The same for a header already read.
void requireKnownSortOrder(const TableHeader& header, const TableLocation& table);

// How a record's key stands to the key of the record before it.
enum class KeyStep { Rising, Repeated, Falling };

// Follows a keyed table's records in the order they are stored (or written)
// and tells, for each, whether its key rises above the one before: the
// check that the records are in key order and that no key repeats. The
// first record always rises. `header` must outlive the walk.
//
// The keys are compared field by field, as their sort keys would order them
// (each field's sort key is prefix-free, so the first field that differs
// decides): a field whose stored bytes are those of the record before
// weighs the same, and a text field's sort keys are made only when its
// bytes differ.
class KeyOrderWalk {
 public:
  explicit KeyOrderWalk(const TableHeader& header);
  KeyStep next(const std::uint8_t* record);

 private:
  const TableHeader& header_;
  const SortOrder* order_ = nullptr;  // when a key field holds text
  std::size_t keyLength_ = 0;
  std::string previous_;  // the record before's key fields, as stored
  std::string keyA_, keyB_;
  bool started_ = false;
};

}  // namespace paradox
