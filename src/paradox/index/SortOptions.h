// How much memory the sorts of one table rewrite or check may take before
// they spill to scratch files beside the table (or in the scratch folder).
// Callers pass it down; nothing in the engine keeps it process-wide.
//
// Guarantee: whatever the budget, the files written are the same bytes; a
// smaller budget only makes the sorts spill sooner. Tests lower it to make
// every sort spill.
#pragma once

#include <algorithm>
#include <cstddef>

namespace paradox {

// Small on purpose: a table's sorts that share 16 MiB sort runs that stay
// in the processor's caches and reuse memory already touched, and merging
// their runs costs less than sorting a buffer eight times as large at once
// and touching fresh memory for it (a million clients' indexes: 0.2-0.3 s
// less, and 130 MiB less memory, than with 128 MiB).
inline constexpr std::size_t kDefaultSortMemoryBudget = std::size_t{16} << 20;

struct SortOptions {
  // Bytes the sorts of one rewrite (or check) share; at least 2 are used.
  std::size_t memoryBudget = kDefaultSortMemoryBudget;

  std::size_t budget() const { return std::max<std::size_t>(memoryBudget, 2); }
};

}  // namespace paradox
