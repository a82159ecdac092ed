// The names of a table's files: every real extension in any letter case is
// the table's, and names that only look like one are left alone, wherever
// the engine asks (listing a table's files, trusting a journal, finding its
// secondary indexes, deleting a dropped table's files).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "paradox/format/TableFileNames.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Folder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

struct NameCase {
  const char* name;
  bool tables;  // one of the files of table "statusz"
};

const NameCase kNames[] = {
    // Every kind of file a table has, in the cases real folders mix.
    {"statusz.DB", true},
    {"statusz.db", true},
    {"STATUSZ.Db", true},
    {"statusz.PX", true},
    {"statusz.px", true},
    {"statusz.MB", true},
    {"statusz.mb", true},
    {"statusz.VAL", true},
    {"statusz.val", true},
    {"statusz.TV", true},
    {"statusz.tv", true},
    {"statusz.FAM", true},
    {"statusz.Fam", true},
    {"statusz.X01", true},  // single-field indexes: the field number in hex
    {"statusz.Y01", true},
    {"statusz.X05", true},
    {"statusz.x0a", true},
    {"statusz.X1F", true},
    {"statusz.yff", true},
    {"statusz.XG0", true},  // composite indexes: the slot, one hex digit
    {"statusz.YG0", true},
    {"statusz.xg9", true},
    {"statusz.XGA", true},
    {"statusz.YGc", true},
    {"statusz.XGF", true},
    // Look-alikes, which must be left alone.
    {"statusz.X5", false},  // one digit without G
    {"statusz.Y5", false},
    {"statusz.XG12", false},  // two digits after G
    {"statusz.YG10", false},
    {"statusz.X123", false},  // three digits
    {"statusz.X00", false},   // no field 0
    {"statusz.Y00", false},
    {"statusz.XG", false},  // no digit
    {"statusz.X", false},
    {"statusz.XGG", false},  // not hex
    {"statusz.X0G", false},
    {"statusz.XZ1", false},
    {"statusz.Z01", false},
    {"statusz.DBF", false},  // other programs' files
    {"statusz.DBT", false},
    {"statusz.PXX", false},
    {"statusz.txt", false},
    {"statusz.DB.bak", false},
    {"statusz.", false},
    {"statusz", false},
    {"statusz2.DB", false},  // another table
    {"statusz.2.DB", false},
    {"status.DB", false},
    {"xstatusz.PX", false},
    {"statusz.DB.~kt12-3", false},  // a replacement's temporary file
    {"statusz.~kj", false},
    {"../statusz.DB", false},
    {"statusz.DB/", false},
};

TEST(TableFileNames, EveryRealExtensionInAnyCaseAndNoLookAlike) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTableFamilyFile(c.name, "statusz"), c.tables);
    EXPECT_EQ(isTableFamilyFile(c.name, "STATUSZ"), c.tables);  // the base in any case too
  }
}

// What the engine writes, it recognizes, and reads back the number it wrote.
TEST(TableFileNames, EveryIndexNameTheEngineWritesIsRecognizedAndReadsBack) {
  for (int slot = 0; slot < 16; ++slot) {
    for (bool y : {false, true}) {
      const std::string ext = compositeIndexExtension(slot, y);
      EXPECT_TRUE(isSecondaryIndexExtension(ext)) << ext;
      EXPECT_EQ(secondaryIndexNumber(ext), slot) << ext;
    }
  }
  for (int field = 1; field < 256; ++field) {
    for (bool y : {false, true}) {
      const std::string ext = singleFieldIndexExtension(field, y);
      EXPECT_TRUE(isSecondaryIndexExtension(ext)) << ext;
      EXPECT_EQ(secondaryIndexNumber(ext), field) << ext;
      SecondaryIndexDef def;
      def.composite = false;
      def.fieldNumbers = {field};
      EXPECT_EQ(secondaryIndexExtension(def, 0, y), ext);
    }
  }
  EXPECT_THROW(compositeIndexExtension(16, false), EDBEngineError);
  EXPECT_THROW(singleFieldIndexExtension(0, false), EDBEngineError);
  EXPECT_THROW(singleFieldIndexExtension(256, false), EDBEngineError);
}

// A folder holding a table's files and look-alikes: the table's files are
// exactly the real ones, and a secondary index is found only in a real name.
TEST(TableFileNames, AFolderListsOnlyTheTablesOwnFiles) {
  kalvon::test::TempDir dir;
  std::set<std::string> expected;
  for (const NameCase& c : kNames) {
    const std::string name = c.name;
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) continue;
    std::ofstream(dir.file(name)) << "x";
    if (c.tables) expected.insert(name);
  }
  const auto found = familyFiles(FileSystem::real(), dir.path(), "statusz");
  // A folder whose names differ only in case may hold one of them (Windows).
  for (const std::string& name : found) EXPECT_TRUE(expected.count(name)) << name;
  for (const char* lookAlike : {"statusz.X5", "statusz.XG12", "statusz.X00", "statusz.DBF"})
    EXPECT_EQ(std::count(found.begin(), found.end(), lookAlike), 0) << lookAlike;
  EXPECT_GE(found.size(), 10u);
}

// Every file of the real tables belongs to its table by these rules.
TEST(TableFileNames, EveryFileOfTheRealTablesIsItsTables) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kalvon::test::worldFixturesDir())) {
    if (!e.is_regular_file() || e.path().filename() == "README.md") continue;
    const std::string name = e.path().filename().string();
    const std::string base = name.substr(0, name.rfind('.'));
    EXPECT_TRUE(isTableFamilyFile(name, base)) << e.path();
    ++files;
  }
  EXPECT_GT(files, 400);
}

}  // namespace
