// One listing of a folder for a whole operation: every question about the
// folder's files after the first is answered from it, what goes through the
// snapshot keeps it current (a listing left stale would have the next step
// delete or replace a file by a name that is gone, or miss one just made),
// and the names the disk must answer for are asked of it each time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/FolderSnapshot.h"
#include "paradox/replace/FileReplacement.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

// Counts the listings and the looks at single paths that reach the disk.
class CountingFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::vector<DirEntry> list(const std::string& dir) override {
    ++listings;
    return ForwardingFileSystem::list(dir);
  }
  bool exists(const std::string& path) override {
    ++looks[path];
    return ForwardingFileSystem::exists(path);
  }
  bool isDirectory(const std::string& path) override {
    ++looks[path];
    return ForwardingFileSystem::isDirectory(path);
  }
  void remove(const std::string& path) override {
    if (failRemoval)
      throw EDBEngineError("Cannot delete " + path + ": Input/output error", ErrorKind::IoError);
    ForwardingFileSystem::remove(path);
  }
  int listings = 0;
  std::map<std::string, int> looks;
  bool failRemoval = false;
};

std::vector<std::string> namesOf(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  return names;
}

void touch(const std::string& path) {
  kalvon::test::writeFile(path, "x");
}

bool isJournal(const std::string& name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".~kj";
}

TEST(FolderSnapshot, OneListingAnswersEveryQuestionAboutTheFolder) {
  kalvon::test::TempDir dir;
  touch(dir.file("ugyfel.DB"));
  touch(dir.file("ugyfel.PX"));
  fs::create_directory(dir.file("sub"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path());

  EXPECT_EQ(namesOf(snapshot.list(dir.path())),
            (std::vector<std::string>{"sub", "ugyfel.DB", "ugyfel.PX"}));
  EXPECT_EQ(namesOf(snapshot.list(dir.path() + "/")), namesOf(snapshot.list(dir.path())));
  EXPECT_TRUE(snapshot.exists(dir.file("ugyfel.PX")));
  EXPECT_TRUE(snapshot.exists(dir.path() + "//ugyfel.DB"));  // a folder typed with two
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.XG0")));
  EXPECT_FALSE(snapshot.exists(dir.file("sub")));
  EXPECT_TRUE(snapshot.isDirectory(dir.file("sub")));
  EXPECT_FALSE(snapshot.isDirectory(dir.file("ugyfel.DB")));
  EXPECT_TRUE(snapshot.isDirectory(dir.path()));

  EXPECT_EQ(disk.listings, 1);
  EXPECT_TRUE(disk.looks.empty()) << disk.looks.begin()->first;
}

TEST(FolderSnapshot, WhatGoesThroughItKeepsItCurrent) {
  kalvon::test::TempDir dir;
  touch(dir.file("ugyfel.DB"));
  touch(dir.file("ugyfel.PX"));
  touch(dir.file("ugyfel.XG0"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path());
  ASSERT_EQ(snapshot.list(dir.path()).size(), 3u);

  snapshot.remove(dir.file("ugyfel.PX"));
  snapshot.create(dir.file("ugyfel.PX.~kt1"))->close();
  snapshot.rename(dir.file("ugyfel.PX.~kt1"), dir.file("ugyfel.PX2"));
  snapshot.rename(dir.file("ugyfel.PX2"), dir.file("ugyfel.XG0"));  // replaces it
  snapshot.createFolder(dir.file("ugyfel.set-aside-1"));

  const std::vector<std::string> want = {"ugyfel.DB", "ugyfel.XG0", "ugyfel.set-aside-1"};
  EXPECT_EQ(namesOf(snapshot.list(dir.path())), want);
  EXPECT_EQ(disk.listings, 1);
  // As the disk has it.
  EXPECT_EQ(namesOf(FileSystem::real().list(dir.path())), want);
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.PX")));
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.PX.~kt1")));
  EXPECT_TRUE(snapshot.exists(dir.file("ugyfel.XG0")));
  EXPECT_TRUE(snapshot.isDirectory(dir.file("ugyfel.set-aside-1")));
  EXPECT_TRUE(disk.looks.empty());

  // Moved out of the folder: gone from it; moved in from elsewhere: the
  // folder is listed again, as what came is not known.
  snapshot.rename(dir.file("ugyfel.XG0"), dir.file("ugyfel.set-aside-1/ugyfel.XG0"));
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.XG0")));
  EXPECT_EQ(disk.listings, 1);
  snapshot.rename(dir.file("ugyfel.set-aside-1/ugyfel.XG0"), dir.file("ugyfel.XG1"));
  EXPECT_TRUE(snapshot.exists(dir.file("ugyfel.XG1")));
  EXPECT_EQ(disk.listings, 2);
}

TEST(FolderSnapshot, AChangeWhoseOutcomeIsUnknownListsTheFolderAgain) {
  kalvon::test::TempDir dir;
  touch(dir.file("ugyfel.PX"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path());
  ASSERT_TRUE(snapshot.exists(dir.file("ugyfel.PX")));
  disk.failRemoval = true;
  EXPECT_THROW(snapshot.remove(dir.file("ugyfel.PX")), EDBEngineError);
  fs::remove(dir.file("ugyfel.PX"));  // what the failed call may have done after all
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.PX")));
  EXPECT_EQ(disk.listings, 2);
}

// A file another program makes after the listing is not in it, except for
// the names the disk answers for (a journal that appears as another process
// commits): those are looked at each time.
TEST(FolderSnapshot, NamesTheDiskAnswersForAreAskedOfIt) {
  kalvon::test::TempDir dir;
  touch(dir.file("ugyfel.DB"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path(), isJournal);
  ASSERT_EQ(snapshot.list(dir.path()).size(), 1u);
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.~kj")));
  touch(dir.file("ugyfel.~kj"));
  touch(dir.file("ugyfel.XG0"));
  EXPECT_TRUE(snapshot.exists(dir.file("ugyfel.~kj")));
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.XG0")));
  EXPECT_EQ(disk.looks[dir.file("ugyfel.~kj")], 2);
  EXPECT_EQ(disk.listings, 1);
}

// Looked at again (as a caller does once it holds the lock that keeps
// others from making or removing the file), a file made or removed beside
// the snapshot since its listing is seen as the disk has it now.
TEST(FolderSnapshot, AFileLookedAtAgainIsAsTheDiskHasItNow) {
  kalvon::test::TempDir dir;
  touch(dir.file("ugyfel.DB"));
  touch(dir.file("csoport.~kj"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path());
  ASSERT_EQ(snapshot.list(dir.path()).size(), 2u);
  touch(dir.file("ugyfel.~kj"));
  fs::remove(dir.file("csoport.~kj"));
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.~kj")));  // stale, until looked at again
  snapshot.lookAgain(dir.file("ugyfel.~kj"));
  snapshot.lookAgain(dir.file("csoport.~kj"));
  EXPECT_TRUE(snapshot.exists(dir.file("ugyfel.~kj")));
  EXPECT_FALSE(snapshot.exists(dir.file("csoport.~kj")));
  EXPECT_EQ(namesOf(snapshot.list(dir.path())),
            (std::vector<std::string>{"ugyfel.DB", "ugyfel.~kj"}));
  EXPECT_EQ(disk.listings, 2);  // the new file's kind comes with a new listing
}

#ifndef _WIN32  // a Windows folder holds one spelling of a name
// A name the listing holds in another letter case only is asked of the disk,
// which answers as the system matches names.
TEST(FolderSnapshot, AnotherSpellingIsAskedOfTheDisk) {
  kalvon::test::TempDir dir;
  touch(dir.file("UGYFEL.PX"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path());
  EXPECT_FALSE(snapshot.exists(dir.file("ugyfel.PX")));
  EXPECT_EQ(disk.looks[dir.file("ugyfel.PX")], 1);
  EXPECT_TRUE(snapshot.exists(dir.file("UGYFEL.PX")));
  EXPECT_EQ(disk.looks.size(), 1u);
}

// A link is listed as itself; whether it leads to a folder is the disk's to
// say.
TEST(FolderSnapshot, WhereALinkLeadsIsAskedOfTheDisk) {
  kalvon::test::TempDir dir;
  fs::create_directory(dir.file("target"));
  fs::create_directory_symlink(dir.file("target"), dir.file("ugyfel.XG0"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path());
  EXPECT_TRUE(snapshot.exists(dir.file("ugyfel.XG0")));  // a link, as exists() counts one
  EXPECT_TRUE(snapshot.isDirectory(dir.file("ugyfel.XG0")));
  EXPECT_EQ(disk.looks[dir.file("ugyfel.XG0")], 1);
}
#endif

// Paths outside the folder, and the folder's own files reached through
// another spelling of its path, go to the disk.
TEST(FolderSnapshot, OtherFoldersGoToTheDisk) {
  kalvon::test::TempDir dir;
  fs::create_directory(dir.file("db"));
  touch(dir.file("db/a.DB"));
  touch(dir.file("other.DB"));
  CountingFileSystem disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.file("db"));
  EXPECT_TRUE(snapshot.exists(dir.file("other.DB")));
  EXPECT_TRUE(snapshot.exists(dir.file("db/./a.DB")));
  EXPECT_EQ(namesOf(snapshot.list(dir.path())), (std::vector<std::string>{"db", "other.DB"}));
  EXPECT_EQ(disk.listings, 1);
  EXPECT_EQ(disk.looks.size(), 2u);
}

// Another process's recovery that deletes a new temporary file in the moment
// before it is locked (taking it for a crash's leftover) is seen by the lock
// itself, not by a look at the listing, which still holds the file: the
// replacement makes another one, and its commit puts the new file in place.
TEST(FolderSnapshot, ATemporaryFileDeletedBeforeItsLockIsMadeAgain) {
  class DeletedOnceMade final : public ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    std::unique_ptr<WritableFile> create(const std::string& path) override {
      auto file = ForwardingFileSystem::create(path);
      if (!deleted && path.find(".PX.~kt") != std::string::npos) {
        deleted = true;
        fs::remove(path);  // as another process would, behind the snapshot
      }
      return file;
    }
    bool deleted = false;
  };
  kalvon::test::TempDir dir;
  touch(dir.file("ugyfel.DB"));
  DeletedOnceMade disk(FileSystem::real());
  FolderSnapshot snapshot(disk, dir.path());
  ASSERT_EQ(snapshot.list(dir.path()).size(), 1u);
  {
    FileReplacement rep(snapshot, dir.path(), "ugyfel");
    auto px = rep.create("ugyfel.PX");
    px->append("new", 3);
    rep.commit();
  }
  EXPECT_TRUE(disk.deleted);
  EXPECT_EQ(kalvon::test::readFile(dir.file("ugyfel.PX")), "new");
}

}  // namespace
