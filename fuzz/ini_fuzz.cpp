// libFuzzer entry point for the INI reader (src/app/IniFile.h): the input is
// written as Kalvon.ini into a private temporary folder and the program's one
// value is read from it (ReadDefaultDatabaseFolder), as at start-up. The
// reader documents no exception (a file it cannot use gives the default), so
// any exception is a finding, as are crashes, hangs, sanitizer reports and a
// value that is not valid UTF-8 or longer than kIniValueMaxChars characters.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/MemoryFileSystem.h"
#include "app/IniFile.h"

namespace {

std::string g_dir;

void removeFolder() {
  std::remove((g_dir + "/" + kalvon::kIniFileName).c_str());
  rmdir(g_dir.c_str());
}

const std::string& folder() {
  if (g_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalvon-ini-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    g_dir = pattern;
    std::atexit(removeFolder);
  }
  return g_dir;
}

// The number of UTF-8 characters of `s`, or -1 when it is not valid UTF-8.
long utf8Length(const std::string& s) {
  long chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > s.size()) return -1;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    i += n;
  }
  return chars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = folder();
  const std::string path = dir + "/" + kalvon::kIniFileName;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  const std::string value = kalvon::ReadDefaultDatabaseFolder(dir);
  if (value != dir + "/Data") {
    const long chars = utf8Length(value);
    if (chars < 0) fuzzing::propertyFailed("the value is valid UTF-8");
    if (static_cast<std::size_t>(chars) > kalvon::kIniValueMaxChars)
      fuzzing::propertyFailed("the value is at most kIniValueMaxChars characters");
  }
  return 0;
}
