// The few operating-system services the application shell needs: the path of
// the running executable, the shell's special folders and folder creation.
// Everything that differs between Linux and Windows stays in Platform.cpp.
#pragma once

#include <filesystem>
#include <string>

namespace kalvon::platform {

// The shell's identifier of the folder for application data shared by all
// users (CSIDL_COMMON_APPDATA).
inline constexpr int kCsidlCommonAppData = 0x23;

// The full path of the running executable; empty when the system cannot say.
std::string ExecutablePath();

// The path of a shell folder, or the empty text when the system has none.
// On Linux only the common application data folder is known ("/var/lib").
std::string SpecialFolderPath(int csidl);

// True when `path` names an existing folder (a file of that name does not
// count; a link to a folder does).
bool IsDirectory(const std::string& path);

// Creates the folder with any missing parents (mkdir -p). True when the
// folder exists afterwards.
bool CreateDirectories(const std::string& path);

// A UTF-8 path as the standard library's path type (on Windows a plain
// std::string would be read in the ANSI code page).
std::filesystem::path FsPath(const std::string& utf8);

// Letter case folded by the system's rule (on Windows the locale-aware
// CharLowerW, which lowers accented capitals too); other systems keep the
// text as it is, since their file names are case-sensitive.
std::string FoldedForFileNames(const std::string& utf8);

#ifdef _WIN32
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);
#endif

}  // namespace kalvon::platform
