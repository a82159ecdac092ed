// The collation of Alpha keys: the order in which a table's primary index and
// its secondary indexes keep their Alpha values, chosen by the sort order (the
// language driver) the table's header names.
//
// Values are compared as stored (code-page bytes). A stored value ends at its
// first NUL byte, so the NUL padding of a fixed-width field never matters.
// Orders:
//   - the language drivers of Collation.h ("anhundc", "ANSIINTL",
//     "ANSII850", "intl", "cyrr", ...): their own published sort tables,
//     weights, double letters and expansions included;
//   - "ascii" and "DBWINUS0" (the 'ascii' ANSI driver): byte order; their
//     upper case changes a..z only;
//   - anything else: known() is false. Such a table can still be read, but
//     nothing can be ordered by its Alpha values: sortKey() and compare()
//     throw EDBEngineError naming the order, so that an index over them is
//     never built in an order its engine would not search by.
// A case-insensitive index keeps its Alpha values upper-cased by the order's
// own upper-case map and ordered as such (the original engine stores them so
// in its .X files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace paradox {

namespace detail {
struct CollationTable;
class CollationKeyMaker;
}  // namespace detail

class SortOrder {
 public:
  // The order a table's header names: its sort-order byte (offset 0x29), the
  // sort order name stored at the end of the header (may be empty in old
  // files) and the table's code page. The name decides when there is one;
  // the byte only when there is none. Never throws; the reference stays
  // valid for the whole run.
  static const SortOrder& lookup(std::uint8_t id, std::string_view name, std::uint16_t codePage);
  // The order of the tables this engine creates: id 0xE1, "anhundc", 1250.
  static const SortOrder& hungarian();
  // Byte order, id 0 and "ascii".
  static const SortOrder& ascii();

  std::uint8_t id() const { return id_; }
  std::string_view name() const { return name_; }
  // False when the header named an order this engine has no tables for.
  bool known() const { return kind_ != Kind::Unknown; }
  // The code page whose bytes this order weighs.
  std::uint16_t codePage() const { return codePage_; }
  // The driver's tables; nullptr for the byte orders and unknown ones.
  const detail::CollationTable* collation() const { return table_; }

  // <0, 0, >0. Case-sensitive.
  int compare(std::string_view a, std::string_view b) const;
  // The comparison of the upper-cased values (case-insensitive indexes).
  int compareCaseInsensitive(std::string_view a, std::string_view b) const;
  // Upper-cases stored bytes in place with the order's upper-case map, as
  // a case-insensitive index stores its values. Works for unknown orders
  // too (a..z only), since it orders nothing.
  void upperCase(std::string& bytes) const { upperCase(bytes.data(), bytes.size()); }
  void upperCase(char* bytes, std::size_t n) const;
  // Whether upper-casing maps NUL to NUL and no other byte to NUL: a value
  // then ends where it ended before, and NUL padding stays NUL.
  bool upperCaseKeepsLength() const { return upperKeepsLength_; }
  // Upper-cases the n bytes of a value from `from` into `to` (apart), as
  // upperCase() would in place.
  void upperCaseCopy(const char* from, char* to, std::size_t n) const;

  // Appends to `out` a sort key of `in` (upper-cased first when
  // `caseInsensitive`): memcmp of two keys (as unsigned bytes, shorter first
  // on a common prefix) has the sign of compare(). Keys are prefix-free, so
  // the keys of the fields of a composite index can be concatenated.
  void sortKey(std::string_view in, bool caseInsensitive, std::string& out) const;
  // sortKey(value, false, out) of a value already cut at its first NUL
  // (holding none), as the caller found it.
  void sortKeyOfValue(std::string_view value, std::string& out) const;

  // Throws EDBEngineError when the order is not known().
  void requireKnown() const;

  SortOrder(const SortOrder&) = delete;
  SortOrder& operator=(const SortOrder&) = delete;
  ~SortOrder();

  enum class Kind { Bytes, Collated, Unknown };
  // Built only by lookup(); public for the registry's container.
  SortOrder(std::uint8_t id, std::string name, Kind kind, std::uint16_t codePage,
            const detail::CollationTable* table);

 private:
  std::uint8_t id_;
  std::string name_;
  Kind kind_;
  std::uint16_t codePage_;
  const detail::CollationTable* table_;
  bool upperKeepsLength_ = true;
  std::unique_ptr<detail::CollationKeyMaker> keys_;
};

}  // namespace paradox
