// Creating a table with its records: another program's table made meanwhile
// under the same name stays, and ours is refused, leaving nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::readFile;
using kalvon::test::TempDir;
using kalvon::test::writeFile;

namespace {

FileSystem& disk() {
  return FileSystem::real();
}

// Another program creates the same table while ours is being written:
// theirs stays, ours is refused and leaves nothing behind.
TEST(TableWriting, TableCreatedMeanwhileElsewhereIsNotReplaced) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}};
  int next = 0;
  try {
    createTableWithRecords(disk(), dir.path(), "uj", fields, 1, hu, [&](std::uint8_t* r) {
      if (next == 0) writeFile(dir.file("UJ.DB"), "theirs");
      if (next == 3) return false;
      encodeInteger(fields[0], next++, r);
      return true;
    });
    FAIL() << "the table was replaced";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("already exists"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(dir.file("UJ.DB")), "theirs");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"UJ.DB"});
}

}  // namespace
