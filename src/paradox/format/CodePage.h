// Conversion between the program's UTF-8 text and the 8-bit code pages in
// which Paradox tables store their Alpha fields (the page named by each
// table's header; 437 for tables without one).
//
// The tables behind these functions are static data generated at development
// time (tools/gen_codepages.py), so the supported pages depend on neither
// iconv nor the platform's locale. Decoding never fails for a supported page:
// bytes a page leaves undefined decode to the code point of the same value
// (U+0080..U+009F for the gaps of the Windows pages), which encodes back to
// the same byte. Encoding never substitutes: a character the page cannot
// hold is an error.
//
// Tables in other pages (the double-byte pages 932, 936, 949, 950, ...) are
// read through the platform's converter (SystemCodePage.h) where it knows the
// page; text is never written in them, and their text has no collation here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace paradox {

// Whether the engine has tables for code page `cp`: its text can be read,
// written and sorted.
bool isSupportedCodePage(std::uint16_t cp);

// Whether text in code page `cp` can be read: a supported page, or one the
// platform's converter knows.
bool isReadableCodePage(std::uint16_t cp);

// Code-page bytes to UTF-8. Throws EDBEngineError "Code page N is not
// supported" for a page that cannot be read; never fails otherwise (a page
// read through the platform's converter gives U+FFFD for a byte sequence it
// does not define).
std::string decodeText(std::string_view bytes, std::uint16_t codePage);

// A name stored in a table's code page (a field's) as UTF-8; in a code page
// that cannot be read, its bytes as they are. Never throws for the code page.
std::string decodeName(std::string_view stored, std::uint16_t codePage);

// UTF-8 to code-page bytes. Throws EDBEngineError for a page that is not
// supported ("Text cannot be written in code page 936 ..." when it is only
// readable), for invalid UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, truncated or stray continuation bytes) and for a character the
// page cannot hold: "Character 'ő' (U+0151) cannot be stored in code page 1252".
std::string encodeText(std::string_view utf8, std::uint16_t codePage);

// The Unicode character of one byte of a supported page (throws like
// decodeText for an unsupported one).
char32_t codePageToUnicode(std::uint8_t byte, std::uint16_t codePage);

// Upper-cases code-page bytes in place: each letter whose capital exists in
// the same page becomes that capital (á -> Á in 1250, ß stays ß).
void upperCaseInCodePage(std::string& bytes, std::uint16_t codePage);

}  // namespace paradox
