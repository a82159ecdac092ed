// Finding a table's files in a folder whose names mix letter cases: every
// spelling of a name is found, the exact one first; a folder of that name is
// none of them, and a missing folder is said, not taken for an empty one.
#include "paradox/table/Folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

std::vector<std::string> namesOf(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  return names;
}

TEST(Folder, FindsEverySpellingTheExactOneFirstAndNoFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;    // in the folder, as files
    std::vector<std::string> folders;  // in the folder, as folders
    std::vector<std::string> found;    // findEntries("ugyfel.PX")
  };
  const std::vector<Case> cases = {
      {"none", {"ugyfel.DB", "ugyfel.PX1", "xugyfel.PX"}, {}, {}},
      {"exact", {"ugyfel.DB", "ugyfel.PX"}, {}, {"ugyfel.PX"}},
      {"capitals", {"UGYFEL.PX"}, {}, {"UGYFEL.PX"}},
#ifndef _WIN32  // a Windows folder holds one spelling of a name
      {"exact after others",
       {"UGYFEL.PX", "Ugyfel.px", "ugyfel.PX"},
       {},
       {"ugyfel.PX", "UGYFEL.PX", "Ugyfel.px"}},
      {"a folder beside the file", {"ugyfel.PX"}, {"UGYFEL.PX"}, {"ugyfel.PX"}},
#endif
      {"only a folder", {}, {"ugyfel.PX"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    for (const auto& f : c.files) kalvon::test::writeFile(dir.file(f), "x");
    for (const auto& d : c.folders) fs::create_directory(dir.file(d));
    EXPECT_EQ(namesOf(findEntries(FileSystem::real(), dir.path(), "ugyfel.PX")), c.found);
    const auto first = findFile(FileSystem::real(), dir.path(), "ugyfel.PX");
    EXPECT_EQ(first.value_or("(none)"), c.found.empty() ? "(none)" : c.found.front());
  }
}

#ifndef _WIN32
// A link is found as itself, whatever it points to: whether a link to a
// folder counts is the caller's to say (the maintenance leaves it alone).
TEST(Folder, FindsALinkAsALink) {
  kalvon::test::TempDir dir;
  fs::create_directory(dir.file("elsewhere"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("ugyfel.PX"));
  const auto found = findEntries(FileSystem::real(), dir.path(), "ugyfel.PX");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "ugyfel.PX");
  EXPECT_TRUE(found[0].isSymlink);
  EXPECT_FALSE(found[0].isDirectory);
}
#endif

TEST(Folder, AMissingFolderIsMissing) {
  kalvon::test::TempDir dir;
  try {
    findFile(FileSystem::real(), dir.file("nincs"), "ugyfel.PX");
    ADD_FAILURE() << "a missing folder was searched";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Missing) << e.what();
  }
}

}  // namespace
