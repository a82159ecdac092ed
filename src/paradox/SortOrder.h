// The collation of Alpha keys: the order in which a table's primary index and
// its secondary indexes keep their Alpha values, chosen by the sort order the
// table's header names.
//
// Values are compared as stored (code-page bytes). A stored value ends at its
// first NUL byte, so the NUL padding of a fixed-width field never matters.
// Orders:
//   - "ascii": byte order;
//   - the international order ("intl", "intl850", the ANSI international
//     drivers such as "DBWINUS0" and "ANSII850"): letters with accents next
//     to their base letter, lower case right before upper case;
//   - the Hungarian order "anhundc" over code page 1250 (and "hun852dc" over
//     852): the Hungarian alphabet, see SortOrder.cpp for the exact rules;
//   - anything else: byte order, with known() false, so that such tables can
//     still be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "paradox/CodePage.h"

namespace paradox {

class SortOrder {
 public:
  // The order a table's header names: its sort-order byte (offset 0x29), the
  // sort order name stored at the end of the header (may be empty in old
  // files) and the table's code page. The name wins over the byte when both
  // are known. Never throws; the reference stays valid for the whole run.
  static const SortOrder& lookup(std::uint8_t id, std::string_view name, std::uint16_t codePage);
  // The order of the tables this engine creates: id 0xE1, "anhundc", 1250.
  static const SortOrder& hungarian();
  // Byte order, id 0 and "ascii".
  static const SortOrder& ascii();

  std::uint8_t id() const { return id_; }
  std::string_view name() const { return name_; }
  // False when the header named an order this engine does not know; such an
  // order compares bytes.
  bool known() const { return known_; }
  // The code page whose bytes this order weighs.
  std::uint16_t codePage() const { return codePage_; }

  // <0, 0, >0. Case-sensitive: 0 only for identical values (primary keys).
  int compare(std::string_view a, std::string_view b) const;
  // Letter case ignored, accents not (ixCaseInsensitive secondary indexes).
  int compareCaseInsensitive(std::string_view a, std::string_view b) const;

  // Appends to `out` a sort key of `in`: memcmp of two keys (as unsigned
  // bytes, shorter first on a common prefix) has the sign of compare() (or of
  // compareCaseInsensitive() when `caseInsensitive`). Keys are prefix-free,
  // so the keys of the fields of a composite index can be concatenated.
  void sortKey(std::string_view in, bool caseInsensitive, std::string& out) const;

  SortOrder(const SortOrder&) = delete;
  SortOrder& operator=(const SortOrder&) = delete;

  // Built only by lookup(); public for the registry's container.
  SortOrder(std::uint8_t id, std::string name, bool known, std::uint16_t codePage,
            const detail::CollationWeights* weights, const std::uint8_t* upper);

 private:
  std::uint8_t id_;
  std::string name_;
  bool known_;
  std::uint16_t codePage_;
  const detail::CollationWeights* weights_;  // nullptr: byte order
  const std::uint8_t* upper_;                // byte order's case folding; may be nullptr
};

}  // namespace paradox
