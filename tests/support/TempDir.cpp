// Temporary test folders and the copy of fixture tables into them.
#include "support/TempDir.h"

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kalvon::test {
namespace {

// Gives the owner every right on each folder below `dir`, so that
// remove_all can empty folders a test made read-only.
void unlockTree(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) unlockTree(it->path());
  }
}

}  // namespace

#ifdef _WIN32
// A fresh folder under the system's temporary folder, named after the
// process and a counter; its path is UTF-8 with forward slashes after the
// base, as the tests join names with "/".
TempDir::TempDir(Place) {
  wchar_t base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH, base);
  const fs::path root = n == 0 ? fs::current_path() : fs::path(std::wstring(base, n));
  static unsigned counter = 0;
  for (unsigned tries = 0; tries < 1000; ++tries) {
    const fs::path candidate = root / ("kalvon-test-" + std::to_string(GetCurrentProcessId()) +
                                       "-" + std::to_string(++counter));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      const std::u8string utf8 = candidate.u8string();
      path_.assign(utf8.begin(), utf8.end());
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + root.string());
}
#else
TempDir::TempDir(Place place) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  if (place == Place::Memory && ::access("/dev/shm", W_OK | X_OK) == 0) pattern = "/dev/shm";
  pattern += "/kalvon-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder from " + pattern);
  }
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  const fs::path dir(std::u8string(path_.begin(), path_.end()));
  unlockTree(dir);
  fs::remove_all(dir, ec);
}

std::string fixturesDir() {
  return KALVON_FIXTURES_DIR;
}

bool fixturesAvailable() {
  std::error_code ec;
  return fs::is_directory(fixturesDir(), ec);
}

std::string worldFixturesDir() {
  return KALVON_WORLD_FIXTURES_DIR;
}

bool worldFixturesAvailable() {
  std::error_code ec;
  return fs::is_directory(worldFixturesDir(), ec);
}

void copyFixtures(const std::string& subdir, const std::string& dest) {
  const fs::path from = subdir.empty() ? fs::path(fixturesDir()) : fs::path(fixturesDir()) / subdir;
  if (!fs::is_directory(from)) {
    throw std::runtime_error("fixtures folder " + from.string() + " not found");
  }
  fs::create_directories(dest);
  fs::copy(from, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::permissions(dest, fs::perms::owner_write, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  }
}

}  // namespace kalvon::test
