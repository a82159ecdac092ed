// The shop's engine's lock and control files: which names they are, what a
// folder's listing says of each (held, stale, not a file, size, time), and
// which held files stop a change of the folder. Holders are other processes
// holding the file as that engine does (support/LockHolder.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "paradox/table/EngineLockFiles.h"

#ifndef _WIN32
#include <utime.h>
#endif

#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "support/Files.h"
#include "support/LockHolder.h"
#include "support/TempDir.h"

namespace {

using kalvon::test::EngineFileHolder;
using kalvon::test::TempDir;
using kalvon::test::writeFile;
using paradox::engineLockFiles;
using paradox::heldFolderControlFile;

// Makes real files in temporary folders, has some of them held by an EngineFileHolder, and checks
// what the lock-file functions and FileSystem then report. Order matters there: a file is written
// first, then held, and held() is asserted before the question is put. Tests that need a folder
// make their own, so none relies on files left by another.
paradox::FileSystem& fs() {
  return paradox::FileSystem::real();
}

TEST(EngineLockFiles, NamesAreMatchedInAnyLetterCase) {
  // An LCK extension needs something before it, so .LCK alone is no lock file. NET counts only in
  // the full name PDOXUSRS.NET, and nothing may follow the extension, not even a blank.
  const struct {
    const char* name;
    bool lockFile, folderControl;
  } cases[] = {
      {"PDOXUSRS.LCK", true, true},
      {"pdoxusrs.lck", true, true},
      {"Paradox.Lck", true, true},
      {"PDOXUSRS.NET", true, true},
      {"pdoxusrs.net", true, true},
      {"UGYFEL.LCK", true, false},
      {"ugyfel.lck", true, false},
      {"a.LcK", true, false},
      {".LCK", false, false},
      {"LCK", false, false},
      {"PDOXUSRS.LCK.bak", false, false},
      {"OTHER.NET", false, false},
      {"PDOXUSRS.NE", false, false},
      {"ugyfel.DB", false, false},
      {"PDOXUSRS", false, false},
      {"ugyfel.LCK ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paradox::isEngineLockFileName(c.name), c.lockFile) << c.name;
    EXPECT_EQ(paradox::isFolderControlFileName(c.name), c.folderControl) << c.name;
  }
}

TEST(EngineLockFiles, ListingTellsHeldStaleAndNotAFileWithSizeAndTime) {
  TempDir dir;
  writeFile(dir.file("pdoxusrs.net"), "net");
  writeFile(dir.file("PARADOX.LCK"), "paradox lock");
  writeFile(dir.file("PDOXUSRS.LCK"), std::string(2048, 'x'));
  writeFile(dir.file("UGYFEL.LCK"), "");
  writeFile(dir.file("ugyfel.DB"), "not a lock file");
  // A folder with a lock file's name must still be listed, but marked as not a file.
  std::filesystem::create_directory(dir.file("keret.lck"));
#ifndef _WIN32
  // Set after the file is written, as writing would move the time again. Both members, access and
  // modification, get the same second.
  const utimbuf when{1700000000, 1700000000};
  ASSERT_EQ(::utime(dir.file("PDOXUSRS.LCK").c_str(), &when), 0);
#endif
  // One holder for each way of locking, as either has to count as held. Both last until the test
  // ends.
  EngineFileHolder net(dir.file("pdoxusrs.net"), HoldBy::Flock);
  EngineFileHolder paradoxLock(dir.file("PARADOX.LCK"), HoldBy::RecordLock);
  ASSERT_TRUE(net.held() && paradoxLock.held());

  const auto files = engineLockFiles(fs(), dir.path());
  // The order is part of the check: folder-wide files first, then keret.lck before UGYFEL.LCK.
  // Sizes are the bytes written above, such as 12 for "paradox lock".
  const struct {
    const char* name;
    bool folderControl, notAFile, held;
    std::uint64_t size;
  } expected[] = {
      {"pdoxusrs.net", true, false, true, 3}, {"PDOXUSRS.LCK", true, false, false, 2048},
      {"PARADOX.LCK", true, false, true, 12}, {"keret.lck", false, true, false, 0},
      {"UGYFEL.LCK", false, false, false, 0},
  };
  // Asserted because the loop uses an index into files for expected as well.
  ASSERT_EQ(files.size(), std::size(expected));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const auto& e = expected[i];
    EXPECT_EQ(f.name, e.name);
    EXPECT_EQ(f.path, paradox::pathInFolder(dir.path(), e.name));
    EXPECT_EQ(f.folderControl, e.folderControl) << f.name;
    EXPECT_EQ(f.notAFile, e.notAFile) << f.name;
    EXPECT_EQ(f.held, e.held) << f.name;
    EXPECT_EQ(f.size, e.size) << f.name;
  }
#ifndef _WIN32
  // Index 1 is PDOXUSRS.LCK, the file whose time was set.
  EXPECT_EQ(files[1].modified, 1700000000);
#endif
  // Two of the five entries remain: two others are held, and keret.lck is a folder.
  EXPECT_EQ(paradox::staleLockFileLines(fs(), dir.path()),
            (std::vector<std::string>{
                "stale lock file " + paradox::pathInFolder(dir.path(), "PDOXUSRS.LCK") +
                    "; run locks --clean when the shop's program runs nowhere",
                "stale lock file " + paradox::pathInFolder(dir.path(), "UGYFEL.LCK") +
                    "; run locks --clean when the shop's program runs nowhere"}));
}

// Only the folder-wide files tell that the shop's program works in the
// folder; a table's own .LCK, a stale file and a folder of the name do not.
TEST(EngineLockFiles, HeldFolderWideFileIsNamedOthersAreNot) {
  const struct {
    const char* name;
    bool held;
    bool stops;
  } cases[] = {
      {"PDOXUSRS.LCK", true, true},   {"pdoxusrs.lck", true, true},   {"PARADOX.LCK", true, true},
      {"paradox.lck", true, true},    {"PDOXUSRS.NET", true, true},   {"PdoxUsrs.Net", true, true},
      {"PDOXUSRS.LCK", false, false}, {"PDOXUSRS.NET", false, false}, {"UGYFEL.LCK", true, false},
  };
  // Nine cases by two ways of locking give eighteen rounds, each with a fresh folder, so a file
  // from one round cannot answer for the next.
  for (const HoldBy by : {HoldBy::Flock, HoldBy::RecordLock}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by == HoldBy::Flock ? " flock" : " record lock") +
                   (c.held ? " held" : " stale"));
      TempDir dir;
      writeFile(dir.file(c.name), "lock");
      writeFile(dir.file("ugyfel.DB"), "table");
      // Stays empty for a stale case. Declared after dir, it is destroyed first, so the lock goes
      // before the folder.
      std::optional<EngineFileHolder> holder;
      if (c.held) {
        holder.emplace(dir.file(c.name), by);
        ASSERT_TRUE(holder->held());
      }
      const auto found = heldFolderControlFile(fs(), dir.path());
      if (c.stops) {
        // The name comes back as the folder spells it: pdoxusrs.lck, not its form in capitals.
        EXPECT_EQ(found, c.name);
      } else {
        EXPECT_EQ(found, std::nullopt);
      }
    }
  }
  TempDir dir;
  std::filesystem::create_directory(dir.file("PDOXUSRS.LCK"));
  EXPECT_EQ(heldFolderControlFile(fs(), dir.path()), std::nullopt);
  EXPECT_TRUE(paradox::staleLockFileLines(fs(), dir.path()).empty());
}

TEST(EngineLockFiles, HeldOpenAndFactsOfAPlainFile) {
  TempDir dir;
  writeFile(dir.file("a.lck"), "12345");
  EXPECT_FALSE(fs().isHeldOpen(dir.file("a.lck")));
  // A missing file and, next, a folder give false and no error, whereas fileFacts throws for a
  // missing file.
  EXPECT_FALSE(fs().isHeldOpen(dir.file("missing.lck")));
  EXPECT_FALSE(fs().isHeldOpen(dir.path()));
  EXPECT_EQ(fs().fileFacts(dir.file("a.lck")).size, 5u);
  try {
    fs().fileFacts(dir.file("missing.lck"));
    // Reached only if nothing was thrown; without it the test would pass in that case.
    ADD_FAILURE() << "no error for a missing file";
  } catch (const paradox::EDBEngineError& e) {
    EXPECT_EQ(e.kind(), paradox::ErrorKind::Missing);
  }
  {
    // The inner scope ends the hold, so the last check sees the same file free again.
    EngineFileHolder holder(dir.file("a.lck"), HoldBy::RecordLock);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(fs().isHeldOpen(dir.file("a.lck")));
  }
  EXPECT_FALSE(fs().isHeldOpen(dir.file("a.lck")));
}

}  // namespace
