// Code page conversion for Alpha fields: static byte <-> Unicode tables
// (generated into CodePageTables.inc) and the UTF-8 coder around them; pages
// without a table are decoded by the platform's converter.
//
// Both directions run per field of every record of large tables, so runs of
// ASCII bytes are copied as they are and every other byte costs one table
// look-up (decoding) or one binary search over the page's 128 upper bytes
// (encoding).
#include "paradox/format/CodePage.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "paradox/platform/Errors.h"
#include "paradox/platform/SystemCodePage.h"
#include "paradox/platform/Utf8.h"

namespace paradox {
namespace {

#include "paradox/format/CodePageTables.inc"

struct PageTables {
  std::uint16_t codePage;
  const std::uint16_t* toUnicode;
  const std::uint8_t* upper;
};

#define KALVON_PAGE(cp)            \
  PageTables {                     \
    cp, kToUnicode##cp, kUpper##cp \
  }

const std::array<PageTables, 11> kPages = {
    KALVON_PAGE(437),  KALVON_PAGE(850),  KALVON_PAGE(852),  KALVON_PAGE(860),
    KALVON_PAGE(863),  KALVON_PAGE(865),  KALVON_PAGE(866),  KALVON_PAGE(1250),
    KALVON_PAGE(1251), KALVON_PAGE(1252), KALVON_PAGE(1257),
};
#undef KALVON_PAGE

// What the coder needs of a page beyond the generated tables, built once.
struct PageCoder {
  const PageTables* tables = nullptr;
  // UTF-8 form of each upper byte (0x80..0xFF): length and up to 3 bytes.
  std::array<std::array<char, 4>, 128> utf8{};
  // (code point, byte) of the upper bytes, sorted by code point.
  std::array<std::pair<char32_t, std::uint8_t>, 128> reverse{};
};

std::size_t putUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

const std::array<PageCoder, kPages.size()>& coders() {
  static const std::array<PageCoder, kPages.size()> all = [] {
    std::array<PageCoder, kPages.size()> result{};
    for (std::size_t i = 0; i < kPages.size(); ++i) {
      PageCoder& coder = result[i];
      coder.tables = &kPages[i];
      for (int b = 0x80; b < 0x100; ++b) {
        char32_t c = kPages[i].toUnicode[b];
        // Every page's code points here are below U+10000: at most 3 bytes.
        auto& slot = coder.utf8[b - 0x80];
        slot[3] = static_cast<char>(putUtf8(c, slot.data()));
        coder.reverse[b - 0x80] = {c, static_cast<std::uint8_t>(b)};
      }
      std::sort(coder.reverse.begin(), coder.reverse.end());
    }
    return result;
  }();
  return all;
}

[[noreturn]] void throwUnsupported(std::uint16_t cp) {
  throw EDBEngineError("Code page " + std::to_string(cp) + " is not supported",
                       ErrorKind::Unsupported);
}

const PageCoder* findCoder(std::uint16_t cp) {
  const auto& all = coders();
  for (const PageCoder& c : all) {
    if (c.tables->codePage == cp) return &c;
  }
  return nullptr;
}

bool systemCanRead(std::uint16_t cp) {
  return decodeWithSystemConverter({}, cp).has_value();
}

const PageTables* findTables(std::uint16_t cp) {
  for (const PageTables& t : kPages) {
    if (t.codePage == cp) return &t;
  }
  return nullptr;
}

[[noreturn]] void throwInvalidUtf8(std::size_t at, std::string_view why) {
  throw EDBEngineError("Invalid UTF-8 text: " + std::string(why) + " at byte " + std::to_string(at),
                       ErrorKind::Other);
}

[[noreturn]] void throwUnrepresentable(char32_t c, std::uint16_t cp) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
  char utf8[4];
  std::string shown(utf8, putUtf8(c, utf8));
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) shown.clear();  // no control in a message
  throw EDBEngineError(
      "Character '" + shown + "' (" + hex + ") cannot be stored in code page " + std::to_string(cp),
      ErrorKind::Other);
}

// Decodes one non-ASCII UTF-8 sequence starting at s[i]; advances i.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const Utf8Sequence d = decodeUtf8(s, i);
  switch (d.fault) {
    case Utf8Fault::None:
      break;
    case Utf8Fault::StrayContinuation:
      throwInvalidUtf8(i, "stray continuation byte");
    case Utf8Fault::InvalidLead:
      throwInvalidUtf8(i, "invalid lead byte");  // C0, C1 (overlong) and F5..FF
    case Utf8Fault::CutShort:
    case Utf8Fault::MissingContinuation:
      throwInvalidUtf8(i, "truncated sequence");
    case Utf8Fault::Overlong:
      throwInvalidUtf8(i, "overlong sequence");
    case Utf8Fault::Surrogate:
      throwInvalidUtf8(i, "surrogate code point");
    case Utf8Fault::AboveUnicode:
      throwInvalidUtf8(i, "code point above U+10FFFF");
  }
  i += d.length;
  return d.codePoint;
}

}  // namespace

bool isSupportedCodePage(std::uint16_t cp) {
  return findTables(cp) != nullptr;
}

bool isReadableCodePage(std::uint16_t cp) {
  return isSupportedCodePage(cp) || systemCanRead(cp);
}

char32_t codePageToUnicode(std::uint8_t byte, std::uint16_t codePage) {
  const PageTables* t = findTables(codePage);
  if (t == nullptr) throwUnsupported(codePage);
  return t->toUnicode[byte];
}

std::string decodeName(std::string_view stored, std::uint16_t codePage) {
  return isReadableCodePage(codePage) ? decodeText(stored, codePage) : std::string(stored);
}

std::string decodeText(std::string_view bytes, std::uint16_t codePage) {
  const PageCoder* found = findCoder(codePage);
  if (found == nullptr) {
    if (auto text = decodeWithSystemConverter(bytes, codePage)) return std::move(*text);
    throwUnsupported(codePage);
  }
  const PageCoder& coder = *found;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    while (i < n && static_cast<std::uint8_t>(bytes[i]) >= 0x80) {
      const auto& slot = coder.utf8[static_cast<std::uint8_t>(bytes[i]) - 0x80];
      out.append(slot.data(), static_cast<std::size_t>(slot[3]));
      ++i;
    }
  }
  return out;
}

std::string encodeText(std::string_view utf8, std::uint16_t codePage) {
  const PageCoder* found = findCoder(codePage);
  if (found == nullptr) {
    if (systemCanRead(codePage))
      throw EDBEngineError("Text cannot be written in code page " + std::to_string(codePage) +
                               ": tables in that page are read only",
                           ErrorKind::Unsupported);
    throwUnsupported(codePage);
  }
  const PageCoder& coder = *found;
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  const std::size_t n = utf8.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && static_cast<std::uint8_t>(utf8[run]) < 0x80) ++run;
    out.append(utf8.data() + i, run - i);
    i = run;
    if (i == n) break;
    const char32_t c = nextCodePoint(utf8, i);
    auto it = std::lower_bound(coder.reverse.begin(), coder.reverse.end(),
                               std::pair<char32_t, std::uint8_t>{c, 0});
    if (it == coder.reverse.end() || it->first != c) throwUnrepresentable(c, codePage);
    out.push_back(static_cast<char>(it->second));
  }
  return out;
}

void upperCaseInCodePage(std::string& bytes, std::uint16_t codePage) {
  const PageTables* t = findTables(codePage);
  if (t == nullptr) throwUnsupported(codePage);
  for (char& ch : bytes) ch = static_cast<char>(t->upper[static_cast<std::uint8_t>(ch)]);
}

}  // namespace paradox
