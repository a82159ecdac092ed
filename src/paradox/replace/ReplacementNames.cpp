// The names of a replacement's own files (see ReplacementNames.h).
#include "paradox/replace/ReplacementNames.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>

#include "paradox/format/TableFileNames.h"

namespace paradox {

namespace {

const std::string kJournalSuffix = ".~kj";
const std::string kTempMarker = ".~kt";

bool allDigits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

long processId() {
#ifdef _WIN32
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

}  // namespace

std::string temporaryNameFor(const std::string& finalName) {
  static std::atomic<unsigned long> counter{0};
  return finalName + kTempMarker + std::to_string(processId()) + "-" + std::to_string(++counter);
}

std::optional<std::string> finalNameOfTemporary(const std::string& name) {
  const std::size_t at = name.rfind(kTempMarker);
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string tail = name.substr(at + kTempMarker.size());
  const std::size_t dash = tail.find('-');
  if (dash == std::string::npos || !allDigits(tail.substr(0, dash)) ||
      !allDigits(tail.substr(dash + 1))) {
    return std::nullopt;
  }
  return name.substr(0, at);
}

std::string journalNameOf(const std::string& tableBase) {
  return tableBase + kJournalSuffix;
}

std::optional<std::string> tableOfJournal(const std::string& name) {
  if (name.size() < kJournalSuffix.size() ||
      name.compare(name.size() - kJournalSuffix.size(), kJournalSuffix.size(), kJournalSuffix) != 0)
    return std::nullopt;
  return name.substr(0, name.size() - kJournalSuffix.size());
}

bool isReplacementFileOf(const std::string& name, const std::string& tableBase) {
  if (name == journalNameOf(tableBase)) return true;
  const std::optional<std::string> fin = finalNameOfTemporary(name);
  return fin && isTableFamilyFile(*fin, tableBase);
}

}  // namespace paradox
