// The statements the SQL executor carries out on real files: a repeated key
// refused with the table as it was, a CHAR column widened keeping its
// values, bad values and names refused before anything changes, and rows
// inserted together as one change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/sql/SqlExecutor.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::readFile;
using kalvon::test::TempDir;

namespace {

// Each test builds its tables in a temporary folder of its own by running SQL text through
// executeSql, or executeInserts for a batch, on the real file system this helper returns. Results
// are then judged from the disk, not from what the calls return: a statement that must fail is
// checked by comparing the .DB file's bytes before and after or by reading its header, and one
// that must succeed by opening a new TableReader. The byte copy has to be taken after the last
// accepted statement and before the first refused one, or the comparison would prove nothing.
FileSystem& disk() {
  return FileSystem::real();
}

TEST(TableWriting, DuplicateKeyIsRefusedAndTheTableStaysAsItWas) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  executeSql(disk(), dir.path(), "CREATE TABLE k(\r\n id INT,\r\n v CHAR(5),\r\nPRIMARY KEY (id));",
             hu);
  executeSql(disk(), dir.path(), "INSERT INTO k VALUES (1, 'a');", hu);
  // Opened in binary mode so that no byte is translated and even a change in the header would show
  // in the comparison.
  std::ifstream before(dir.file("k.DB"), std::ios::binary);
  const std::string bytesBefore((std::istreambuf_iterator<char>(before)), {});
  try {
    executeSql(disk(), dir.path(), "INSERT INTO k VALUES (1, 'b');", hu);
    FAIL() << "a duplicate key was accepted";
  } catch (const EDBEngineError& e) {
    // The error has to name both the table's file and the repeated key value, here 1 in
    // parentheses.
    EXPECT_NE(std::string(e.what()).find("k.DB"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(1)"), std::string::npos) << e.what();
  }
  std::ifstream after(dir.file("k.DB"), std::ios::binary);
  EXPECT_EQ(bytesBefore, std::string((std::istreambuf_iterator<char>(after)), {}));
  // A refused insert may leave neither a second table nor a file with ~k in its name in the
  // folder.
  EXPECT_EQ(listTables(disk(), dir.path()), std::vector<std::string>{"k"});
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("~k"), std::string::npos) << e.path();
}

// ALTER TABLE ... ALTER COLUMN widens a CHAR field keeping every value; a
// narrower size, a field of another type, a missing field or table is
// refused and the table stays as it was.
TEST(TableWriting, AlterColumnWidensACharFieldKeepingItsValues) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  executeSql(disk(), dir.path(), "CREATE TABLE k(id INT, v CHAR(5), PRIMARY KEY (id));", hu);
  executeSql(disk(), dir.path(), "INSERT INTO k VALUES (1, 'Ödön');", hu);
  // A row with no value goes through the widening too, and the record count below shows that it is
  // kept.
  executeSql(disk(), dir.path(), "INSERT INTO k VALUES (2, NULL);", hu);

  // The column was created as v and is named V here, so this passes only if names match regardless
  // of case.
  executeSql(disk(), dir.path(), "ALTER TABLE k ALTER COLUMN V CHAR(12);", hu);
  TableReader reader(disk(), dir.file("k.DB"));
  const auto& h = reader.header();
  ASSERT_EQ(h.fields.size(), 2u);
  EXPECT_EQ(h.fields[1].descSize, 12);
  const auto records = reader.readAll();
  ASSERT_EQ(records.size(), 2u);
  // Ödön is 4 characters but 6 bytes in UTF-8, so it fits CHAR(5) only because the size counts
  // bytes in the table's code page.
  EXPECT_EQ(formatField(h.fields[1], records[0].data() + h.fieldOffsets()[1], h.codePage, nullptr),
            "Ödön");
  // These 11 characters would not fit the old size of 5, so accepting them shows that the new size
  // holds for later inserts.
  executeSql(disk(), dir.path(), "INSERT INTO k VALUES (3, 'tizenkét b.');", hu);

  std::ifstream before(dir.file("k.DB"), std::ios::binary);
  const std::string bytesBefore((std::istreambuf_iterator<char>(before)), {});
  const struct {
    const char* statement;
    const char* says;
  } refused[] = {
      {"ALTER TABLE k ALTER COLUMN v CHAR(11);", "narrower"},
      {"ALTER TABLE k ALTER COLUMN id CHAR(20);", "not a CHAR field"},
      {"ALTER TABLE k ALTER COLUMN nincs CHAR(20);", "nincs"},
      {"ALTER TABLE nincs ALTER COLUMN v CHAR(20);", "nincs"},
  };
  // All four statements run on the same table and its bytes are compared once, after the last, so
  // a difference there does not tell which one caused it.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.statement);
    try {
      executeSql(disk(), dir.path(), c.statement, hu);
      ADD_FAILURE() << "accepted";
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  std::ifstream after(dir.file("k.DB"), std::ios::binary);
  EXPECT_EQ(bytesBefore, std::string((std::istreambuf_iterator<char>(after)), {}));
}

TEST(TableWriting, BadValuesAreRefusedBeforeAnythingChanges) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  executeSql(disk(), dir.path(),
             "CREATE TABLE t(\r\n id INT,\r\n nev CHAR(50),\r\n d DATE,\r\nPRIMARY KEY (id));", hu);
  // One character more than nev CHAR(50) takes.
  const std::string tooLong(51, 'x');
  // Each statement has one fault: 3000000000 is past the 32-bit limit of 2147483647, and Ω has no
  // place in code page 1250. The table is still empty at the UPDATE, so its unknown column must be
  // refused even with no row to change.
  const std::string cases[] = {
      "INSERT INTO t VALUES (1, '" + tooLong + "', NULL);",
      "INSERT INTO t (id, nincs) VALUES (1, 'x');",
      "INSERT INTO t VALUES ('egy', 'x', NULL);",
      "INSERT INTO t VALUES (1, 'x', '2023-02-30');",
      "INSERT INTO t VALUES (1, 'Ω', NULL);",
      "INSERT INTO t VALUES (3000000000, 'x', NULL);",
      "INSERT INTO nincs VALUES (1);",
      "UPDATE t SET nincs='N';",
      "ALTER TABLE t ADD nev CHAR(5);",
  };
  for (const auto& sql : cases) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(executeSql(disk(), dir.path(), sql, hu), EDBEngineError);
  }
  // No row from the refused inserts, and no fourth field from the refused ADD.
  EXPECT_EQ(TableReader(disk(), dir.file("t.DB")).header().numRecords, 0u);
  EXPECT_EQ(TableReader(disk(), dir.file("t.DB")).header().fields.size(), 3u);
}

// Several rows added as one change: all of them, in key order, or none.
TEST(TableWriting, InsertsIntoOneTableAreOneChange) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  executeSql(disk(), dir.path(), "CREATE TABLE k(\r\n id INT,\r\n v CHAR(5),\r\nPRIMARY KEY (id));",
             hu);
  // Key 2 is there first, so the accepted batch below has to put rows on both sides of it.
  executeSql(disk(), dir.path(), "INSERT INTO k VALUES (2, 'b');", hu);
  const std::string before = readFile(dir.file("k.DB"));
  // In the first four batches the opening insert of key 3 is good by itself, so the unchanged file
  // shows that a later failure takes it back as well. An UPDATE or a second table is refused in a
  // batch.
  const std::vector<std::vector<std::string>> refused = {
      {"INSERT INTO k VALUES (3, 'c');", "INSERT INTO k VALUES (2, 'x');"},  // a repeated key
      {"INSERT INTO k VALUES (3, 'c');", "INSERT INTO k VALUES (4, 'túl hosszú');"},
      {"INSERT INTO k VALUES (3, 'c');", "UPDATE k SET v='x';"},
      {"INSERT INTO k VALUES (3, 'c');", "INSERT INTO m VALUES (4, 'd');"},
      {"INSERT INTO nincs VALUES (3, 'c');"},
  };
  for (const auto& statements : refused) {
    SCOPED_TRACE(statements.back());
    EXPECT_THROW(executeInserts(disk(), dir.path(), statements), EDBEngineError);
    EXPECT_EQ(readFile(dir.file("k.DB")), before);
  }

  // Keys arrive as 3, 1, 4, and the second statement lists its columns in reverse, so values must
  // follow the named columns and not their position.
  executeInserts(disk(), dir.path(),
                 {"INSERT INTO k VALUES (3, 'c');", "INSERT INTO K (v, id) VALUES ('a', 1);",
                  "INSERT INTO k VALUES (4, 'd');"});
  TableReader reader(disk(), dir.file("k.DB"));
  std::vector<std::string> values;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    // The id takes the first 4 bytes of the record, so v starts at r + 4.
    values.push_back(formatField(reader.header().fields[0], r, 1250, nullptr) + "=" +
                     formatField(reader.header().fields[1], r + 4, 1250, nullptr));
  });
  EXPECT_EQ(values, (std::vector<std::string>{"1=a", "2=b", "3=c", "4=d"}));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("~k"), std::string::npos) << e.path();
}

}  // namespace
