// Deleting index files before a rebuild: letter case, directories, links,
// files held by another process, and the all-or-nothing rule for a group.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "maintenance/DeleteFile.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/LockHolder.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kalvon::BoxOwner;
using kalvon::maintenance::DeleteFileIfExists;
using kalvon::maintenance::DeleteFilesIfExist;
using kalvon::test::LockHolder;
using kalvon::test::RecordingHost;
using kalvon::test::setImmutable;
using kalvon::test::TempDir;
using kalvon::test::writeFile;

namespace {

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct PresenceCase {
  const char* what;
  std::vector<std::string> files;  // created before, as files
  std::vector<std::string> dirs;   // created before, as folders
  std::string asked;               // the name handed to DeleteFileIfExists
  std::set<std::string> left;      // what the folder holds afterwards
};

class DeleteFilePresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(DeleteFilePresence, DeletesEveryCaseVariantAndNothingElse) {
  const auto& c = GetParam();
  TempDir dir;
  for (const auto& f : c.files) writeFile(dir.file(f), "x");
  for (const auto& d : c.dirs) fs::create_directory(dir.file(d));
  RecordingHost host;

  EXPECT_TRUE(DeleteFileIfExists(dir.file(c.asked), host));
  EXPECT_TRUE(host.calls.empty()) << "no box for " << c.what;
  EXPECT_EQ(entries(dir.path()), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFilePresence,
    ::testing::Values(
        PresenceCase{"missing", {"ugyfel.DB"}, {}, "ugyfel.PX", {"ugyfel.DB"}},
        PresenceCase{"exact", {"ugyfel.DB", "ugyfel.PX"}, {}, "ugyfel.PX", {"ugyfel.DB"}},
        PresenceCase{"capitals", {"UGYFEL.PX", "ugyfel.XG0"}, {}, "ugyfel.PX", {"ugyfel.XG0"}},
        PresenceCase{"two spellings", {"ugyfel.PX", "Ugyfel.px"}, {}, "ugyfel.PX", {}},
        PresenceCase{"longer name",
                     {"ugyfel.PX1", "xugyfel.PX"},
                     {},
                     "ugyfel.PX",
                     {"ugyfel.PX1", "xugyfel.PX"}},
        PresenceCase{"directory", {}, {"ugyfel.PX"}, "ugyfel.PX", {"ugyfel.PX"}},
        PresenceCase{"directory in capitals", {}, {"UGYFEL.PX"}, "ugyfel.PX", {"UGYFEL.PX"}}),
    [](const auto& info) {
      std::string n = info.param.what;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST(DeleteFile, MissingFolderCountsAsMissingFile) {
  TempDir dir;
  RecordingHost host;
  EXPECT_TRUE(DeleteFileIfExists(dir.file("nincs/ugyfel.PX"), host));
  EXPECT_TRUE(host.calls.empty());
}

TEST(DeleteFile, RemovesALinkNeverItsTarget) {
  TempDir dir;
  fs::create_directory(dir.file("data"));
  fs::create_directory(dir.file("elsewhere"));
  writeFile(dir.file("elsewhere/target.PX"), "keep");
  fs::create_symlink(dir.file("elsewhere/target.PX"), dir.file("data/ugyfel.PX"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("data/ugyfel.XG0"));
  RecordingHost host;

  EXPECT_TRUE(DeleteFilesIfExist({dir.file("data/ugyfel.PX"), dir.file("data/ugyfel.XG0")}, host));
  EXPECT_TRUE(host.calls.empty());
  // The file link is gone, its target stays; a link to a folder is no file.
  EXPECT_EQ(entries(dir.file("data")), std::set<std::string>{"ugyfel.XG0"});
  EXPECT_TRUE(fs::exists(dir.file("elsewhere/target.PX")));
}

TEST(DeleteFile, FileLockedByAnotherProcessLeavesTheWholeGroup) {
  TempDir dir;
  const std::vector<std::string> names = {"ugyfel.PX", "ugyfel.XG0", "ugyfel.YG0", "ugyfel.XG1"};
  for (const auto& n : names) writeFile(dir.file(n), "x");
  LockHolder holder(dir.file("ugyfel.YG0"));
  ASSERT_TRUE(holder.locked());
  RecordingHost host;

  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(dir.file(n));
  EXPECT_FALSE(DeleteFilesIfExist(paths, host));

  EXPECT_EQ(host.log(), std::vector<std::string>{
                            "error@app:A következő file nem törölhető, valószínüleg használatban "
                            "van:\r\n" +
                            dir.file("ugyfel.YG0")});
  EXPECT_EQ(entries(dir.path()), std::set<std::string>(names.begin(), names.end()));
}

TEST(DeleteFile, FileTheSystemRefusesToDeleteLeavesTheWholeGroup) {
  TempDir dir;
  writeFile(dir.file("keretmarka.PX"), "x");
  writeFile(dir.file("keretmarka.XG0"), "x");
  const std::string stuck = dir.file("keretmarka.XG0");
  bool immutable = false;
  if (::geteuid() == 0) {
    immutable = setImmutable(stuck, true);
    if (!immutable) GTEST_SKIP() << "cannot make a file immutable here";
  } else {
    ::chmod(dir.path().c_str(), 0555);
  }
  RecordingHost host;
  const bool result = DeleteFilesIfExist({dir.file("keretmarka.PX"), stuck}, host);
  const auto left = entries(dir.path());
  if (immutable) setImmutable(stuck, false);
  ::chmod(dir.path().c_str(), 0755);

  EXPECT_FALSE(result);
  ASSERT_EQ(host.errors().size(), 1u);
  EXPECT_EQ(host.calls[0].owner, BoxOwner::Application);
  EXPECT_NE(host.errors()[0].find("\r\n" + dir.path() + "/keretmarka."), std::string::npos);
  EXPECT_EQ(left, (std::set<std::string>{"keretmarka.PX", "keretmarka.XG0"}));
}

TEST(DeleteFile, DeletionThatFailsAnywayIsReported) {
  TempDir dir;
  writeFile(dir.file("cimke.PX"), "x");
  kalvon::test::FaultyFileSystem faulty(paradox::FileSystem::real());
  faulty.failAt(1);
  RecordingHost host;

  EXPECT_FALSE(DeleteFileIfExists(dir.file("cimke.PX"), host, faulty));
  EXPECT_EQ(host.log(), std::vector<std::string>{"error@app:A következő file nem törölhető, "
                                                 "valószínüleg használatban van:\r\n" +
                                                 dir.file("cimke.PX")});
}

}  // namespace
