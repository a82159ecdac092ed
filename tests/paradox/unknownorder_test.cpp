// Tables in a sort order the engine has no tables for (a cp936 table in
// "china", a DOS table in "intl850"): every index whose order needs no
// Alpha value weighed is checked and rebuilt as usual; an index over Alpha
// values (or whose ties the table's Alpha key orders) is refused, named,
// and its files are left exactly as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "paradox/format/LanguageDriver.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/rewrite/Repair.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::readFile;

namespace {

// Table t (kod: the key, Long or Alpha; nev Alpha; db Short) with the
// secondary indexes nev (t.XG0) and db (t.XG1), built in the engine's own
// order; then its header is made to name `sortOrderName` and `codePage`.
TableLocation tableIn(const std::string& dir, bool alphaKey, const std::string& sortOrderName,
                      std::uint16_t codePage) {
  const std::vector<FieldDesc> fields = {
      alphaKey ? FieldDesc{"kod", FieldType::Alpha, 6} : FieldDesc{"kod", FieldType::Long, 4},
      {"nev", FieldType::Alpha, 10},
      {"db", FieldType::Short, 2}};
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  const std::vector<std::pair<std::string, int>> rows = {
      {"\xD6\xD0", 3}, {"\xB0\xA1", 1}, {"abc", 2}, {"ABD", 5}};  // 中, 啊
  int i = 0;
  createTableWithRecords(FileSystem::real(), dir, "t", fields, 1, hu, [&](std::uint8_t* r) {
    if (i == static_cast<int>(rows.size())) return false;
    if (alphaKey)
      encodeAlpha(fields[0], std::string("k") + char('0' + i), r);
    else
      encodeInteger(fields[0], 10 + i, r);
    const std::size_t at = static_cast<std::size_t>(fields[0].length());
    encodeAlpha(fields[1], rows[i].first, r + at);
    encodeInteger(fields[2], rows[i].second, r + at + 10);
    ++i;
    return true;
  });
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  addSecondaryIndex(FileSystem::real(), t, "db", {"db"}, false);
  std::string db = readFile(t.dbPath());
  const auto at = db.rfind("anhundc");
  if (at == std::string::npos) throw std::runtime_error("no sort order name");
  db.replace(at, 7, std::string(sortOrderName).append(7 - sortOrderName.size(), '\0'));
  putLe16(reinterpret_cast<std::uint8_t*>(db.data() + 0x6A), codePage);
  std::ofstream(t.dbPath(), std::ios::binary | std::ios::trunc) << db;
  // The .X files are tables of their own, written in their table's code page.
  for (const char* x : {"/t.XG0", "/t.XG1"}) {
    std::string bytes = readFile(dir + x);
    putLe16(reinterpret_cast<std::uint8_t*>(bytes.data() + 0x6A), codePage);
    std::ofstream(dir + x, std::ios::binary | std::ios::trunc) << bytes;
  }
  return t;
}

// The first record of t.XG1 claims another db value than its table's.
void damageTheNumberIndex(const std::string& dir) {
  std::string x = readFile(dir + "/t.XG1");
  const std::size_t first = le16(reinterpret_cast<const std::uint8_t*>(x.data() + 2)) + 6u;
  x[first] = '\x80';
  x[first + 1] = '\x63';  // 99
  std::ofstream(dir + "/t.XG1", std::ios::binary | std::ios::trunc) << x;
}

bool mentions(const std::vector<std::string>& lines, const std::string& file,
              const std::vector<std::string>& words) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    if (l.find(file) == std::string::npos) return false;
    for (const std::string& w : words)
      if (l.find(w) == std::string::npos) return false;
    return true;
  });
}

TEST(UnknownSortOrder, IndexesOverNumbersAreRebuiltAndThoseOverTextRefused) {
  struct Case {
    const char* name;
    bool alphaKey;
    std::string sortOrder;
    std::uint16_t codePage;
    std::vector<std::string> rebuilt;  // files
    std::vector<std::string> refused;  // files, each named with the order
  };
  const Case cases[] = {
      {"a number key, cp936", false, "china", 936, {"t.PX", "t.XG1"}, {"t.XG0"}},
      {"a text key, DOS intl850", true, "intl850", 850, {}, {"t.PX", "t.XG0", "t.XG1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kalvon::test::TempDir dir;
    const TableLocation t = tableIn(dir.path(), c.alphaKey, c.sortOrder, c.codePage);
    fs::remove(dir.file("t.PX"));
    damageTheNumberIndex(dir.path());
    const std::map<std::string, std::string> before = {{"t.XG0", readFile(dir.file("t.XG0"))},
                                                       {"t.YG0", readFile(dir.file("t.YG0"))},
                                                       {"t.XG1", readFile(dir.file("t.XG1"))},
                                                       {"t.YG1", readFile(dir.file("t.YG1"))}};
    const std::string dbBefore = readFile(t.dbPath());

    // verify checks what does not need the order: the missing .PX always,
    // the index over numbers when the key is a number too.
    const auto damaged = verifyTable(FileSystem::real(), t);
    EXPECT_TRUE(mentions(damaged, "t.PX", {"missing"})) << ::testing::PrintToString(damaged);
    EXPECT_EQ(mentions(damaged, "t.XG1", {}), !c.alphaKey) << ::testing::PrintToString(damaged);
    EXPECT_FALSE(mentions(damaged, "t.XG0", {})) << ::testing::PrintToString(damaged);

    const ReindexResult result = reindexTable(FileSystem::real(), t);
    EXPECT_EQ(result.rebuilt.size(), c.rebuilt.size()) << ::testing::PrintToString(result.rebuilt);
    for (const std::string& f : c.rebuilt)
      EXPECT_TRUE(mentions(result.rebuilt, f, {"rebuilt"})) << f;
    EXPECT_EQ(result.refused.size(), c.refused.size()) << ::testing::PrintToString(result.refused);
    for (const std::string& f : c.refused)
      EXPECT_TRUE(mentions(result.refused, f, {"not rebuilt", "'" + c.sortOrder + "'"}))
          << f << ": " << ::testing::PrintToString(result.refused);
    EXPECT_TRUE(mentions(result.refused, "t.XG0", {"nev"}))
        << ::testing::PrintToString(result.refused);

    // The refused indexes' files and the records are as they were.
    EXPECT_EQ(readFile(t.dbPath()), dbBefore);
    for (const std::string& f : c.refused) {
      if (f == "t.PX") continue;
      for (const std::string& name : {f, "t.Y" + f.substr(3)})
        EXPECT_EQ(readFile(dir.file(name)), before.at(name)) << name;
    }
    const auto after = verifyTable(FileSystem::real(), t);
    if (c.alphaKey) {
      EXPECT_FALSE(fs::exists(dir.file("t.PX")));
    } else {
      // Only the note that the text's order is not checked (code page 936).
      EXPECT_EQ(after, (std::vector<std::string>{"t.DB: the order of its keys and indexes is not "
                                                 "checked: text in code page 936 cannot be sorted "
                                                 "here"}));
      EXPECT_NE(readFile(dir.file("t.XG1")), before.at("t.XG1"));
    }
  }
}

// Every refusal of an index that cannot be ordered is the same kind of
// failure, whichever call meets it: a sound table the engine cannot handle.
TEST(UnknownSortOrder, EveryRefusalOfAnIndexOverTextIsUnsupported) {
  struct Case {
    const char* what;
    void (*call)(const TableLocation& t);
  };
  const Case cases[] = {
      {"a new secondary index",
       [](const TableLocation& t) {
         addSecondaryIndex(FileSystem::real(), t, "nev2", {"nev", "db"}, false);
       }},
      {"the rebuild of the indexes",
       [](const TableLocation& t) { rebuildIndexes(FileSystem::real(), t, {}, false); }},
      {"a repair",
       [](const TableLocation& t) {
         repairTable(FileSystem::real(), t, {"20260101-120000", {}, {}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    const TableLocation t = tableIn(dir.path(), true, "intl850", 850);
    const std::string dbBefore = readFile(t.dbPath());
    try {
      c.call(t);
      ADD_FAILURE() << "the index was built";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Unsupported) << e.what();
    }
    EXPECT_EQ(readFile(t.dbPath()), dbBefore);
  }
}

}  // namespace
