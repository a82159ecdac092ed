// The platform's own text converter, for reading tables whose code page the
// engine has no table of its own for (the double-byte pages 932, 936, 949
// and 950, and the other Windows and DOS pages). It is the one place that
// knows how the platform converts: MultiByteToWideChar on Windows, iconv
// where the C library has it (glibc), nothing elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace paradox {

// `bytes` in code page `codePage` as UTF-8, or std::nullopt when the platform
// cannot convert from that page. A byte sequence the page does not define
// (a stray trail byte, a lead byte cut off at the end of a field) becomes
// U+FFFD, so that one bad character does not hide the rest of the text.
std::optional<std::string> decodeWithSystemConverter(std::string_view bytes,
                                                     std::uint16_t codePage);

}  // namespace paradox
