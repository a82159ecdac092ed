// Changing a table's layout: several changes in one rewrite give the very
// files of the changes one by one, a refused change leaves the table as it
// was, and an index whose fields keep their width takes its order from its
// old .X only where that order agrees with the table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/format/SortOrder.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::readFile;

namespace {

// A table of (id Long, nev Alpha 10) holding `ids` in the order given.
TableLocation tableOf(const std::string& dir, const std::vector<int>& ids) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 10}};
  createTable(FileSystem::real(), dir, "t", fields, 0, TableSettings{});
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  std::vector<RecordFiller> rows;
  for (int id : ids)
    rows.push_back([id](const TableHeader& h, std::uint8_t* r) {
      encodeInteger(h.fields[0], id, r + h.fieldOffsets()[0]);
      encodeAlpha(h.fields[1], "n" + std::to_string(id), r + h.fieldOffsets()[1]);
    });
  insertRecords(FileSystem::real(), t, rows);
  return t;
}

}  // namespace

namespace {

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
  for (const auto* dir : {&together, &oneByOne}) {
    TableLocation t = tableOf(dir->path(), ids);
    setPrimaryKey(FileSystem::real(), t, {"id"});
    addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  }
  const FieldDesc storno{"storno", FieldType::Alpha, 1}, megj{"megj", FieldType::Alpha, 30};
  TableLocation a = *locateTable(FileSystem::real(), together.path(), "t");
  changeLayout(FileSystem::real(), a, {{{"nev", 25}}, {storno, megj}, {{"storno", "N"}}});

  TableLocation b = *locateTable(FileSystem::real(), oneByOne.path(), "t");
  widenAlphaField(FileSystem::real(), b, "nev", 25);
  addFields(FileSystem::real(), b, {storno});
  updateAllRecords(FileSystem::real(), b, [](const TableHeader& h, std::uint8_t* r) {
    encodeAlpha(h.fields[2], "N", r + h.fieldOffsets()[2]);
  });
  addFields(FileSystem::real(), b, {megj});

  const auto got = filesOf(together.path()), want = filesOf(oneByOne.path());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    // The data file's header counts the changes made to the table; the
    // index files carry that count too. Everything else must agree.
    EXPECT_EQ(got.at(name).size(), bytes.size()) << name;
    EXPECT_EQ(got.at(name).substr(0x800), bytes.substr(0x800)) << name;
  }
  EXPECT_TRUE(verifyTable(FileSystem::real(), a).empty());
}

TEST(LayoutChange, RefusedChangeLeavesTheTableAsItWas) {
  kalvon::test::TempDir dir;
  TableLocation t = tableOf(dir.path(), {1, 2, 3});
  const std::string before = readFile(t.dbPath());
  const FieldDesc extra{"extra", FieldType::Alpha, 5};
  const LayoutChange cases[] = {
      {{{"nev", 5}}, {extra}, {}},                      // narrower
      {{{"nincs", 20}}, {}, {}},                        // no such field
      {{{"id", 20}}, {}, {}},                           // not CHAR
      {{}, {extra, extra}, {}},                         // added twice
      {{}, {{"id", FieldType::Alpha, 4}}, {}},          // exists
      {{}, {extra}, {{"extra", "túl hosszú szöveg"}}},  // text too long
      {{}, {}, {{"id", "1"}}},                          // a text for a number
      {{}, {}, {{"nincs", "x"}}},                       // set, no such field
      {{}, {extra}, {{"extra", "a"}, {"extra", "b"}}},  // set twice
  };
  for (const auto& c : cases) {
    EXPECT_THROW(changeLayout(FileSystem::real(), t, c), EDBEngineError);
    EXPECT_EQ(readFile(t.dbPath()), before);
  }
}

}  // namespace

namespace {

// A table keyed on (id, kod) whose records arrive out of key order, with a
// case-insensitive index on nev and a composite one on (varos, nev) (utca is
// in no index, and blank); the
// names repeat and differ in case and accents, so that the indexes are
// full of ties broken by the key.
TableLocation indexedTable(const std::string& dir) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4},
                                         {"kod", FieldType::Alpha, 4},
                                         {"nev", FieldType::Alpha, 20},
                                         {"varos", FieldType::Alpha, 12},
                                         {"utca", FieldType::Alpha, 10}};
  createTable(FileSystem::real(), dir, "t", fields, 0, TableSettings{});
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  const char* const names[] = {"Kovács", "kovács", "KOVÁCS", "Ábel", "abel", "Öcsi", "Zoé", "Éva"};
  const char* const towns[] = {"Pécs", "pécs", "Győr", "Eger"};
  const char* const codes[] = {"a", "B", "c", "Á"};
  std::vector<RecordFiller> rows;
  for (int i = 0; i < 3000; ++i) {
    const int id = (i * 7919) % 1500;
    const std::string kod = codes[(i * 7919 / 1500 + i) % 2 + (i % 2) * 2];
    const std::string nev = std::string(names[i % 8]) + " " + std::to_string(i % 7);
    const std::string varos = towns[i % 4];
    rows.push_back([=](const TableHeader& h, std::uint8_t* r) {
      const auto off = h.fieldOffsets();
      encodeInteger(h.fields[0], id, r + off[0]);
      encodeAlpha(h.fields[1], encodeText(kod, h.codePage), r + off[1]);
      encodeAlpha(h.fields[2], encodeText(nev, h.codePage), r + off[2]);
      encodeAlpha(h.fields[3], encodeText(varos, h.codePage), r + off[3]);
    });
  }
  insertRecords(FileSystem::real(), t, rows);
  setPrimaryKey(FileSystem::real(), t, {"id", "kod"});
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  addSecondaryIndex(FileSystem::real(), t, "varos_nev", {"varos", "nev"}, false);
  return t;
}

// Patches `bytes` at `offset` of a file.
void patch(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where record `i` of the first block of an .X file lies, and its size.
std::pair<std::uint64_t, std::size_t> xRecordAt(const std::string& path, std::size_t i) {
  const TableHeader h = TableReader(FileSystem::real(), path).header();
  return {h.headerSize + 6 + i * h.recordSize, h.recordSize};
}

// The first four fields of every record, as text, in the table's order.
std::vector<std::string> textsOf(const TableLocation& t) {
  TableReader reader(FileSystem::real(), t.dbPath());
  const TableHeader& h = reader.header();
  const auto off = h.fieldOffsets();
  std::vector<std::string> out;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    std::string row;
    for (std::size_t f = 0; f < 4; ++f)
      row += formatField(h.fields[f], r + off[f], h.codePage, nullptr) + "|";
    out.push_back(row);
  });
  return out;
}

// Every sort spills with this budget, so a scratch file shows a sort.
const SortOptions kEverySortSpills{4096};

// A layout change keeps the records and their key, so an index whose fields
// keep their width takes its order from its .X file instead of a sort. The
// .X file is checked first: whatever is wrong with it, the rewritten index
// must equal a fresh build (verifyTable compares them record by record).
TEST(KeptIndexOrder, LayoutChangeTakesTheOldOrderOnlyWhenItAgreesWithTheTable) {
  const FieldDesc extra{"megj", FieldType::Alpha, 8};
  struct Case {
    const char* what;
    std::vector<FieldWidening> widen;
    std::function<void(const std::string& dir, const TableLocation& t)> spoil;
    bool keepsOrder;
  };
  const auto xg0 = [](const std::string& dir) { return dir + "/t.XG0"; };
  const Case cases[] = {
      {"intact indexes", {}, [](const std::string&, const TableLocation&) {}, true},
      {"an unindexed field widened",
       {{"utca", 20}},
       [](const std::string&, const TableLocation&) {},
       true},
      {"a key field widened", {{"kod", 6}}, [](const std::string&, const TableLocation&) {}, false},
      {"the indexed field widened",
       {{"nev", 30}},
       [](const std::string&, const TableLocation&) {},
       false},
      {"two records swapped",
       {},
       [&](const std::string& dir, const TableLocation&) {
         const auto [a, size] = xRecordAt(xg0(dir), 0);
         const auto [b, size2] = xRecordAt(xg0(dir), 5);
         const std::string x = readFile(xg0(dir));
         patch(xg0(dir), a, x.substr(b, size));
         patch(xg0(dir), b, x.substr(a, size));
       },
       false},
      {"a name changed in place",
       {},
       [&](const std::string& dir, const TableLocation&) {
         const auto [a, size] = xRecordAt(xg0(dir), 3);
         patch(xg0(dir), a + 4, "q");  // inside the name, keeping the order
       },
       false},
      {"an index left over from before an update",
       {},
       [&](const std::string& dir, const TableLocation& t) {
         const std::string x = readFile(xg0(dir)), y = readFile(dir + "/t.YG0");
         updateAllRecords(FileSystem::real(), t, [](const TableHeader& h, std::uint8_t* r) {
           const auto off = h.fieldOffsets();
           if (decodeInteger(h.fields[0], r + off[0]) % 10 == 0)
             encodeAlpha(h.fields[2], "Aladár", r + off[2]);
         });
         std::ofstream(xg0(dir), std::ios::binary) << x;
         std::ofstream(dir + "/t.YG0", std::ios::binary) << y;
       },
       false},
      {"a truncated index",
       {},
       [&](const std::string& dir, const TableLocation&) {
         fs::resize_file(xg0(dir), fs::file_size(xg0(dir)) - 4096);
       },
       false},
  };
  // Without threads each index checks its old order as it finishes; with
  // them, the checks run on a thread of their own while the records are
  // written. The watching file system's log tells whether a sort ran.
  for (const bool oneThread : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (oneThread ? ", one thread" : ", checked on a thread"));
      paradox::ScopedThreadBudget threads(oneThread ? 0 : paradox::threadBudget());
      kalvon::test::TempDir dir;
      TableLocation t = indexedTable(dir.path());
      c.spoil(dir.path(), t);
      const auto before = textsOf(t);
      kalvon::test::FaultyFileSystem watched(FileSystem::real());
      changeLayout(watched, t, {c.widen, {extra}, {{extra.name, "x"}}}, {}, kEverySortSpills);
      bool sorted = false;
      for (const auto& call : watched.log())
        sorted = sorted || (call.op == "create" && call.path.find(".SRT.") != std::string::npos);
      EXPECT_EQ(!sorted, c.keepsOrder);

      EXPECT_TRUE(verifyTable(FileSystem::real(), t, kEverySortSpills).empty());
      EXPECT_EQ(textsOf(t), before);
      EXPECT_EQ(filesOf(dir.path()).size(), 6u) << "scratch or temporary files left";
    }
  }
}

// Keys that share their first bytes ("ügyfél-000123"): the blocks' first keys
// have equal prefixes, and a record's block is told by the whole key.
TEST(KeptIndexOrder, FindsTheBlocksOfKeysThatShareTheirFirstBytes) {
  kalvon::test::TempDir dir;
  const std::vector<FieldDesc> fields = {{"azon", FieldType::Alpha, 16},
                                         {"nev", FieldType::Alpha, 20}};
  createTable(FileSystem::real(), dir.path(), "t", fields, 0, TableSettings{});
  TableLocation t = *locateTable(FileSystem::real(), dir.path(), "t");
  std::vector<RecordFiller> rows;
  for (int i = 0; i < 4000; ++i) {
    const int n = (i * 7919) % 4000;
    char azon[32];
    std::snprintf(azon, sizeof azon, "ügyfél-%06d", n);
    const std::string a = azon, nev = "Név " + std::to_string(n % 97);
    rows.push_back([a, nev](const TableHeader& h, std::uint8_t* r) {
      const auto off = h.fieldOffsets();
      encodeAlpha(h.fields[0], encodeText(a, h.codePage), r + off[0]);
      encodeAlpha(h.fields[1], encodeText(nev, h.codePage), r + off[1]);
    });
  }
  insertRecords(FileSystem::real(), t, rows);
  setPrimaryKey(FileSystem::real(), t, {"azon"});
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);

  kalvon::test::FaultyFileSystem watched(FileSystem::real());
  changeLayout(watched, t, {{}, {{"megj", FieldType::Alpha, 8}}, {}}, {}, kEverySortSpills);
  for (const auto& call : watched.log())
    EXPECT_EQ(call.path.find(".SRT."), std::string::npos) << "sorted: " << call.path;
  EXPECT_TRUE(verifyTable(FileSystem::real(), t, kEverySortSpills).empty());
}

}  // namespace
