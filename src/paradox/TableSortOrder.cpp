// The order of a table's records by its sort order (see TableSortOrder.h).
#include "paradox/TableSortOrder.h"

#include "paradox/Errors.h"
#include "paradox/SortOrder.h"
#include "paradox/Table.h"
#include "paradox/Value.h"

namespace paradox {

std::string primaryKeyOf(const TableHeader& h, const std::uint8_t* rec) {
  // Looked up only for a key with text in it: numeric keys (most tables')
  // take no lock per record.
  const SortOrder* so = nullptr;
  std::string k;
  std::size_t at = 0;
  for (std::size_t i = 0; i < h.keyFields; ++i) {
    const FieldDesc& f = h.fields[i];
    if (f.type == FieldType::Alpha) {
      if (!so) so = &SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
      so->sortKey(alphaBytes(f, rec + at), false, k);
    } else {
      k.append(reinterpret_cast<const char*>(rec + at), f.length());
    }
    at += static_cast<std::size_t>(f.length());
  }
  return k;
}

KeyStep KeyOrderWalk::next(const std::uint8_t* record) {
  key_ = primaryKeyOf(header_, record);
  KeyStep step = KeyStep::Rising;
  if (started_ && !(previous_ < key_))
    step = previous_ == key_ ? KeyStep::Repeated : KeyStep::Falling;
  started_ = true;
  previous_.swap(key_);
  return step;
}

void requireKnownSortOrder(FileSystem& fs, const TableLocation& t) {
  requireKnownSortOrder(TableReader(fs, t.dbPath()).header(), t);
}

void requireKnownSortOrder(const TableHeader& h, const TableLocation& t) {
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  try {
    so.requireKnown();
  } catch (const EDBEngineError& e) {
    throw EDBEngineError(t.dbName + ": " + e.what());
  }
}

}  // namespace paradox
