// Reading one value from an INI file, by the rules of the Windows
// private-profile routine the program's INI file was written for:
// section and key names match in any letter case, blanks around names and
// values are ignored, lines starting with ';' are comments, a value in
// matching quotation marks loses them, a present but empty value is empty
// (not the default), and a value is cut to 2047 characters.
//
// The file may be UTF-8 (with or without a byte-order mark) or code page
// 1250; the value is returned in UTF-8 either way. The file is read in
// pieces and only the first kIniMaxLineBytes of a line are kept, so a huge
// file or line costs bounded memory; past its first kIniMaxFileBytes a
// file is not read, and only a regular file is read at all (a FIFO or a
// device in its place gives the default). The file is never written.
#pragma once

#include <cstddef>
#include <string>

namespace kalvon {

inline constexpr std::size_t kIniValueMaxChars = 2047;
inline constexpr std::size_t kIniMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kIniMaxFileBytes = 64 * 1024 * 1024;

// The value of `key` in `section` of the file at `path`, or `defaultValue`
// when the file, the section or the key is missing or the file cannot be read.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue);

// The program's own INI file and its one value.
inline constexpr const char* kIniFileName = "Kalvon.ini";
inline constexpr const char* kIniSection = "Alapertek";
inline constexpr const char* kIniFolderKey = "Utvonal";

// The default database folder read from <appDir>/Kalvon.ini, else
// <appDir>/Data; returned unchanged (no check that the folder exists).
std::string ReadDefaultDatabaseFolder(const std::string& appDir);

}  // namespace kalvon
