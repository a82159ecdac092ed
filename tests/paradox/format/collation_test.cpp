// Tests of the language drivers' sort tables and of the sort keys made from
// them: the generated tables equal the published ones entry by entry, and
// the keys order exactly as the drivers' comparison rules, transcribed here
// step by step, order the values.
#include "paradox/format/Collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "support/TempDir.h"

namespace paradox {
namespace {

using detail::CollationEntry;
using detail::CollationTable;

// Reduces a comparison result to -1, 0 or 1. memcmp promises only the sign of what it returns, so
// without this step its result could not be tested for equality with driverCompare's.
int sign(int v) {
  return (v > 0) - (v < 0);
}

// --- The published tables, read independently of the generator ------------

std::string referenceDir() {
  // Found relative to the fixtures folder. It may be absent, in which case the test that reads it
  // is skipped.
  return kalvon::test::fixturesDir() + "/../../reference/langdrv";
}

// The driver file of each table header name (the reference folder's README).
const std::map<std::string, std::string> kDriverFiles = {
    {"anhundc", "pw1250hundc.h"},  {"ANSIINTL", "pw1252intl.h"},    {"ANSII850", "pw1252i850.h"},
    {"ANSINOR4", "pw1252nor4.h"},  {"ANSISPAN", "pw1252span.h"},    {"ANSISWFN", "pw1252swfn.h"},
    {"anczech", "pw1250czech.h"},  {"anpolish", "pw1250polish.h"},  {"ansislov", "pw1250slov.h"},
    {"ancyrr", "pw1251cyrr.h"},    {"angreek1", "pw1253greek1.h"},  {"anturk", "pw1254turk.h"},
    {"intl", "pd437intl.h"},       {"cyrr", "pd866cyrr.h"},         {"hun852dc", "pd852hundc.h"},
    {"czech", "pd852czech.h"},     {"polish", "pd852polish.h"},     {"slovene", "pd852slovene.h"},
    {"iceland", "pd861iceland.h"}, {"nordan40", "pd865nordan40.h"}, {"swedfin", "pd437swedfin.h"},
};

// A C header reduced to what its tables need: comments removed, constants
// evaluated ("FIRST_PRIMARY + 68"), initialisers split into numbers.
class DriverHeader {
 public:
  // Works in two passes: the text without comments is collected in text_, then each "const int" in
  // it is evaluated in order of appearance. A constant may therefore be built from ones defined
  // above it, but not from later ones.
  explicit DriverHeader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string raw = ss.str();
    // After a block comment i rests on its closing slash, and the loop's own step moves past it. A
    // line comment leaves its newline behind, so that the words before and after it stay apart. A
    // comment that is never closed drops the rest of the text.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw.compare(i, 2, "/*") == 0) {
        i = raw.find("*/", i + 2);
        if (i == std::string::npos) break;
        ++i;
      } else if (raw.compare(i, 2, "//") == 0) {
        i = raw.find('\n', i);
        if (i == std::string::npos) break;
        text_.push_back('\n');
      } else {
        text_.push_back(raw[i]);
      }
    }
    // These names are known before the scan, so the expressions and tables may use them without a
    // "const int" of their own.
    constants_ = {{"LOCAL_EXPAND", 0x08}, {"SECONDARY", 0x04}, {"REVERSE", 0x01}};
    for (std::size_t at = text_.find("const int"); at != std::string::npos;
         at = text_.find("const int", at + 1)) {
      const std::size_t eq = text_.find('=', at), end = text_.find(';', at);
      // 9 is the length of "const int"; what stands between it and the equals sign, less all white
      // space, is the name.
      std::string name = text_.substr(at + 9, eq - at - 9);
      name.erase(std::remove_if(name.begin(), name.end(), ::isspace), name.end());
      constants_[name] = evaluate(text_.substr(eq + 1, end - eq - 1));
    }
  }

  // An unknown name throws, so a constant missing from a header fails the test instead of passing
  // as 0.
  long constant(const std::string& name) const { return constants_.at(name); }

  // The numbers of the initialiser of array `name`, in order.
  std::vector<long> numbers(const std::string& name) const {
    // The bracket keeps a longer name that merely begins with this one from matching. The first
    // occurrence is taken, so it has to be the definition.
    std::size_t at = text_.find(name + "[");
    if (at == std::string::npos) throw std::runtime_error(name + " not found");
    at = text_.find('{', at);
    int depth = 0;
    std::vector<long> out;
    std::string item;
    for (std::size_t i = at; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '{' || c == '}' || c == ',') {
        // A brace or comma ends the item before it; blank items, as between "}" and "," or after a
        // trailing comma, give no number. Nesting is flattened: "{{1, 2}, {3}}" gives 1, 2, 3, and
        // callers find the rows again by their width.
        if (item.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(evaluate(item));
        item.clear();
        depth += c == '{' ? 1 : (c == '}' ? -1 : 0);
        if (depth == 0) break;
      } else {
        item.push_back(c);
      }
    }
    return out;
  }

 private:
  std::string text_;
  std::map<std::string, long> constants_;

  // Sums of terms (numbers, constants, parenthesised sums).
  long evaluate(const std::string& e) const {
    std::size_t i = 0;
    return sum(e, i);
  }
  // Reads from i up to the end or the closing parenthesis and leaves i behind what it read, so
  // that the caller goes on from there. In "10 - (2 + 3)" the inner call returns 5 and the outer
  // one adds -1 * 5, giving 5.
  long sum(const std::string& e, std::size_t& i) const {
    long total = 0;
    int s = 1;
    while (i < e.size()) {
      const char c = e[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (c == '+') {
        s = 1, ++i;
      } else if (c == '-') {
        s = -1, ++i;
      } else if (c == '(') {
        ++i;
        total += s * sum(e, i);
      } else if (c == ')') {
        ++i;
        return total;
      } else {
        std::size_t j = i;
        while (j < e.size() && (std::isalnum(static_cast<unsigned char>(e[j])) || e[j] == '_')) ++j;
        const std::string tok = e.substr(i, j - i);
        // A character that starts no term would leave i where it is and the loop would never end,
        // hence the throw.
        if (tok.empty()) throw std::runtime_error("cannot read '" + e + "'");
        total += s * (std::isdigit(static_cast<unsigned char>(tok[0])) ? std::stol(tok)
                                                                       : constants_.at(tok));
        i = j;
      }
    }
    return total;
  }
};

// want points at five consecutive numbers of a header's table, in the order in which they are
// compared here.
void expectEntry(const CollationEntry& got, const long* want, const std::string& where) {
  EXPECT_EQ(got.primary, want[0]) << where;
  EXPECT_EQ(got.secondary, want[1]) << where;
  EXPECT_EQ(got.tertiary, want[2]) << where;
  EXPECT_EQ(got.expand, want[3]) << where;
  EXPECT_EQ(got.compress, want[4]) << where;
}

TEST(Collation, GeneratedTablesEqualThePublishedOnes) {
  if (!std::filesystem::is_directory(referenceDir()))
    GTEST_SKIP() << "reference folder ../shared/reference/langdrv not found";
  // Comparing the counts first catches a driver file that has no generated table; the loop alone
  // would visit only the tables that exist.
  ASSERT_EQ(detail::collationTables().size(), kDriverFiles.size());
  for (const CollationTable& t : detail::collationTables()) {
    SCOPED_TRACE(t.name);
    const DriverHeader h(referenceDir() + "/" + kDriverFiles.at(t.name));
    EXPECT_EQ(t.reverseSecondary, (h.constant("LDRV_TIEBREAK") & 0x01) != 0);

    const auto upper = h.numbers("ToUpperConversionTbl");
    ASSERT_EQ(upper.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(t.upper[b], upper[b]) << "upper " << b;

    const auto entries = h.numbers("NoCaseOrderTbl");
    // Five numbers for each byte value: the entry of byte 65 starts at number 325.
    ASSERT_EQ(entries.size(), 256u * 5);
    for (int b = 0; b < 256; ++b)
      expectEntry(t.entries[b], &entries[b * 5], "byte " + std::to_string(b));

    // {{c1, c2}, {case weight}, {no-case weight}} ..., {{0, 0}, ...}
    const auto pairs = h.numbers("CompressTbl");
    // A row is 12 numbers: two bytes, five of case weight and five of no-case weight. The last row
    // is the zero terminator and is not counted, so 36 numbers mean two pairs.
    ASSERT_EQ(pairs.size() % 12, 0u);
    ASSERT_EQ(t.pairCount, pairs.size() / 12 - 1);
    ASSERT_EQ(static_cast<long>(t.pairCount), h.constant("NUM_COMPRESS_CHARS"));
    for (std::size_t i = 0; i < t.pairCount; ++i) {
      const long* p = &pairs[i * 12];
      EXPECT_EQ(t.pairs[i].first, p[0]) << "pair " << i;
      EXPECT_EQ(t.pairs[i].second, p[1]) << "pair " << i;
      // Skips the two bytes and the five case weights. The single bytes were checked against the
      // no-case table too, so both kinds of weight come from the same order.
      expectEntry(t.pairs[i].weight, p + 7, "pair " + std::to_string(i));
    }

    const auto expansions = h.numbers("ExpansionTbl");
    // Rows of three here, again with a terminator row that the count leaves out.
    ASSERT_EQ(expansions.size() % 3, 0u);
    ASSERT_EQ(t.expansionCount, expansions.size() / 3 - 1);
    ASSERT_EQ(static_cast<long>(t.expansionCount), h.constant("NUM_EXPAND_CHARS"));
    for (std::size_t i = 0; i < t.expansionCount; ++i) {
      EXPECT_EQ(t.expansions[i].byte, expansions[i * 3]) << "expansion " << i;
      EXPECT_EQ(t.expansions[i].first, expansions[i * 3 + 1]) << "expansion " << i;
      EXPECT_EQ(t.expansions[i].second, expansions[i * 3 + 2]) << "expansion " << i;
    }
  }
}

// --- The comparison rules, step by step ------------------------------------

// Walks a value letter by letter as the drivers' comparison does: a special
// character is skipped (and remembered), an expanding byte gives its own
// weight and then, as a waiting letter, that of the second letter of its
// expansion; a compressing byte followed by its partner gives the pair's
// weight.
struct Walker {
  const CollationTable& t;
  std::string_view s;
  // Index of the next byte to read. While a letter is waiting it still stands on the expanding
  // byte.
  std::size_t at = 0;
  const CollationEntry* waiting = nullptr;
  bool firstHalf = false;  // the letter just given starts an expansion
  // Stays set once a special character was skipped; driverCompare needs it after both walks have
  // ended.
  bool sawSpecial = false;

  // Gives the weight of the next letter, or null when the value is used up. firstHalf describes
  // only the letter just returned, so it must be read before the next call.
  const CollationEntry* next() {
    firstHalf = false;
    // The second half of an expansion. The index was not moved when the first half was given, so
    // the expanding byte is passed here.
    if (waiting != nullptr) {
      const CollationEntry* w = waiting;
      waiting = nullptr;
      ++at;
      return w;
    }
    while (at < s.size()) {
      const auto b = static_cast<std::uint8_t>(s[at]);
      const CollationEntry* e = &t.entries[b];
      // Both flags together do not mean a byte that expands and compresses, but a special
      // character. This test has to come before those of the single flags.
      if (e->expand && e->compress) {
        sawSpecial = true;
        ++at;
        continue;
      }
      if (!e->expand && !e->compress) {
        ++at;
        return e;
      }
      if (e->expand) {
        // A byte flagged as expanding but absent from the list falls through and counts as one
        // letter with its own weight.
        for (std::size_t i = 0; i < t.expansionCount; ++i) {
          if (t.expansions[i].byte == b) {
            waiting = &t.entries[t.expansions[i].second];
            firstHalf = true;
            return e;
          }
        }
        ++at;
        return e;
      }
      // The partner must be the very next byte. With a pair c, h the value "ch" gives one weight
      // and "cz" two; a special character between c and h also keeps them apart.
      if (at + 1 < s.size()) {
        for (std::size_t i = 0; i < t.pairCount; ++i) {
          if (t.pairs[i].first == b && t.pairs[i].second == static_cast<std::uint8_t>(s[at + 1])) {
            at += 2;
            return &t.pairs[i].weight;
          }
        }
      }
      ++at;
      return e;
    }
    return nullptr;
  }
};

// Last resort for values whose letters tie completely: compares only their special characters,
// pair by pair. If "-" is special, "ab" sorts before "a-b" because it runs out of them first, and
// "a-b" before "ab-" because offset 1 is less than 2.
int specialScan(const CollationTable& t, std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  auto special = [&](std::string_view s, std::size_t k) {
    const CollationEntry& e = t.entries[static_cast<std::uint8_t>(s[k])];
    return e.expand && e.compress;
  };
  while (true) {
    while (i < a.size() && !special(a, i)) ++i;
    while (j < b.size() && !special(b, j)) ++j;
    if (i == a.size() && j == b.size()) return 0;
    if (j == b.size()) return 1;
    if (i == a.size()) return -1;
    // The place decides before the weight; the weights count only for special characters at the
    // same byte offset.
    if (i != j) return i < j ? -1 : 1;
    const int pa = t.entries[static_cast<std::uint8_t>(a[i])].primary;
    const int pb = t.entries[static_cast<std::uint8_t>(b[j])].primary;
    if (pa != pb) return pa < pb ? -1 : 1;
    ++i, ++j;
  }
}

// A primary difference or the end of one value decides at once. Weaker differences are only
// remembered, since a later primary difference outranks them, and are consulted at the end in
// falling rank.
int driverCompare(const CollationTable& t, std::string_view a, std::string_view b) {
  Walker wa{t, a}, wb{t, b};
  int secondary = 0, tertiary = 0, expansion = 0;
  while (true) {
    const CollationEntry* x = wa.next();
    const CollationEntry* y = wb.next();
    // The longer value is greater even if a secondary or tertiary difference was noted earlier.
    if (x == nullptr || y == nullptr) {
      if (x != nullptr) return 1;
      if (y != nullptr) return -1;
      break;
    }
    if (x->primary != y->primary) return x->primary < y->primary ? -1 : 1;
    if (x->secondary != y->secondary) {
      // Normally the first secondary difference counts; with reverseSecondary each later one
      // overwrites it, so the last counts. Differences of -1 and then 1 give -1 in the first case
      // and 1 in the second.
      if (t.reverseSecondary || secondary == 0) secondary = x->secondary < y->secondary ? -1 : 1;
    } else if (x->tertiary != y->tertiary) {
      if (tertiary == 0) tertiary = x->tertiary < y->tertiary ? -1 : 1;
    } else if (wa.firstHalf != wb.firstHalf && expansion == 0) {
      // With equal weights, the side whose letter starts an expansion is the greater one; only the
      // first such place counts.
      expansion = wa.firstHalf ? 1 : -1;
    }
  }
  if (secondary) return secondary;
  if (tertiary) return tertiary;
  if (expansion) return expansion;
  if (wa.sawSpecial || wb.sawSpecial) return specialScan(t, a, b);
  return 0;
}

// Orders keys as plain unsigned bytes, a key that is the beginning of another coming first.
int memcmpSign(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return sign(c);
  return sign(static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size()));
}

// Random values over each driver's interesting bytes (letters that compress
// or expand, their partners, both cases, accents, blanks) compare by their
// sort keys exactly as by the rules, alone and as two-field composite keys.
TEST(Collation, SortKeysOrderAsTheDriversRules) {
  // The fixed seed, with plain remainders instead of library distributions, gives the same values
  // on every run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  for (const CollationTable& t : detail::collationTables()) {
    SCOPED_TRACE(t.name);
    std::string alphabet = "aAbcCeEsSzZ -1";
    for (std::size_t i = 0; i < t.pairCount; ++i) {
      // Adding both bytes of each pair makes whole pairs, as well as halves without their partner,
      // likely in such short values.
      alphabet.push_back(static_cast<char>(t.pairs[i].first));
      alphabet.push_back(static_cast<char>(t.pairs[i].second));
    }
    for (std::size_t i = 0; i < t.expansionCount; ++i)
      alphabet.push_back(static_cast<char>(t.expansions[i].byte));
    for (int b = 0xC0; b < 0x100; b += 7) alphabet.push_back(static_cast<char>(b));
    // The pointer check makes sure that the keys below come from the very table the rules are
    // given.
    const SortOrder& order = SortOrder::lookup(0, t.name, t.codePage);
    ASSERT_EQ(order.collation(), &t);
    std::vector<std::string> values;
    for (int i = 0; i < 300; ++i) {
      std::string v;
      // Lengths 0 to 5: the empty value takes part, and short values often tie or begin one
      // another.
      const int len = static_cast<int>(rng() % 6);
      for (int k = 0; k < len; ++k) v.push_back(alphabet[rng() % alphabet.size()]);
      values.push_back(v);
    }
    std::vector<std::string> keys;
    for (const auto& v : values) {
      keys.emplace_back();
      order.sortKey(v, false, keys.back());
    }
    // Each pair is compared in both directions, and each value with itself, so a key order that is
    // not symmetric fails too.
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t j = 0; j < values.size(); ++j) {
        const int want = driverCompare(t, values[i], values[j]);
        ASSERT_EQ(memcmpSign(keys[i], keys[j]), want) << "'" << values[i] << "' '" << values[j];
        ASSERT_EQ(sign(order.compare(values[i], values[j])), want);
        // The next value in the list serves as second field. It may decide only when the first
        // fields tie; otherwise the joined keys must order as the first fields do, even where one
        // first value is the beginning of the other.
        if (i + 1 < values.size() && j + 1 < values.size() && want == 0) {
          const int second = driverCompare(t, values[i + 1], values[j + 1]);
          ASSERT_EQ(memcmpSign(keys[i] + keys[i + 1], keys[j] + keys[j + 1]), second);
        } else if (i + 1 < values.size() && j + 1 < values.size()) {
          ASSERT_EQ(memcmpSign(keys[i] + keys[i + 1], keys[j] + keys[j + 1]), want);
        }
      }
    }
  }
}

// Where an expanding byte weighs exactly as two plain letters, only the
// expansion marks tell the values apart. No published driver has such a
// byte (each expansion's first letter weighs as no plain letter), so a
// driver made from ANSIINTL has one: "\xDF" weighs as "ss", "\xE4" as "ae".
// Alone, repeated, mixed, and as the first field of a composite key before
// a second field that would order them the other way.
TEST(Collation, ExpansionsTiedWithPlainLettersOrderByTheirMarks) {
  const CollationTable* intl = detail::findCollation("ANSIINTL");
  ASSERT_NE(intl, nullptr);
  // A copy, because the entries are changed below and the driver's own table must stay as it is
  // for the other tests. t only points into this vector and into expansions, so both must outlive
  // it.
  std::vector<CollationEntry> entries(intl->entries, intl->entries + 256);
  const std::vector<detail::Expansion> expansions = {{0xDF, 's', 's'}, {0xE4, 'a', 'e'}};
  for (const detail::Expansion& x : expansions) {
    // The byte takes the whole weight of its first letter, so "\xDF" walks as s, s, just like
    // "ss". The flag is set afterwards, as the copy would overwrite it.
    entries[x.byte] = entries[x.first];
    entries[x.byte].expand = 1;
  }
  CollationTable t = *intl;
  t.entries = entries.data();
  t.expansions = expansions.data();
  t.expansionCount = expansions.size();
  const detail::CollationKeyMaker maker(t);
  auto key = [&](const std::string& v) {
    std::string k;
    maker.append(v, k);
    return k;
  };
  // "\xDF" and "a" are separate literals because a is a hex digit and would be read as part of the
  // escape.
  const std::vector<std::string> values = {"\xDF",
                                           "ss",
                                           "\xDF\xDF",
                                           "\xDFss",
                                           "ss\xDF",
                                           "ssss",
                                           "\xE4",
                                           "ae",
                                           "\xE4\xDF",
                                           "aess",
                                           "ae\xDF",
                                           "\xE4ss",
                                           "s",
                                           "\xDF"
                                           "a",
                                           "ssa",
                                           ""};
  int tied = 0;
  for (const std::string& a : values)
    for (const std::string& b : values) {
      // For "\xDF" against "ss" all weights tie and only the left side starts an expansion, so the
      // rules give 1.
      const int want = driverCompare(t, a, b);
      ASSERT_EQ(memcmpSign(key(a), key(b)), want) << "'" << a << "' '" << b << "'";
      // Counts the pairs that differ although their keys agree up to the first zero byte, that is,
      // those told apart only by what follows it.
      if (want != 0 && key(a).substr(0, key(a).find('\0')) == key(b).substr(0, key(b).find('\0')))
        ++tied;
      // The second fields are tried in both orders: "\xDF" with "a" must still sort after "ss"
      // with "b", so the marks of the first field have to weigh before anything of the second.
      for (const auto& [sa, sb] : {std::pair<std::string, std::string>{"a", "b"}, {"b", "a"}})
        ASSERT_EQ(memcmpSign(key(a) + key(sa), key(b) + key(sb)),
                  want != 0 ? want : driverCompare(t, sa, sb))
            << "'" << a << "'+'" << sa << "' '" << b << "'+'" << sb << "'";
    }
  // Without such a pair the comparisons above could pass and never have exercised the marks.
  EXPECT_GT(tied, 0) << "no two values differ only in their expansions";
}

}  // namespace
}  // namespace paradox
