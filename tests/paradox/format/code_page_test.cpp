// Tests of the code page conversion of Alpha fields: every byte of every page
// survives a round trip, known characters land where the pages put them (and
// where the C library's iconv puts them, as an independent reference), and
// text that a page cannot hold or that is not UTF-8 is refused, never
// replaced. Pages without a table of ours are read through the system's
// converter and never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Errors.h"

#if __has_include(<iconv.h>)
#include <iconv.h>
#define KALVON_HAVE_ICONV 1
#endif

namespace paradox {
namespace {

const std::vector<std::uint16_t> kPages = {437, 850,  852,  860,  863, 865,
                                           866, 1250, 1251, 1252, 1257};

std::string allBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(CodePage, EveryByteOfEveryPageRoundTrips) {
  for (std::uint16_t cp : kPages) {
    SCOPED_TRACE(cp);
    ASSERT_TRUE(isSupportedCodePage(cp));
    const std::string bytes = allBytes();
    const std::string utf8 = decodeText(bytes, cp);
    EXPECT_EQ(encodeText(utf8, cp), bytes);
    // Byte by byte too: distinct bytes give distinct characters.
    std::vector<std::string> seen;
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      const std::string ch = decodeText(one, cp);
      EXPECT_EQ(encodeText(ch, cp), one) << "byte " << b;
      seen.push_back(ch);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  }
}

TEST(CodePage, KnownCharacters) {
  struct Case {
    std::uint16_t cp;
    std::uint8_t byte;
    char32_t unicode;
  };
  const Case cases[] = {
      {1250, 0xF5, 0x0151},  // ő
      {1250, 0xDB, 0x0170},  // Ű
      {1250, 0x8A, 0x0160},  // Š
      {1250, 0x81, 0x0081},  // undefined: the control of the same value
      {1250, 0x98, 0x0098},  // undefined
      {1252, 0x80, 0x20AC},  // €
      {1252, 0x9F, 0x0178},  // Ÿ
      {1252, 0x8D, 0x008D},  // undefined
      {437, 0x82, 0x00E9},   // é
      {437, 0xE1, 0x00DF},   // ß
      {437, 0x01, 0x0001},   // controls stay controls
      {850, 0xD5, 0x0131},   // ı
      {852, 0x8B, 0x0151},   // ő
      {852, 0xFB, 0x0171},   // ű
      {860, 0x84, 0x00E3},   // ã
      {863, 0x84, 0x00C2},   // Â
      {865, 0x9B, 0x00F8},   // ø
      {866, 0x80, 0x0410},   // А
      {1251, 0xC0, 0x0410},  // А
      {1257, 0xE0, 0x0105},  // ą
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codePageToUnicode(c.byte, c.cp), c.unicode) << c.cp << " byte " << int(c.byte);
  }
}

TEST(CodePage, HungarianTextBothWays) {
  const std::string stored = "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p \xD5\xDB";
  const std::string text = "Árvíztűrő tükörfúrógép ŐŰ";
  EXPECT_EQ(decodeText(stored, 1250), text);
  EXPECT_EQ(encodeText(text, 1250), stored);
  EXPECT_EQ(encodeText("", 1250), "");
  EXPECT_EQ(decodeText("", 437), "");
}

#ifdef KALVON_HAVE_ICONV
// The glibc converters were written independently of our generated tables.
TEST(CodePage, AgreesWithIconvWhereIconvDefinesTheByte) {
  for (std::uint16_t cp : kPages) {
    SCOPED_TRACE(cp);
    const std::string name = (cp >= 1250 ? "CP" : "IBM") + std::to_string(cp);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) continue;  // converter not installed
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
      char in[1] = {static_cast<char>(b)};
      char out[8];
      char* ip = in;
      char* op = out;
      std::size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) continue;
      const std::string expected(out, static_cast<std::size_t>(op - out));
      // IBM pages in glibc turn bytes 0x1A/0x1C/0x7F into graphics on some
      // systems; only letters and symbols above ASCII are compared.
      if (b < 0x80) continue;
      EXPECT_EQ(decodeText(std::string(1, static_cast<char>(b)), cp), expected) << "byte " << b;
      ++compared;
    }
    iconv_close(cd);
    EXPECT_GT(compared, 100);
  }
}
#endif

TEST(CodePage, CharactersAPageCannotHoldAreRefused) {
  struct Case {
    const char* text;
    std::uint16_t cp;
    const char* message;
  };
  const Case cases[] = {
      {"Kő", 1252, "Character 'ő' (U+0151) cannot be stored in code page 1252"},
      {"price 5€", 437, "Character '€' (U+20AC) cannot be stored in code page 437"},
      {"Жук", 1250, "Character 'Ж' (U+0416) cannot be stored in code page 1250"},
      {"ok 😀", 1250, "Character '😀' (U+1F600) cannot be stored in code page 1250"},
      {"Ő", 850, "Character 'Ő' (U+0150) cannot be stored in code page 850"},
  };
  for (const Case& c : cases) {
    try {
      encodeText(c.text, c.cp);
      ADD_FAILURE() << c.text << " was encoded";
    } catch (const EDBEngineError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CodePage, InvalidUtf8IsRefused) {
  const char* cases[] = {
      "\xC0\xAF",          // overlong '/'
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong, 3 bytes
      "\xF0\x80\x80\xAF",  // overlong, 4 bytes
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // invalid lead
      "\xFF",              // invalid lead
      "ab\xC3",            // truncated at the end
      "\xE2\x82",          // truncated at the end
      "\xC3(",             // continuation missing
      "\xE2\x82(",         // continuation missing
      "\x80",              // stray continuation
      "a\xA9z",            // stray continuation
  };
  for (const char* text : cases) {
    try {
      encodeText(text, 1250);
      ADD_FAILURE() << "accepted " << testing::PrintToString(text);
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid UTF-8"), std::string::npos)
          << testing::PrintToString(text) << ": " << e.what();
    }
  }
  // A text that ends inside a sequence, although the bytes in memory after
  // it would complete it.
  const std::string euro = "\xE2\x82\xAC";
  for (std::size_t len : {1u, 2u}) {
    try {
      encodeText(std::string_view(euro).substr(0, len), 1252);
      ADD_FAILURE() << "accepted the first " << len << " bytes of €";
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid UTF-8"), std::string::npos) << e.what();
    }
  }
}

TEST(CodePage, PagesNeitherWeNorTheSystemKnowAreNamed) {
  for (std::uint16_t cp : {0, 1, 65001}) {
    EXPECT_FALSE(isSupportedCodePage(cp));
    EXPECT_FALSE(isReadableCodePage(cp));
    const std::string message = "Code page " + std::to_string(cp) + " is not supported";
    try {
      decodeText("abc", cp);
      ADD_FAILURE() << cp;
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.what(), message);
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Unsupported);
    }
    try {
      encodeText("abc", cp);
      ADD_FAILURE() << cp;
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.what(), message);
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Unsupported);
    }
  }
}

#ifdef KALVON_HAVE_ICONV
// Pages without a table of ours (the double-byte Asian pages among them) are
// read through the system's converter: text comes out as UTF-8, a byte
// sequence the page does not define as U+FFFD; text is never written in them.
TEST(CodePage, PagesWithoutATableAreReadThroughTheSystemConverter) {
  struct Case {
    std::uint16_t cp;
    std::string bytes;
    std::string utf8;
  };
  const Case cases[] = {
      {936, "\xD6\xD0\xCE\xC4 abc", "中文 abc"},    // GBK
      {950, "\xA4\xA4\xA4\xE5", "中文"},            // Big5
      {932, "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},  // Shift JIS, a trail byte of 0x7B
      {949, "\xC7\xD1\xB1\xDB", "한글"},            // Unified Hangul
      {1253, "\xE1\xE2\xE3", "αβγ"},                // a single-byte page of Windows
      {936, "\xD6\xD0\xCE", "中\uFFFD"},            // a lead byte cut off at the end
      {936,
       "a\xFF"
       "b",
       "a\uFFFDb"},  // a byte GBK does not use
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_FALSE(isSupportedCodePage(c.cp));
    EXPECT_TRUE(isReadableCodePage(c.cp));
    EXPECT_EQ(decodeText(c.bytes, c.cp), c.utf8);
    try {
      encodeText("abc", c.cp);
      ADD_FAILURE() << "text written in code page " << c.cp;
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find("code page " + std::to_string(c.cp)), std::string::npos)
          << e.what();
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Unsupported);
    }
  }
}
#endif

TEST(CodePage, UpperCaseStaysInThePage) {
  struct Case {
    std::uint16_t cp;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {1250, "árvíztűrő tükörfúrógép čšžß", "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP ČŠŽß"},
      {852, "őű", "ŐŰ"},
      {437, "école ñ", "ÉCOLE Ñ"},  // 437 has É and Ñ
      {437, "à", "à"},              // but no À: stays as it is
      {1251, "жук", "ЖУК"},
  };
  for (const Case& c : cases) {
    std::string bytes = encodeText(c.lower, c.cp);
    upperCaseInCodePage(bytes, c.cp);
    EXPECT_EQ(decodeText(bytes, c.cp), c.upper) << c.cp;
  }
}

}  // namespace
}  // namespace paradox
