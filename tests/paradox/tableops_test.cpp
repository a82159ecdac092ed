// Rebuilding the primary index of a keyed table: a data file already in key
// order is kept byte for byte, one out of order is rewritten sorted, and a
// repeated key changes nothing.
#include "paradox/TableOps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "paradox/Errors.h"
#include "paradox/FileSystem.h"
#include "paradox/Folder.h"
#include "paradox/Table.h"
#include "paradox/Value.h"
#include "paradox/Verify.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

// A file that can't be opened reads as an empty string, not an error, so two missing files would
// compare equal.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table of (id Long, nev Alpha 10) holding `ids` in the order given.
TableLocation tableOf(const std::string& dir, const std::vector<int>& ids) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 10}};
  // Created with 0 key fields, so the rows keep the order given until a test calls setPrimaryKey.
  createTable(FileSystem::real(), dir, "t", fields, 0, TableSettings{});
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  std::vector<RecordFiller> rows;
  // Each filler captures its id by value, because it runs only inside insertRecords, after this
  // loop has ended.
  for (int id : ids)
    rows.push_back([id](const TableHeader& h, std::uint8_t* r) {
      encodeInteger(h.fields[0], id, r + h.fieldOffsets()[0]);
      encodeAlpha(h.fields[1], "n" + std::to_string(id), r + h.fieldOffsets()[1]);
    });
  insertRecords(FileSystem::real(), t, rows);
  return t;
}

// Tells an untouched file from one replaced by a new file with the same bytes, which comparing
// contents can't do. Gives 0 when stat fails.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The ids come back in the order the reader meets them, unsorted, so the result shows how the
// records are stored.
std::vector<std::int64_t> idsOf(const TableLocation& t) {
  std::vector<std::int64_t> out;
  TableReader reader(FileSystem::real(), t.dbPath());
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    out.push_back(decodeInteger(reader.header().fields[0], r));
  });
  return out;
}

TEST(PrimaryIndexRebuild, KeepsADataFileInKeyOrderByteForByte) {
  kalvon::test::TempDir dir;
  std::vector<int> ids;
  // Ids run 0, 3, 6 up to 5997, already ascending, so setPrimaryKey finds nothing to move.
  for (int i = 0; i < 2000; ++i) ids.push_back(i * 3);
  TableLocation t = tableOf(dir.path(), ids);
  setPrimaryKey(FileSystem::real(), t, {"id"});
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  // Taken once both indexes exist, so the rebuild below has to arrive at the same finished state.
  const std::string px = readFile(dir.file("t.PX")), xg = readFile(dir.file("t.XG0"));
  const std::string db = readFile(t.dbPath());
  const ino_t inode = inodeOf(t.dbPath());
  // Only index files go; the data file stays in place, as its bytes and inode are compared
  // afterwards. fs::remove doesn't throw for a file that isn't there.
  for (const char* f : {"t.PX", "t.XG0", "t.YG0"}) fs::remove(dir.file(f));
  // The secondary index is described by its .X file; rebuild it first.
  setPrimaryKey(FileSystem::real(), t, {"id"});
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  EXPECT_EQ(readFile(t.dbPath()), db);
  EXPECT_EQ(inodeOf(t.dbPath()), inode) << "the data file was written again";
  EXPECT_EQ(readFile(dir.file("t.PX")), px);
  EXPECT_EQ(readFile(dir.file("t.XG0")), xg);
  EXPECT_TRUE(verifyTable(FileSystem::real(), t).empty());
}

TEST(PrimaryIndexRebuild, SortsRecordsOutOfOrderAndRefusesARepeatedKey) {
  kalvon::test::TempDir dir;
  TableLocation t = tableOf(dir.path(), {5, 1, 4, 2, 3});
  setPrimaryKey(FileSystem::real(), t, {"id"});
  EXPECT_EQ(idsOf(t), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(verifyTable(FileSystem::real(), t).empty());

  kalvon::test::TempDir dup;
  // The two records with key 2 are not neighbours in the file, so the repeat shows only once the
  // keys are put in order.
  TableLocation d = tableOf(dup.path(), {1, 2, 3, 2});
  const std::string before = readFile(d.dbPath());
  try {
    setPrimaryKey(FileSystem::real(), d, {"id"});
    FAIL() << "a repeated key was accepted";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("Key violation in table t.DB"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(readFile(d.dbPath()), before);
  // The refusal must not leave an index behind either, since the table had none before the call.
  EXPECT_FALSE(fs::exists(dup.file("t.PX")));
}

}  // namespace

namespace {

// Keyed by bare file name, without the folder, so that the contents of two folders can be matched.
std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = readFile(e.path().string());
  return out;
}

// Several layout changes in one rewrite give the very files the changes
// give one by one.
TEST(LayoutChange, OneRewriteEqualsTheChangesOneByOne) {
  kalvon::test::TempDir together, oneByOne;
  std::vector<int> ids;
  for (int i = 0; i < 1500; ++i) ids.push_back(i);
  // Both folders start from the same keyed and indexed table, so a later difference can come only
  // from the way the layout was changed.
  for (const auto* dir : {&together, &oneByOne}) {
    TableLocation t = tableOf(dir->path(), ids);
    setPrimaryKey(FileSystem::real(), t, {"id"});
    addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  }
  const FieldDesc storno{"storno", FieldType::Alpha, 1}, megj{"megj", FieldType::Alpha, 30};
  TableLocation a = *locateTable(FileSystem::real(), together.path(), "t");
  // The fields end up as id, nev, storno, megj: nev grows from 10 to 25, storno is filled with N
  // in every record and megj stays blank.
  changeLayout(FileSystem::real(), a, {{"nev", 25}}, {{storno, "N"}, {megj, ""}});

  TableLocation b = *locateTable(FileSystem::real(), oneByOne.path(), "t");
  widenAlphaField(FileSystem::real(), b, "nev", 25);
  addFields(FileSystem::real(), b, {storno});
  // addFields is given no fill value, so the N needs a pass of its own. Field 2 is storno,
  // appended after id and nev.
  updateAllRecords(FileSystem::real(), b, [](const TableHeader& h, std::uint8_t* r) {
    encodeAlpha(h.fields[2], "N", r + h.fieldOffsets()[2]);
  });
  addFields(FileSystem::real(), b, {megj});

  const auto got = filesOf(together.path()), want = filesOf(oneByOne.path());
  // With equal counts, finding each wanted name among the others proves that both folders hold the
  // same set of names.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    // The data file's header counts the changes made to the table; the
    // index files carry that count too. Everything else must agree.
    EXPECT_EQ(got.at(name).size(), bytes.size()) << name;
    // Compares from byte 2048 on. For a file shorter than that, substr throws std::out_of_range
    // and the test fails.
    EXPECT_EQ(got.at(name).substr(0x800), bytes.substr(0x800)) << name;
  }
  EXPECT_TRUE(verifyTable(FileSystem::real(), a).empty());
}

TEST(LayoutChange, RefusedChangeLeavesTheTableAsItWas) {
  kalvon::test::TempDir dir;
  TableLocation t = tableOf(dir.path(), {1, 2, 3});
  const std::string before = readFile(t.dbPath());
  const FieldDesc extra{"extra", FieldType::Alpha, 5};
  // In the first case the added field is valid by itself, so one bad widening must stop the whole
  // change. nev is 10 wide, which makes 5 narrower, and the last fill has 17 characters for a
  // field of 5.
  const struct {
    std::vector<FieldWidening> widen;
    std::vector<NewField> add;
  } cases[] = {
      {{{"nev", 5}}, {{extra, ""}}},              // narrower
      {{{"nincs", 20}}, {}},                      // no such field
      {{{"id", 20}}, {}},                         // not CHAR
      {{}, {{extra, ""}, {extra, ""}}},           // added twice
      {{}, {{{"id", FieldType::Alpha, 4}, ""}}},  // exists
      {{}, {{extra, "túl hosszú szöveg"}}},       // fill too long
  };
  for (const auto& c : cases) {
    EXPECT_THROW(changeLayout(FileSystem::real(), t, c.widen, c.add), EDBEngineError);
    // Checked after each case, as all of them share one table and the next must start from the
    // same bytes.
    EXPECT_EQ(readFile(t.dbPath()), before);
  }
}

}  // namespace
