// Well-formed UTF-8: the one decoder of the program's UTF-8 text (SQL
// statements, INI values, text to be stored in a code page). It accepts
// exactly the sequences of the Unicode standard: no overlong forms, no
// surrogates, nothing above U+10FFFF, no stray or missing continuation bytes.
// It reads only inside the string it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace paradox {

enum class Utf8Fault {
  None,
  StrayContinuation,  // a continuation byte where a character should start
  InvalidLead,        // C0, C1 (always overlong) and F5..FF
  CutShort,           // the string ends inside the sequence
  MissingContinuation,
  Overlong,
  Surrogate,
  AboveUnicode,
};

struct Utf8Sequence {
  char32_t codePoint = 0;
  std::size_t length = 0;  // bytes; 0 unless fault is None
  Utf8Fault fault = Utf8Fault::None;
};

// Decodes the sequence starting at s[i] (i < s.size()).
inline Utf8Sequence decodeUtf8(std::string_view s, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(s[i]);
  if (lead < 0x80) return {lead, 1, Utf8Fault::None};
  std::size_t len;
  char32_t c, min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0, lead <= 0xBF ? Utf8Fault::StrayContinuation : Utf8Fault::InvalidLead};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0, 0, Utf8Fault::CutShort};
    const auto cont = static_cast<std::uint8_t>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return {0, 0, Utf8Fault::MissingContinuation};
    c = (c << 6) | (cont & 0x3F);
  }
  if (c < min) return {0, 0, Utf8Fault::Overlong};
  if (c >= 0xD800 && c <= 0xDFFF) return {0, 0, Utf8Fault::Surrogate};
  if (c > 0x10FFFF) return {0, 0, Utf8Fault::AboveUnicode};
  return {c, len, Utf8Fault::None};
}

// The length of the well-formed sequence at s[i] (1 for ASCII), or 0 when
// the bytes there are not one.
inline std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  return decodeUtf8(s, i).length;
}

}  // namespace paradox
