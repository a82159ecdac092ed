// Sort keys from the language drivers' tables (see Collation.h for the
// order they reproduce).
//
// Key layout, levels in the order they decide:
//   primary weights of the letters, then a 0 byte;
//   secondary weights, one per letter (reversed for a reverse driver);
//   tertiary weights, one per letter (only for drivers that have any);
//   expansion marks (only for drivers with expanding bytes): 0 when no
//     letter is the first half of an expansion, else 1 and a mark per
//     letter, 1 for the first half of an expansion, else 0;
//   special characters: 1, position (2 bytes, big-endian), weight for each,
//     then a 0 byte (only for drivers with special characters).
// Equal primary parts mean the same number of letters, so every later level
// has the same length in both keys and a byte-wise comparison of the whole
// key compares the levels one after the other, each from its first letter.
#include "paradox/format/Collation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "paradox/platform/Ascii.h"

namespace paradox::detail {
namespace {

#include "paradox/format/CollationTables.inc"

inline std::uint8_t ub(char c) {
  return static_cast<std::uint8_t>(c);
}

// Scratch bytes for one key: on the stack for any value a field holds, on
// the heap past that. Never thread_local: a thread's first use of such an
// object registers its destructor, and where memory has run out the C
// library ends the process there instead of failing the call.
class Scratch {
 public:
  explicit Scratch(std::size_t n) : heap_(n > sizeof stack_ ? n : 0) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  char* data() { return heap_.empty() ? stack_ : heap_.data(); }

 private:
  char stack_[4096];
  std::vector<char> heap_;
};

}  // namespace

std::span<const CollationTable> collationTables() {
  return kCollationTables;
}

const CollationTable* findCollation(std::string_view name) {
  for (const CollationTable& t : kCollationTables)
    if (equalsIgnoreCase(t.name, name)) return &t;
  return nullptr;
}

const CollationTable* findCollationById(std::uint8_t id) {
  for (const CollationTable& t : kCollationTables)
    if (t.sortOrderId == id) return &t;
  return nullptr;
}

CollationKeyMaker::CollationKeyMaker(const CollationTable& table)
    : table_(table), tertiary_(false), expansions_(false), specials_(false) {
  bool compresses = false;
  for (int b = 0; b < 256; ++b) {
    const CollationEntry& e = table.entries[b];
    tertiary_ |= e.tertiary != 0;
    if (e.expand && e.compress) {
      specials_ = true;
    } else if (e.expand) {
      for (std::size_t i = 0; i < table.expansionCount; ++i) {
        if (table.expansions[i].byte == b) {
          expansionSecond_[b] = &table.entries[table.expansions[i].second];
          expansions_ = true;
        }
      }
    } else if (e.compress) {
      compresses = true;
    }
  }
  for (std::size_t i = 0; i < table.pairCount; ++i) tertiary_ |= table.pairs[i].weight.tertiary;
  if (compresses && table.pairCount > 0) {
    pairIndex_.assign(65536, 0);
    // The first pair listed wins, as a search of the list would find it.
    for (std::size_t i = table.pairCount; i-- > 0;) {
      const CompressionPair& p = table.pairs[i];
      if (table.entries[p.first].compress && !table.entries[p.first].expand)
        pairIndex_[p.first * 256u + p.second] = static_cast<std::uint8_t>(i + 1);
    }
  }
  plain_ = !expansions_ && !specials_ && pairIndex_.empty();
}

// The expansion marks of a driver with expanding bytes, one per letter (1
// for the first half of an expansion): a 0 byte alone when no letter is
// one, else a 1 byte and the marks. Of two values with the same letters,
// the one without an expansion still comes first, and the marks of two with
// expansions compare as before; the key stays prefix-free.
void CollationKeyMaker::appendMarks(bool any, const char* marks, std::size_t letters,
                                    std::string& out) {
  if (!any) {
    out.push_back('\0');
    return;
  }
  out.push_back('\1');
  out.append(marks, letters);
}

void CollationKeyMaker::append(std::string_view in, std::string& out) const {
  const CollationEntry* const e = table_.entries;
  const std::size_t n = in.size();
  if (plain_) {
    out.reserve(out.size() + n * (tertiary_ ? 3 : 2) + 1);
    for (char c : in) out.push_back(static_cast<char>(e[ub(c)].primary));
    out.push_back('\0');
    if (table_.reverseSecondary) {
      for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>(e[ub(in[i])].secondary));
    } else {
      for (char c : in) out.push_back(static_cast<char>(e[ub(c)].secondary));
    }
    if (tertiary_)
      for (char c : in) out.push_back(static_cast<char>(e[ub(c)].tertiary));
    return;
  }

  if (!expansions_ && !specials_) {
    // Single letters and compressed pairs only: one pass writes the
    // primaries in place and the lower levels beside them.
    const std::size_t start = out.size();
    const std::size_t levels = tertiary_ ? 3 : 2;
    out.resize(start + n * levels + 1);
    char* const p = out.data() + start;
    char* const sec = p + n + 1;  // at most n letters, so the room suffices
    Scratch tertiaries(tertiary_ ? n : 0);
    char* const ter = tertiaries.data();
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i, ++k) {
      const std::uint8_t b = ub(in[i]);
      const CollationEntry* w = &e[b];
      if (w->compress && i + 1 < n) {
        const std::uint8_t pair = pairIndex_[b * 256u + ub(in[i + 1])];
        if (pair != 0) {
          w = &table_.pairs[pair - 1].weight;
          ++i;
        }
      }
      p[k] = static_cast<char>(w->primary);
      sec[k] = static_cast<char>(w->secondary);
      if (tertiary_) ter[k] = static_cast<char>(w->tertiary);
    }
    // Fewer letters than bytes: the lower levels move up behind the 0.
    p[k] = '\0';
    if (k < n) std::memmove(p + k + 1, sec, k);
    char* const secAt = p + k + 1;
    if (table_.reverseSecondary) std::reverse(secAt, secAt + k);
    if (tertiary_) std::memcpy(secAt + k, ter, k);
    out.resize(start + k * levels + 1);
    return;
  }

  // Letters, compressed pairs, expansions and special characters: the
  // primaries written in place, at most two letters a byte, the lower
  // levels and the marks beside them, the specials after.
  // Secondaries, tertiaries, marks: 2n each; then the specials, 4 a byte.
  Scratch lower(10 * n);
  char* const sec = lower.data();
  char* const ter = sec + 2 * n;
  char* const mark = ter + 2 * n;
  char* const specials = mark + 2 * n;
  std::size_t specialBytes = 0;
  const std::size_t start = out.size();
  out.resize(start + 2 * n + 1);
  char* const p = out.data() + start;
  std::size_t k = 0;
  bool expanded = false;
  const auto letter = [&](const CollationEntry& w, char m) {
    p[k] = static_cast<char>(w.primary);
    sec[k] = static_cast<char>(w.secondary);
    ter[k] = static_cast<char>(w.tertiary);
    mark[k] = m;
    ++k;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = ub(in[i]);
    const CollationEntry& w = e[b];
    if (w.expand && w.compress) {
      specials[specialBytes++] = '\1';
      specials[specialBytes++] = static_cast<char>((i >> 8) & 0xFF);
      specials[specialBytes++] = static_cast<char>(i & 0xFF);
      specials[specialBytes++] = static_cast<char>(w.primary);
    } else if (w.expand && expansionSecond_[b] != nullptr) {
      letter(w, '\1');
      letter(*expansionSecond_[b], '\0');
      expanded = true;
    } else if (w.compress && i + 1 < n && !pairIndex_.empty()) {
      const std::uint8_t pair = pairIndex_[b * 256u + ub(in[i + 1])];
      if (pair != 0) {
        letter(table_.pairs[pair - 1].weight, '\0');
        ++i;
      } else {
        letter(w, '\0');
      }
    } else {
      letter(w, '\0');
    }
  }
  out.resize(start + k);
  out.push_back('\0');
  if (table_.reverseSecondary) std::reverse(sec, sec + k);
  out.append(sec, k);
  if (tertiary_) out.append(ter, k);
  if (expansions_) appendMarks(expanded, mark, k, out);
  if (specials_) {
    out.append(specials, specialBytes);
    out.push_back('\0');
  }
}

}  // namespace paradox::detail
