// What the command-line tests share beside running the program
// (support/CliRun.h) and the file helpers (support/Files.h): demo databases
// made once per test binary, the files that differ between two snapshots of
// a folder, the lines of a text.
#pragma once

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/CliRun.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace kalvon::test {

// The lines of `text`, each without its "\n".
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The names of the files of a snapshot that differ from another's (missing,
// added or changed); empty when both hold the same bytes.
inline std::vector<std::string> differingFiles(const std::map<std::string, std::string>& a,
                                               const std::map<std::string, std::string>& b) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) names.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.count(name)) names.push_back(name);
  }
  return names;
}

// A demo database made once per test binary with `demo DIR --clients 300
// --layout <layout>`; tests copy it with copyFolder and never change it.
inline const std::string& demoTemplate(const std::string& layout) {
  static TempDir root;
  static std::map<std::string, std::string> made;
  auto it = made.find(layout);
  if (it != made.end()) return it->second;
  const std::string dir = root.file(layout);
  const CliResult r = runCli({"demo", dir, "--clients", "300", "--layout", layout});
  if (r.status != 0) {
    std::ostringstream text;
    text << "demo " << layout << " failed: " << r;
    throw std::runtime_error(text.str());
  }
  return made.emplace(layout, dir).first->second;
}

}  // namespace kalvon::test
