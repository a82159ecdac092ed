// isReplacementFileOf (ReplacementNames.h): which names in a folder tell that a rewrite of a table
// is unfinished. It must know the names a replacement really writes, and no
// others: a table's own files, another table's leftovers and lookalikes are
// not its.
#include <gtest/gtest.h>

#include <string>

#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/replace/ReplacementNames.h"
#include "support/TempDir.h"

namespace {

using paradox::isReplacementFileOf;

TEST(ReplacementNames, TheJournalAndTemporariesOfTheTablesFilesOnly) {
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {"ugyfel.~kj", true},
      {"ugyfel.DB.~kt1234-7", true},
      {"ugyfel.PX.~kt1-1", true},
      {"UGYFEL.XG0.~kt77-2", true},  // a table file in another letter case
      {"ugyfel.Y01.~kt5-9", true},
      {"ugyfel.DB", false},  // the table itself
      {"ugyfel.PX", false},
      {"ugyfel2.~kj", false},        // another table's journal
      {"ugyfel2.DB.~kt1-1", false},  // another table's temporary
      {"cimke.PX.~kt1-1", false},
      {"ugyfel.SRT.~kt1-1", false},  // a sort's scratch file, not a
                                     // table file
      {"ugyfel.txt.~kt1-1", false},
      {"ugyfel.DB.~kt12", false},  // lookalikes without the process
                                   // and counter
      {"ugyfel.DB.~ktx-1", false},
      {"ugyfel.~kj.~kt1-2", false},  // the journal's own temporary:
                                     // not yet committed
      {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isReplacementFileOf(c.name, "ugyfel"), c.ours) << c.name;
}

TEST(ReplacementNames, EveryFileAReplacementWritesIsKnownAsIts) {
  kalvon::test::TempDir dir;
  paradox::FileSystem& fs = paradox::FileSystem::real();
  paradox::FileReplacement replacement(fs, dir.path(), "ugyfel");
  replacement.create("ugyfel.DB")->append("new", 3);
  replacement.create("ugyfel.PX")->append("new", 3);
  replacement.create("ugyfel.XG0")->append("new", 3);
  int written = 0;
  for (const auto& e : fs.list(dir.path())) {
    ++written;
    EXPECT_TRUE(isReplacementFileOf(e.name, "ugyfel")) << e.name;
    EXPECT_FALSE(isReplacementFileOf(e.name, "cimke")) << e.name;
  }
  EXPECT_EQ(written, 3);
}

}  // namespace
