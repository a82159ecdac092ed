// Sort orders of Alpha keys and the registry that maps a table header's
// sort-order byte and name to one of them. The weights themselves live in
// Collation.cpp; this file chooses the order and applies the rules that are
// not in the tables (a value ends at its first NUL; case-insensitive values
// are upper-cased first; byte orders).
//
// The registry keeps every order it hands out for the whole run, so
// references returned by lookup() never dangle.
#include "paradox/format/SortOrder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "paradox/format/Collation.h"
#include "paradox/format/Format.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"

namespace paradox {
namespace {

constexpr std::uint8_t kIdAscii = 0x00;
constexpr std::uint8_t kIdAnsiAscii = 0x4C;  // "DBWINUS0", the 'ascii' ANSI driver
constexpr std::size_t kMaxNameLength = 64;

std::string_view storedName(std::string_view name) {
  return name.substr(0, std::min({name.find('\0'), name.size(), kMaxNameLength}));
}

std::unique_ptr<SortOrder> build(std::uint8_t id, std::string_view givenName,
                                 std::uint16_t codePage) {
  const std::string_view name = storedName(givenName);
  using Kind = SortOrder::Kind;
  auto make = [&](Kind kind, std::uint16_t page, const detail::CollationTable* table,
                  std::string_view canonical) {
    // Keep the header's own spelling of the name (written back unchanged).
    return std::make_unique<SortOrder>(id, std::string(name.empty() ? canonical : name), kind, page,
                                       table);
  };
  if (!name.empty()) {
    if (equalsIgnoreCase(name, "ascii"))
      return make(Kind::Bytes, codePage ? codePage : 437, nullptr, "");
    if (equalsIgnoreCase(name, "DBWINUS0")) return make(Kind::Bytes, 1252, nullptr, "");
    if (const auto* t = detail::findCollation(name))
      return make(Kind::Collated, t->codePage, t, t->name);
    return make(Kind::Unknown, codePage, nullptr, "");
  }
  // An old header without a name: the byte tells.
  if (id == kIdAscii) return make(Kind::Bytes, codePage ? codePage : 437, nullptr, "ascii");
  if (id == kIdAnsiAscii) return make(Kind::Bytes, 1252, nullptr, "DBWINUS0");
  if (const auto* t = detail::findCollationById(id))
    return make(Kind::Collated, t->codePage, t, t->name);
  return make(Kind::Unknown, codePage, nullptr, "");
}

// A stored value ends at its first NUL.
std::string_view stored(std::string_view v) {
  const void* nul = std::memchr(v.data(), 0, v.size());
  return nul == nullptr
             ? v
             : v.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - v.data()));
}

int compareBytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

SortOrder::SortOrder(std::uint8_t id, std::string name, Kind kind, std::uint16_t codePage,
                     const detail::CollationTable* table)
    : id_(id), name_(std::move(name)), kind_(kind), codePage_(codePage), table_(table) {
  if (table_ != nullptr) {
    keys_ = std::make_unique<detail::CollationKeyMaker>(*table_);
    upperKeepsLength_ = table_->upper[0] == 0;
    for (unsigned b = 1; b < 256; ++b)
      if (table_->upper[b] == 0) upperKeepsLength_ = false;
  }
}

SortOrder::~SortOrder() = default;

const SortOrder& SortOrder::lookup(std::uint8_t id, std::string_view name, std::uint16_t codePage) {
  using Key = std::tuple<std::uint8_t, std::string, std::uint16_t>;
  static std::mutex mutex;
  static std::map<Key, std::unique_ptr<SortOrder>> orders;
  Key key{id, std::string(storedName(name)), codePage};
  std::lock_guard<std::mutex> lock(mutex);
  auto it = orders.find(key);
  if (it == orders.end()) it = orders.emplace(key, build(id, name, codePage)).first;
  return *it->second;
}

const SortOrder& SortOrder::hungarian() {
  static const SortOrder& order =
      lookup(kSortOrderHungarian, kSortOrderNameHungarian, kCodePageHungarian);
  return order;
}

const SortOrder& SortOrder::ascii() {
  static const SortOrder& order = lookup(kIdAscii, "ascii", 437);
  return order;
}

void SortOrder::requireKnown() const {
  if (kind_ == Kind::Unknown)
    throw EDBEngineError("Sort order '" + (name_.empty() ? "#" + std::to_string(id_) : name_) +
                             "' is not supported: Alpha values cannot be ordered by it, so "
                             "indexes over them are neither built nor checked",
                         ErrorKind::Unsupported);
}

void SortOrder::upperCase(char* bytes, std::size_t n) const {
  if (table_ != nullptr) {
    const std::uint8_t* upper = table_->upper;
    std::size_t i = 0;
    // The value, up to its first NUL; what follows is most often the
    // field's NUL padding, which stays as it is when the map keeps NUL.
    for (; i < n && bytes[i] != 0; ++i)
      bytes[i] = static_cast<char>(upper[static_cast<std::uint8_t>(bytes[i])]);
    if (upper[0] == 0) {
      std::uint8_t any = 0;
      for (std::size_t j = i; j < n; ++j) any |= static_cast<std::uint8_t>(bytes[j]);
      if (any == 0) return;
    }
    for (; i < n; ++i) bytes[i] = static_cast<char>(upper[static_cast<std::uint8_t>(bytes[i])]);
    return;
  }
  upperAsciiInPlace(bytes, n);
}

void SortOrder::upperCaseCopy(const char* from, char* to, std::size_t n) const {
  if (table_ != nullptr) {
    const std::uint8_t* upper = table_->upper;
    for (std::size_t i = 0; i < n; ++i)
      to[i] = static_cast<char>(upper[static_cast<std::uint8_t>(from[i])]);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) to[i] = asciiUpper(from[i]);
}

int SortOrder::compare(std::string_view a, std::string_view b) const {
  a = stored(a);
  b = stored(b);
  requireKnown();
  if (table_ == nullptr) return compareBytes(a, b);
  // Not thread_local: see the scratch of CollationKeyMaker::append().
  std::string ka, kb;
  keys_->append(a, ka);
  keys_->append(b, kb);
  return compareBytes(ka, kb);
}

int SortOrder::compareCaseInsensitive(std::string_view a, std::string_view b) const {
  std::string ua(stored(a)), ubv(stored(b));
  upperCase(ua);
  upperCase(ubv);
  return compare(ua, ubv);
}

void SortOrder::sortKey(std::string_view in, bool caseInsensitive, std::string& out) const {
  in = stored(in);
  requireKnown();
  if (caseInsensitive) {
    std::string upper(in);
    upperCase(upper);
    sortKey(upper, false, out);
    return;
  }
  sortKeyOfValue(in, out);
}

void SortOrder::sortKeyOfValue(std::string_view value, std::string& out) const {
  requireKnown();
  if (table_ == nullptr) {
    // The bytes, none of them NUL, and a NUL terminator.
    out.append(value);
    out.push_back('\0');
    return;
  }
  keys_->append(value, out);
}

}  // namespace paradox
