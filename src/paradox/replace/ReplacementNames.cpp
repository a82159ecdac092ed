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
#include <cstdint>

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

// The seal of a temporary name: eight hex digits of an FNV-1a hash of
// everything before it ("ugyfel.DB.~kt1234-7"), lower case.
std::string sealOf(const std::string& unsealed) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : unsealed) h = (h ^ c) * 16777619u;
  static const char digits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4) out[i] = digits[h & 0xF];
  return out;
}

struct TemporaryParts {
  std::string finalName;
  std::string unsealed;  // the name without its seal
  std::string seal;      // empty in a name an earlier version made
};

// "<final>.~kt<pid>-<n>" with an optional "-<seal>".
std::optional<TemporaryParts> partsOf(const std::string& name) {
  const std::size_t at = name.rfind(kTempMarker);
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string tail = name.substr(at + kTempMarker.size());
  const std::size_t dash = tail.find('-');
  if (dash == std::string::npos || !allDigits(tail.substr(0, dash))) return std::nullopt;
  const std::size_t second = tail.find('-', dash + 1);
  const std::string counter =
      tail.substr(dash + 1, second == std::string::npos ? second : second - dash - 1);
  if (!allDigits(counter)) return std::nullopt;
  TemporaryParts parts;
  parts.finalName = name.substr(0, at);
  if (second == std::string::npos) {
    parts.unsealed = name;
    return parts;
  }
  parts.seal = tail.substr(second + 1);
  if (parts.seal.size() != 8) return std::nullopt;
  parts.unsealed = name.substr(0, at + kTempMarker.size() + second);
  return parts;
}

}  // namespace

std::string temporaryNameFor(const std::string& finalName) {
  static std::atomic<unsigned long> counter{0};
  const std::string unsealed =
      finalName + kTempMarker + std::to_string(processId()) + "-" + std::to_string(++counter);
  return unsealed + "-" + sealOf(unsealed);
}

std::optional<std::string> finalNameOfTemporary(const std::string& name) {
  std::optional<TemporaryParts> parts = partsOf(name);
  if (!parts) return std::nullopt;
  return std::move(parts->finalName);
}

bool isSealedTemporaryName(const std::string& name) {
  const std::optional<TemporaryParts> parts = partsOf(name);
  return parts && !parts->seal.empty() && parts->seal == sealOf(parts->unsealed);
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
