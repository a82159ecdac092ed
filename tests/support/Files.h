// Small file helpers the tests share: a whole file read or written at once,
// a folder copied, and (on Linux) a file's immutable flag. They report no
// error of their own: a file that cannot be read reads as empty, and the
// test's assertions on what it reads tell the failure.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kalvon::test {

// The bytes of the file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's content with `bytes` (creating it).
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Every regular file directly in `dir`, by name, with its bytes.
std::map<std::string, std::string> folderSnapshot(const std::string& dir);

// Copies the files and folders of `from` into `to` (created when missing),
// replacing files of the same name; links are copied as links. Throws
// std::filesystem::filesystem_error when it fails.
void copyFolder(const std::string& from, const std::string& to);

#ifdef __linux__
// Sets or clears the immutable flag; false when the file system or the
// process's rights do not allow it.
bool setImmutable(const std::string& path, bool on);
#endif

}  // namespace kalvon::test
