// ASCII letter case, for the names of files, tables, fields and indexes, SQL
// words and settings. Only A..Z and a..z change; every other byte (UTF-8, a
// code page's letters) stays as it is, whatever the C library's locale says,
// so a name compares the same on every machine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace paradox {

inline char asciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Upper-cases a..z in the `n` bytes at `bytes`.
inline void upperAsciiInPlace(char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = asciiUpper(bytes[i]);
}
inline std::string upperAscii(std::string_view s) {
  std::string out(s);
  upperAsciiInPlace(out.data(), out.size());
  return out;
}
inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// ASCII case-insensitive equality and ordering (bytes as unsigned).
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}
inline bool lessIgnoreCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(asciiLower(x)) < static_cast<unsigned char>(asciiLower(y));
  });
}

}  // namespace paradox
