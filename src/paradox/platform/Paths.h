// Paths as this system writes them, in one place for every layer: which
// characters separate folders, the separator this system writes, how a file
// name joins a folder and what a trailing separator leaves.
//
// Paths a user sees or types (the shop's folder, the files the boxes name)
// use this system's separator: '\' on Windows ("C:\Kalvon\Data\ugyfel.XG2"),
// '/' elsewhere; Windows takes '/' as a separator too. The engine joins its
// own paths with '/' (joinPath), which every system it runs on takes.
//
// Guarantee: only text is looked at; nothing here touches the disk.
#pragma once

#include <string>

namespace paradox {

// The separator this system writes between folders.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Whether `c` separates folders in a path on this system ('/', and on
// Windows '\' too).
inline bool isPathSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// The file `name` in the folder `dir` as this system writes it: the folder
// as given, this system's separator, the name; a folder that ends in a
// separator gets no second one.
inline std::string pathInFolder(const std::string& dir, const std::string& name) {
  if (!dir.empty() && isPathSeparator(dir.back())) return dir + name;
  return dir + kPathSeparator + name;
}

// The folder a typed path names, as file names are joined to it: one
// trailing separator dropped, a second one before it kept ("/" gives "",
// the root whose files are "" + "/" + name).
inline std::string withoutTrailingSeparator(std::string path) {
  if (!path.empty() && isPathSeparator(path.back())) path.pop_back();
  return path;
}

// The engine's own join: `dir`, '/', `name`, without a second '/' after a
// folder that ends in one.
inline std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace paradox
