// How a table's records are ordered by the sort order its header names: the
// sort key of a record's primary key, and which of a table's indexes cannot
// be ordered because their Alpha values would need an order this engine has
// no tables for.
//
// Guarantee: byte comparison of two sort keys orders the records as the
// table's language driver does; an index over Alpha values is never built
// under an order the engine does not know (whyIndexCannotBeOrdered() says
// which, and the order itself throws when asked to weigh such a value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/format/Header.h"

namespace paradox {

class SortOrder;

// The sort key of a record's primary key: byte comparison of two keys
// orders the records as the table's sort order does.
std::string primaryKeyOf(const TableHeader& h, const std::uint8_t* record);

// The fields (0-based) whose values order an index of the table: the
// primary index's are the key fields; a secondary index's are its indexed
// fields (1-based `fieldNumbers`, as its definition lists them), then, in a
// keyed table, the key fields that order its records with equal values.
std::vector<std::size_t> primaryIndexOrder(const TableHeader& header);
std::vector<std::size_t> secondaryIndexOrder(const TableHeader& header,
                                             const std::vector<int>& fieldNumbers);

// Why an index ordered by the table's fields `fields` (0-based) cannot be
// built or its order checked: it orders by Alpha values, and the table's
// sort order is one this engine has no tables for, or its text is in a code
// page it can read but not sort. The Alpha fields are named. Empty when the
// index can be built: every index whose fields are not Alpha can, whatever
// the sort order.
std::string whyIndexCannotBeOrdered(const TableHeader& header,
                                    const std::vector<std::size_t>& fields);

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
  bool bytesOnly_ = true;  // no key field holds text
  std::string previous_;   // the record before's key fields, as stored
  std::string keyA_, keyB_;
  bool started_ = false;
};

}  // namespace paradox
