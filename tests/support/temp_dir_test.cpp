// The temporary folders the other tests rely on: removed whole, read-only
// contents included, and fixtures copied into them writable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kalvon::test::writeFile;

namespace {

TEST(TempDirTest, RemovesEvenReadOnlyContents) {
  std::string path;
  {
    kalvon::test::TempDir dir;
    path = dir.path();
    fs::create_directories(dir.file("a/b"));
    writeFile(dir.file("a/b/f.DB"), "x");
    fs::permissions(dir.file("a/b"), fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(dir.file("a"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, CopiesFixturesWritable) {
  KALVON_REQUIRE_FIXTURES();
  kalvon::test::TempDir dir;
  kalvon::test::copyFixtures("db", dir.path());
  ASSERT_TRUE(fs::exists(dir.file("AREACODES.XG0")));
  EXPECT_EQ(fs::file_size(dir.file("AREACODES.DB")),
            fs::file_size(kalvon::test::fixturesDir() + "/db/AREACODES.DB"));
  EXPECT_NE(fs::status(dir.file("AREACODES.DB")).permissions() & fs::perms::owner_write,
            fs::perms::none);
}

}  // namespace
