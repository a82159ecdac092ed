// Upper-casing and whole-name look-up for the version change's name lists.
#include "upgrade/NameList.h"

#include <algorithm>

#include "db/Names.h"

namespace kalvon::upgrade {
namespace {

char32_t upperOf(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;     // à..þ except ÷
  if (c == 0xFF) return 0x178;                                  // ÿ
  if (c >= 0x100 && c <= 0x137 && (c & 1)) return c - 1;        // ā..ķ
  if (c >= 0x139 && c <= 0x148 && !(c & 1)) return c - 1;       // ĺ..ň
  if (c >= 0x14A && c <= 0x177 && (c & 1)) return c - 1;        // ŋ..ŷ, with ő and ű
  if (c >= 0x179 && c <= 0x17E && !(c & 1)) return c - 1;       // ź..ž
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek α..ω
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // Cyrillic а..я
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;                // ѐ..џ
  return c;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string UpperCaseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(upperOf(c));
      ++i;
      continue;
    }
    // Four-byte sequences hold no letters we change; they and bytes that
    // are not UTF-8 are copied as they are.
    const db::Utf8Sequence d = db::decodeUtf8(name, i);
    if (d.length < 2 || d.length > 3) {
      out += name[i];
      ++i;
      continue;
    }
    encode(upperOf(d.codePoint), out);
    i += d.length;
  }
  return out;
}

void UpperCaseNames(std::vector<std::string>& names) {
  for (auto& n : names) n = UpperCaseName(n);
}

bool ContainsName(const std::vector<std::string>& upperCasedNames, std::string_view name) {
  const std::string wanted = UpperCaseName(name);
  return std::find(upperCasedNames.begin(), upperCasedNames.end(), wanted) != upperCasedNames.end();
}

}  // namespace kalvon::upgrade
