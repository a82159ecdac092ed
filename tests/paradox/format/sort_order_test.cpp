// Tests of the Alpha key collations: the Hungarian alphabet over code page
// 1250, the international order, byte order, the choice of order from a
// table header, the sort keys that must order exactly as compare() does, and
// agreement with the key order that the original engine stored in the real
// tables of the fixtures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/format/Collation.h"
#include "paradox/format/Header.h"
#include "paradox/format/LanguageDriver.h"
#include "paradox/format/SortOrder.h"
#include "paradox/platform/Errors.h"
#include "paradox/table/Value.h"
#include "support/TempDir.h"

namespace paradox {
namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

int memcmpSign(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return sign(c);
  return sign(static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size()));
}

std::string key(const SortOrder& order, std::string_view v, bool ci) {
  std::string k;
  order.sortKey(v, ci, k);
  return k;
}

std::vector<std::string> encodeAll(const std::vector<std::string>& words, std::uint16_t cp) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(encodeText(w, cp));
  return out;
}

// Every earlier word sorts strictly before every later one, by compare() and
// by the sort keys.
void expectStrictlyAscending(const SortOrder& order, const std::vector<std::string>& utf8,
                             std::uint16_t cp) {
  const auto words = encodeAll(utf8, cp);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t j = 0; j < words.size(); ++j) {
      const int expected = sign(static_cast<int>(i) - static_cast<int>(j));
      EXPECT_EQ(sign(order.compare(words[i], words[j])), expected)
          << "'" << utf8[i] << "' vs '" << utf8[j] << "'";
      EXPECT_EQ(memcmpSign(key(order, words[i], false), key(order, words[j], false)), expected)
          << "keys of '" << utf8[i] << "' vs '" << utf8[j] << "'";
    }
  }
}

// Hungarian words in the order of the "Pdox ANSI Hun. DC" driver's tables:
// accented vowels share their base letter's place and differ only when all
// letters are equal (lower case first); cs, dz, gy, ly, ny, sz, ty, zs are
// one letter each, right after their first letter; letters of other
// alphabets come after z; byte 198 (Ć) weighs as a variant of A.
TEST(SortOrder, HungarianWordsInTheDriversOrder) {
  expectStrictlyAscending(SortOrder::hungarian(),
                          {
                              "",
                              " ",
                              "-",
                              "1",
                              "9",
                              "a",
                              "A",
                              "á",
                              "Á",
                              "Ć",
                              "ab",
                              "Ábel",
                              "ádám",
                              "Adorján",
                              "Balogh Ágnes",
                              "Balogh Attila",
                              "Balogh Margit",
                              "Balogh Zsófia",
                              "Balogh Łucja",
                              "Balogh ß",
                              "Balogh ä",
                              "cukor",
                              "czakó",
                              "Csaba",
                              "csak",
                              "Csak",
                              "CSAK",
                              "cseresznye",
                              "dió",
                              "dy",
                              "dzéta",
                              "dzsungel",
                              "eva",
                              "Eva",
                              "éva",
                              "Éva",
                              "évi",
                              "gumi",
                              "gyár",
                              "GYÖNGY",
                              "Gyula",
                              "Kis Anna",
                              "Kis-Nagy",
                              "Kisanna",
                              "lz",
                              "lyuk",
                              "nz",
                              "nyúl",
                              "olló",
                              "őr",
                              "óra",
                              "öt",
                              "őt",
                              "ötös",
                              "sütő",
                              "Szabó",
                              "szamár",
                              "tükör",
                              "tyúk",
                              "ül",
                              "űr",
                              "út",
                              "zuhany",
                              "zsák",
                              "ZSÓFIA",
                              "Zsuzsa",
                              "ł",
                              "ä",
                              "č",
                          },
                          1250);
}

TEST(SortOrder, CaseInsensitiveIndexesCompareUpperCasedValues) {
  struct Case {
    std::uint16_t cp;
    const SortOrder& order;
    const char* a;
    const char* b;
    int expected;
  };
  const SortOrder& hu = SortOrder::hungarian();
  const SortOrder& ansiAscii = SortOrder::lookup(0x4C, "DBWINUS0", 1252);
  const SortOrder& ansiIntl = SortOrder::lookup(0x62, "ANSIINTL", 1252);
  const SortOrder& bytes = SortOrder::ascii();
  const Case cases[] = {
      {1250, hu, "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP", "árvíztűrő tükörfúrógép", 0},
      {1250, hu, "Árvíz", "arviz", 1},  // accents still count
      {1250, hu, "ŐR", "őr", 0},
      {1250, hu, "Csaba", "CSABA", 0},
      {1250, hu, "Balogh Ágnes", "BALOGH ATTILA", -1},
      // The international ANSI driver's upper case drops accents: é -> E.
      {1252, ansiIntl, "ECOLE", "école", 0},
      {1252, ansiIntl, "ÉCOLE", "école", 1},
      // The 'ascii' ANSI driver upper-cases a..z only, and orders bytes.
      {1252, ansiAscii, "Denis", "DENIS", 0},
      {1252, ansiAscii, "école", "ÉCOLE", 1},
      {1252, ansiAscii, "_", "a", 1},  // 'A' (0x41) < '_' (0x5F)
      {437, bytes, "Smith", "SMITH", 0},
  };
  for (const Case& c : cases) {
    const std::string a = encodeText(c.a, c.cp);
    const std::string b = encodeText(c.b, c.cp);
    EXPECT_EQ(sign(c.order.compareCaseInsensitive(a, b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(memcmpSign(key(c.order, a, true), key(c.order, b, true)), c.expected)
        << "keys of " << c.a << " vs " << c.b;
  }
  std::string v = encodeText("árvíz école", 1250);
  hu.upperCase(v);
  EXPECT_EQ(v, encodeText("ÁRVÍZ ÉCOLE", 1250));
  // A stored field: every byte is upper-cased, its NUL padding and what
  // may stand after a NUL alike.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {encodeText("kovács", 1250) + std::string(10, '\0'),
            encodeText("KOVÁCS", 1250) + std::string(10, '\0')},
           {std::string("ab\0c\0\0d", 7), std::string("AB\0C\0\0D", 7)},
           {std::string("\0\0\0\xE9", 4), std::string("\0\0\0\xC9", 4)},
           {"", ""}}) {
    std::string field = in;
    hu.upperCase(field);
    EXPECT_EQ(field, out);
  }
  v = encodeText("àbc Denis", 1252);
  ansiAscii.upperCase(v);
  EXPECT_EQ(v, encodeText("àBC DENIS", 1252));
}

// The 'ascii' ANSI driver keeps keys in byte order, as the original engine
// kept the keys Ä… < Ê… < Ð… < Ò… < Ö… of a real table; the international
// ANSI drivers weigh letters instead, and expand ä, ö, ü to ae, oe, ue.
TEST(SortOrder, AnsiDriversOrders) {
  expectStrictlyAscending(SortOrder::lookup(0x4C, "DBWINUS0", 1252),
                          {"Zebra", "a", "z", "Ärger", "Être", "Ðor", "Òmbra", "Öl", "é"}, 1252);
  expectStrictlyAscending(
      SortOrder::lookup(0x62, "ANSIINTL", 1252),
      {"a", "A", "ae", "ä", "Ä", "af", "cote", "coté", "côte", "Mueller", "Müller", "Muller", "z"},
      1252);
  expectStrictlyAscending(SortOrder::lookup(0xB7, "intl", 437),
                          {"0", "9", "e", "é", "E", "É", "f", "n", "ñ", "N", "Ñ", "o"}, 437);
}

TEST(SortOrder, ChosenFromTheHeader) {
  struct Case {
    std::uint8_t id;
    const char* name;
    std::uint16_t cp;
    bool known;
    const char* shownName;
    std::uint16_t weighs;
    const char* driver;  // the driver tables used, "" for byte order
  };
  const Case cases[] = {
      {0x00, "ascii", 437, true, "ascii", 437, ""},
      {0x00, "", 1252, true, "ascii", 1252, ""},
      {0x4C, "DBWINUS0", 1252, true, "DBWINUS0", 1252, ""},
      {0x4C, "", 1252, true, "DBWINUS0", 1252, ""},
      {0x11, "ANSII850", 1252, true, "ANSII850", 1252, "ANSII850"},
      {0x62, "ANSIINTL", 1252, true, "ANSIINTL", 1252, "ANSIINTL"},
      {0xB7, "intl", 437, true, "intl", 437, "intl"},
      {0xB7, "", 850, true, "intl", 437, "intl"},
      {0xC0, "cyrr", 866, true, "cyrr", 866, "cyrr"},
      {0xE1, "anhundc", 1250, true, "anhundc", 1250, "anhundc"},
      {0xE1, "", 1250, true, "anhundc", 1250, "anhundc"},
      {0xE1, "ANHUNDC", 852, true, "ANHUNDC", 1250, "anhundc"},
      {0x00, "hun852dc", 852, true, "hun852dc", 852, "hun852dc"},
      {0xB7, "anhundc", 1250, true, "anhundc", 1250, "anhundc"},  // the name wins
      {0x54, "intl850", 850, false, "intl850", 850, ""},
      {0x4C, "nordan", 865, false, "nordan", 865, ""},  // an unknown name: the byte is not used
      {0x77, "", 1250, false, "", 1250, ""},
  };
  for (const Case& c : cases) {
    const SortOrder& order = SortOrder::lookup(c.id, c.name, c.cp);
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.id));
    EXPECT_EQ(order.known(), c.known);
    EXPECT_EQ(order.id(), c.id);
    EXPECT_EQ(order.name(), c.shownName);
    EXPECT_EQ(order.codePage(), c.weighs);
    EXPECT_EQ(order.collation() ? std::string(order.collation()->name) : "", c.driver);
    EXPECT_EQ(&order, &SortOrder::lookup(c.id, c.name, c.cp));  // one object per header
    if (!c.known) {
      std::string k;
      try {
        order.sortKey("a", false, k);
        ADD_FAILURE() << "an unknown order gave a sort key";
      } catch (const EDBEngineError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("'") + c.shownName), std::string::npos)
            << e.what();
        EXPECT_EQ(e.kind(), paradox::ErrorKind::Unsupported);
      }
    }
  }
  EXPECT_EQ(SortOrder::hungarian().id(), 0xE1);
  EXPECT_EQ(SortOrder::hungarian().name(), "anhundc");
  EXPECT_EQ(SortOrder::hungarian().codePage(), 1250);
}

std::vector<const SortOrder*> allOrders() {
  std::vector<const SortOrder*> out = {&SortOrder::ascii(),
                                       &SortOrder::lookup(0x4C, "DBWINUS0", 1252)};
  for (const detail::CollationTable& t : detail::collationTables())
    out.push_back(&SortOrder::lookup(0, t.name, t.codePage));
  return out;
}

TEST(SortOrder, StoredValuesEndAtTheFirstNul) {
  using namespace std::string_literals;
  for (const SortOrder* order : allOrders()) {
    SCOPED_TRACE(std::string(order->name()));
    EXPECT_EQ(order->compare("ab\0\0\0"s, "ab"), 0);
    EXPECT_EQ(order->compare("ab\0xy"s, "ab\0"s), 0);
    EXPECT_EQ(order->compareCaseInsensitive("\0Z"s, ""), 0);
    EXPECT_EQ(key(*order, "ab\0\0"s, false), key(*order, "ab", false));
    EXPECT_LT(order->compare("ab\0"s, "ab!"), 0);
  }
}

TEST(SortOrder, CaseSensitiveOrderTellsEveryByteApart) {
  for (const SortOrder* order : allOrders()) {
    SCOPED_TRACE(std::string(order->name()));
    for (int x = 1; x < 256; ++x) {
      for (int y = 1; y < 256; ++y) {
        const std::string a(1, static_cast<char>(x)), b(1, static_cast<char>(y));
        const int c = order->compare(a, b);
        ASSERT_EQ(c == 0, x == y) << x << " " << y;
        ASSERT_EQ(sign(c), -sign(order->compare(b, a))) << x << " " << y;
      }
    }
  }
}

// Random values over a small alphabet (many common prefixes, ties and case
// pairs), compared alone and as two-field composite keys: the keys order
// exactly as compare() and compareCaseInsensitive() do.
TEST(SortOrder, SortKeysOrderAsCompareDoes) {
  std::mt19937 rng(20240611);
  for (const SortOrder* order : allOrders()) {
    SCOPED_TRACE(std::string(order->name()));
    const std::string alphabet = order->codePage() == 1250
                                     ? encodeText("aAáÁbzZőŐöÖ -1", 1250)
                                     : std::string("aAbzZ -1\x82\x90\xE1\xA0");
    std::vector<std::string> values;
    for (int i = 0; i < 120; ++i) {
      std::string v;
      const int len = static_cast<int>(rng() % 5);
      for (int k = 0; k < len; ++k) v.push_back(alphabet[rng() % alphabet.size()]);
      values.push_back(v);
    }
    for (bool ci : {false, true}) {
      auto cmp = [&](const std::string& a, const std::string& b) {
        return sign(ci ? order->compareCaseInsensitive(a, b) : order->compare(a, b));
      };
      for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        for (std::size_t j = 0; j + 1 < values.size(); j += 2) {
          const std::string& a1 = values[i];
          const std::string& a2 = values[i + 1];
          const std::string& b1 = values[j];
          const std::string& b2 = values[j + 1];
          ASSERT_EQ(memcmpSign(key(*order, a1, ci), key(*order, b1, ci)), cmp(a1, b1))
              << ci << " '" << a1 << "' '" << b1 << "'";
          const int composite = cmp(a1, b1) != 0 ? cmp(a1, b1) : cmp(a2, b2);
          ASSERT_EQ(memcmpSign(key(*order, a1, ci) + key(*order, a2, ci),
                               key(*order, b1, ci) + key(*order, b2, ci)),
                    composite)
              << ci << " '" << a1 << "'+'" << a2 << "' '" << b1 << "'+'" << b2 << "'";
        }
      }
    }
  }
}

// --- Agreement with the original engine -----------------------------------

// A minimal reader of the fixtures' headers and data blocks, enough to list
// the key fields of records and index entries in stored order.
struct StoredFile {
  std::uint8_t sortId = 0;
  std::string sortName;
  std::uint16_t codePage = 0;
  std::vector<std::uint8_t> fieldTypes;
  std::vector<std::vector<std::string>> records;  // key fields only
};

std::uint16_t le16(const std::string& d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(d.at(at)) |
                                    (static_cast<std::uint8_t>(d.at(at + 1)) << 8));
}

StoredFile readStored(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StoredFile f;
  const std::size_t recordSize = le16(d, 0);
  const std::size_t headerSize = le16(d, 2);
  const std::size_t blockSize = static_cast<std::uint8_t>(d.at(5)) * 1024u;
  const std::size_t fileBlocks = le16(d, 0x0C);
  const std::size_t numFields = le16(d, 0x21);
  const std::size_t keyFields = le16(d, 0x23);
  const int version = static_cast<std::uint8_t>(d.at(0x39));
  f.sortId = static_cast<std::uint8_t>(d.at(0x29));
  f.codePage = le16(d, 0x6A);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < numFields; ++i) {
    f.fieldTypes.push_back(static_cast<std::uint8_t>(d.at(0x78 + 2 * i)));
    sizes.push_back(static_cast<std::uint8_t>(d.at(0x78 + 2 * i + 1)));
  }
  // Field info, table name pointer, field name pointers, table name, field
  // names, field numbers, then the sort order name.
  std::size_t at = 0x78 + 2 * numFields + 4 + 4 * numFields + (version >= 12 ? 261 : 79);
  for (std::size_t i = 0; i < numFields; ++i) at = d.find('\0', at) + 1;
  at += 2 * numFields;
  f.sortName = d.substr(at, d.find('\0', at) - at);
  std::size_t block = le16(d, 0x0E);
  for (std::size_t guard = 0; block != 0 && guard < fileBlocks; ++guard) {
    const std::size_t start = headerSize + (block - 1) * blockSize;
    const auto addDataSize = static_cast<std::int16_t>(le16(d, start + 4));
    const std::size_t count = addDataSize < 0 ? 0 : addDataSize / recordSize + 1;
    for (std::size_t r = 0; r < count; ++r) {
      std::size_t p = start + 6 + r * recordSize;
      std::vector<std::string> keys;
      for (std::size_t k = 0; k < keyFields; ++k) {
        keys.push_back(d.substr(p, sizes[k]));
        p += sizes[k];
      }
      f.records.push_back(keys);
    }
    block = le16(d, start);
  }
  return f;
}

TEST(SortOrder, AgreesWithTheKeyOrderOfRealTables) {
  KALVON_REQUIRE_FIXTURES();
  struct Case {
    const char* file;
    const char* sortName;
    std::size_t records;
    bool caseInsensitive;  // a case-insensitive secondary index
  };
  const Case cases[] = {
      {"db/AREACODES.DB", "DBWINUS0", 370, false}, {"db/AREACODES.XG0", "DBWINUS0", 370, true},
      {"db/AREACODE.DB", "ascii", 135, false},     {"geog/tblAC.DB", "ascii", 220, false},
      {"geog/tblsttes.DB", "ascii", 58, false},    {"geog/County.DB", "ascii", 3218, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const StoredFile f = readStored(kalvon::test::fixturesDir() + "/" + c.file);
    ASSERT_EQ(f.sortName, c.sortName);
    ASSERT_EQ(f.records.size(), c.records);
    const SortOrder& order = SortOrder::lookup(f.sortId, f.sortName, f.codePage);
    EXPECT_TRUE(order.known());
    for (std::size_t i = 1; i < f.records.size(); ++i) {
      int cmp = 0;
      for (std::size_t k = 0; k < f.records[i].size() && cmp == 0; ++k) {
        const std::string& a = f.records[i - 1][k];
        const std::string& b = f.records[i][k];
        if (f.fieldTypes[k] == 0x01) {
          cmp = c.caseInsensitive ? order.compareCaseInsensitive(a, b) : order.compare(a, b);
        } else {
          cmp = a.compare(b);  // numbers are stored to compare as bytes
        }
      }
      EXPECT_LT(cmp, 0) << "entry " << i << " '" << f.records[i][0].c_str() << "'";
    }
  }
}

}  // namespace
}  // namespace paradox
