// Temporary folders for tests, and access to the real Paradox tables kept in
// the shared fixtures folder (KALVON_FIXTURES_DIR).
//
// A TempDir is created empty under $TMPDIR (or /tmp), or in memory, and
// removed with all it holds when it goes out of scope, even when a test left
// read-only files or folders in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kalvon::test {

class TempDir {
 public:
  // Where the folder lives. In memory it is on /dev/shm where there is one
  // (flushes cost nothing there, and the robustness campaign flushes a lot);
  // elsewhere, and on Windows, it is on the disk like the default.
  enum class Place { Disk, Memory };

  explicit TempDir(Place place = Place::Disk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The fixtures folder (may not exist on a machine without the shared data).
std::string fixturesDir();
bool fixturesAvailable();

// The real tables gathered from several public sources, one folder per
// source (KALVON_WORLD_FIXTURES_DIR; may be absent too).
std::string worldFixturesDir();
bool worldFixturesAvailable();

// Copies the fixtures folder `subdir` (e.g. "db"; "" for all of it) into
// `dest`, creating `dest` when missing. Copies get the owner's write bit so
// that tests may change them. Throws std::runtime_error when it fails.
void copyFixtures(const std::string& subdir, const std::string& dest);

}  // namespace kalvon::test

// Put first in a test that needs the fixtures: skips it with a clear message
// when they are absent.
#define KALVON_REQUIRE_FIXTURES()                                             \
  do {                                                                        \
    if (!::kalvon::test::fixturesAvailable())                                 \
      GTEST_SKIP() << "fixtures folder ../shared/fixtures/paradox not found"; \
  } while (0)

#define KALVON_REQUIRE_WORLD_FIXTURES()                                             \
  do {                                                                              \
    if (!::kalvon::test::worldFixturesAvailable())                                  \
      GTEST_SKIP() << "fixtures folder ../shared/fixtures/paradox-world not found"; \
  } while (0)
