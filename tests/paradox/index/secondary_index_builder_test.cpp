// Unique, descending and case-insensitive secondary indexes: the flags of
// the .X header as written and read back, the order of the records of a
// descending index, and the refusal of a unique index over repeated values,
// which leaves the table's files as they were. Secondary indexes rebuilt
// from the data: the original engine's files again, case-insensitive ties
// on the key across blocks, and values' stored bytes kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
#include "support/IndexFiles.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::folderSnapshot;
using kalvon::test::readFile;

namespace {

const TableSettings kDbWinUs{1252, 0x4C, "DBWINUS0"};

struct Row {
  int id;
  std::string nev, varos;
};

// Table t (id Long key, nev Alpha 12, varos Alpha 10), sort order DBWINUS0.
TableLocation tableOf(const std::string& dir, const std::vector<Row>& rows) {
  const std::vector<FieldDesc> fields = {
      {"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 12}, {"varos", FieldType::Alpha, 10}};
  createTable(FileSystem::real(), dir, "t", fields, 1, kDbWinUs);
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  std::vector<RecordFiller> fill;
  for (const Row& row : rows)
    fill.push_back([row](const TableHeader& h, std::uint8_t* r) {
      encodeInteger(h.fields[0], row.id, r + h.fieldOffsets()[0]);
      encodeAlpha(h.fields[1], row.nev, r + h.fieldOffsets()[1]);
      encodeAlpha(h.fields[2], row.varos, r + h.fieldOffsets()[2]);
    });
  insertRecords(FileSystem::real(), t, fill);
  return t;
}

// Writes index `def` as t.XG0/t.YG0 beside the table, from its records.
void writeIndexOf(const TableLocation& t, const SecondaryIndexDef& def) {
  TableReader reader(FileSystem::real(), t.dbPath());
  const TableHeader& h = reader.header();
  std::vector<std::string> rows;
  std::vector<std::uint16_t> blocks;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t b) {
    rows.emplace_back(reinterpret_cast<const char*>(r), h.recordSize);
    blocks.push_back(b);
  });
  std::vector<IndexedRecord> records;
  for (std::size_t i = 0; i < rows.size(); ++i) records.push_back({rows[i], blocks[i]});
  fs::remove(t.dir + "/t.XG0");
  fs::remove(t.dir + "/t.YG0");
  auto x = FileSystem::real().create(t.dir + "/t.XG0");
  auto y = FileSystem::real().create(t.dir + "/t.YG0");
  writeSecondaryIndex(FileSystem::real(), *x, *y, secondaryIndexTableOf(h, t.base), def, 0, records,
                      SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage));
  x->close();
  y->close();
}

SecondaryIndexDef indexDef(std::vector<int> fields, bool caseInsensitive, bool unique,
                           std::vector<bool> descendingFields) {
  SecondaryIndexDef d;
  d.name = "ix";
  d.fieldNumbers = std::move(fields);
  d.caseInsensitive = caseInsensitive;
  d.unique = unique;
  d.descendingFields = std::move(descendingFields);
  d.descending = std::find(d.descendingFields.begin(), d.descendingFields.end(), true) !=
                 d.descendingFields.end();
  return d;
}

// The records of an .X file as (id, indexed Alpha values as stored).
struct XRecord {
  int id;
  std::vector<std::string> values;
};
std::vector<XRecord> xRecords(const std::string& path) {
  TableReader x(FileSystem::real(), path);
  const TableHeader& h = x.header();
  std::vector<XRecord> out;
  x.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    XRecord rec{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < h.fields.size(); ++i) {
      const FieldDesc& f = h.fields[i];
      if (f.type == FieldType::Alpha)
        rec.values.emplace_back(alphaBytes(f, r + at));
      else
        rec.id = static_cast<int>(decodeInteger(f, r + at));
      at += static_cast<std::size_t>(f.length());
    }
    out.push_back(rec);
  });
  return out;
}

std::string upperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::vector<Row> kCities = {{1, "Dima", "Moscow"},     {2, "Egor", "Gomel"},
                                  {3, "Leonid", "Tver"},     {4, "Misha", "Dmitrov"},
                                  {5, "Sasha", "moscow"},    {6, "Denis", "Volgograd"},
                                  {7, "anna", "Tver"},       {8, "Anna", "gomel"},
                                  {9, "Boris", "Volgograd"}, {10, "", "Moscow"}};

// Byte 0x55 and the field numbers of the header we write, and what the
// definition read back says: each flag on its own bit, a descending field
// marked by the top bit of its number.
TEST(IndexKinds, FlagsByteAndFieldNumbersRoundTrip) {
  struct Case {
    const char* what;
    std::vector<int> fields;
    bool caseInsensitive, unique;
    std::vector<bool> descending;
    std::uint8_t flagsByte;
    std::vector<std::uint16_t> storedNumbers;  // the indexed fields' numbers as stored
  };
  const Case cases[] = {
      {"plain", {2}, false, false, {false}, 0x00, {2}},
      {"case-insensitive", {2}, true, false, {false}, 0x01, {2}},
      {"unique case-insensitive", {2}, true, true, {false}, 0x21, {2}},
      {"descending case-insensitive", {3}, true, false, {true}, 0x11, {0x8003}},
      {"unique descending", {3}, false, true, {true}, 0x30, {0x8003}},
      {"one field of two descending", {3, 2}, true, false, {false, true}, 0x11, {3, 0x8002}},
  };
  kalvon::test::TempDir dir;
  const TableLocation t = tableOf(dir.path(), {{1, "a", "x"}, {2, "b", "y"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeIndexOf(t, indexDef(c.fields, c.caseInsensitive, c.unique, c.descending));
    const std::string x = readFile(dir.file("t.XG0"));
    const auto* h = reinterpret_cast<const std::uint8_t*>(x.data());
    EXPECT_EQ(h[0x55], c.flagsByte);
    const std::size_t numbersAt = le16(h + 0x66) + 0x58u;
    for (std::size_t i = 0; i < c.storedNumbers.size(); ++i)
      EXPECT_EQ(le16(h + numbersAt + 2 * i), c.storedNumbers[i]) << "field " << i;

    const SecondaryIndexDef back =
        readSecondaryIndexDef(*FileSystem::real().openRead(dir.file("t.XG0")), 1);
    EXPECT_EQ(back.fieldNumbers, c.fields);
    EXPECT_EQ(back.caseInsensitive, c.caseInsensitive);
    EXPECT_EQ(back.unique, c.unique);
    for (std::size_t i = 0; i < c.fields.size(); ++i)
      EXPECT_EQ(back.fieldDescending(i), c.descending[i]) << "field " << i;
  }

  // A flag bit this engine does not know is refused, not dropped.
  for (std::uint8_t unknown : {0x02, 0x04, 0x40, 0x80}) {
    std::string x = readFile(dir.file("t.XG0"));
    x[0x55] = static_cast<char>(x[0x55] | unknown);
    std::ofstream(dir.file("bad.XG0"), std::ios::binary) << x;
    try {
      readSecondaryIndexDef(*FileSystem::real().openRead(dir.file("bad.XG0")), 1);
      ADD_FAILURE() << "flag " << int{unknown} << " accepted";
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find("unknown index flags"), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Unsupported);
    }
  }
}

// A descending field runs its (upper-cased) values backwards; records with
// equal values follow their key upwards; an ascending field beside it keeps
// its own direction. DBWINUS0 orders upper-cased ASCII by its bytes.
TEST(IndexKinds, DescendingFieldsRunBackwardsTiesByKeyAscending) {
  struct Case {
    const char* what;
    std::vector<int> fields;
    std::vector<bool> descending;
  };
  const Case cases[] = {
      {"city descending", {3}, {true}},
      {"city descending, then name ascending", {3, 2}, {true, false}},
      {"city ascending, then name descending", {3, 2}, {false, true}},
  };
  kalvon::test::TempDir dir;
  const TableLocation t = tableOf(dir.path(), kCities);
  std::map<int, Row> byId;
  for (const Row& r : kCities) byId[r.id] = r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeIndexOf(t, indexDef(c.fields, true, false, c.descending));
    const auto got = xRecords(dir.file("t.XG0"));

    std::vector<Row> want = kCities;
    auto valueOf = [](const Row& r, int field) { return upperAscii(field == 2 ? r.nev : r.varos); };
    std::sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
      for (std::size_t i = 0; i < c.fields.size(); ++i) {
        const std::string va = valueOf(a, c.fields[i]), vb = valueOf(b, c.fields[i]);
        if (va != vb) return c.descending[i] ? va > vb : va < vb;
      }
      return a.id < b.id;
    });
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << "position " << i;
      for (std::size_t f = 0; f < c.fields.size(); ++f)
        EXPECT_EQ(got[i].values[f], valueOf(byId[got[i].id], c.fields[f])) << "position " << i;
    }
    // What verify builds from the same definition agrees with it.
    EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});
  }
}

// A unique index refuses records whose indexed values repeat (in its own
// terms: letter case ignored when it ignores case), naming the index, the
// value and the two records' keys.
TEST(IndexKinds, UniqueIndexRefusesRepeatedValues) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::vector<int> fields;
    bool caseInsensitive;
    std::vector<bool> descending;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"distinct",
       {{1, "Tver", ""}, {2, "Moscow", ""}, {3, "Gomel", ""}},
       {2},
       true,
       {false},
       nullptr},
      {"same letters, other case, case-sensitive",
       {{1, "Moscow", ""}, {2, "MOSCOW", ""}},
       {2},
       false,
       {false},
       nullptr},
      {"same letters, other case, case-insensitive",
       {{1, "Moscow", ""}, {3, "Tver", ""}, {7, "MOSCOW", ""}},
       {2},
       true,
       {false},
       "the value (\"MOSCOW\") occurs more than once, in the records with the keys (1) and (7)"},
      {"descending",
       {{1, "a", ""}, {2, "b", ""}, {3, "A", ""}},
       {2},
       true,
       {true},
       "the value (\"A\") occurs more than once, in the records with the keys (1) and (3)"},
      {"composite: one field repeats, the other does not",
       {{1, "Anna", "Tver"}, {2, "Anna", "Gomel"}},
       {2, 3},
       false,
       {false, false},
       nullptr},
      {"composite: both repeat",
       {{1, "Anna", "Tver"}, {2, "Boris", "Tver"}, {4, "Anna", "Tver"}},
       {3, 2},
       false,
       {false, false},
       "the value (\"Tver\", \"Anna\") occurs more than once, in the records with the keys (1) "
       "and (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    const TableLocation t = tableOf(dir.path(), c.rows);
    try {
      writeIndexOf(t, indexDef(c.fields, c.caseInsensitive, true, c.descending));
      EXPECT_EQ(c.refusal, nullptr) << "accepted";
    } catch (const EDBEngineError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      const std::string m = e.what();
      EXPECT_NE(m.find("unique index ix (t.XG0) of table t"), std::string::npos) << m;
      EXPECT_NE(m.find(c.refusal), std::string::npos) << m;
    }
  }
}

// A rewrite that would make a unique index's values repeat throws before
// anything is replaced: every file of the table stays as it was, no
// temporary file is left, and the table still verifies. A rebuild keeps
// the index's flags.
TEST(IndexKinds, RewriteRefusedByAUniqueIndexChangesNothing) {
  kalvon::test::TempDir dir;
  std::vector<Row> rows;
  for (const Row& r : kCities)
    if (r.id != 8) rows.push_back(r);  // "Anna" would repeat "anna"
  const TableLocation t = tableOf(dir.path(), rows);
  writeIndexOf(t, indexDef({2}, true, true, {false}));  // names: unique, case ignored
  setPrimaryKey(FileSystem::real(), t, {"id"});
  const auto before = folderSnapshot(dir.path());
  ASSERT_EQ(static_cast<std::uint8_t>(before.at("t.XG0")[0x55]), 0x21);

  try {
    // Misha (4) renamed "dima": Dima (1) in another letter case.
    updateAllRecords(FileSystem::real(), t, [](const TableHeader& h, std::uint8_t* r) {
      if (decodeInteger(h.fields[0], r + h.fieldOffsets()[0]) == 4)
        encodeAlpha(h.fields[1], "dima", r + h.fieldOffsets()[1]);
    });
    ADD_FAILURE() << "the repeated names were accepted";
  } catch (const EDBEngineError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("unique index ix (t.XG0)"), std::string::npos) << m;
    EXPECT_NE(m.find("(\"DIMA\") occurs more than once, in the records with the keys (1) and (4)"),
              std::string::npos)
        << m;
  }
  EXPECT_EQ(folderSnapshot(dir.path()), before);
}

// The same, with the table as it is: a unique index whose values already
// repeat in the table (the index built before the data changed) is
// reported by verify and refused by a rebuild.
TEST(IndexKinds, VerifyAndRebuildReportARepeatedUniqueValue) {
  kalvon::test::TempDir dir;
  const TableLocation t = tableOf(dir.path(), {{1, "Dima", ""}, {2, "Egor", ""}});
  writeIndexOf(t, indexDef({2}, true, true, {false}));
  const std::string x = readFile(dir.file("t.XG0")), y = readFile(dir.file("t.YG0"));
  // The table gets a repeated name; its unique index is put back as it was.
  fs::remove(dir.file("t.XG0"));
  fs::remove(dir.file("t.YG0"));
  updateAllRecords(FileSystem::real(), t, [](const TableHeader& h, std::uint8_t* r) {
    encodeAlpha(h.fields[1], "dima", r + h.fieldOffsets()[1]);
  });
  std::ofstream(dir.file("t.XG0"), std::ios::binary) << x;
  std::ofstream(dir.file("t.YG0"), std::ios::binary) << y;

  const auto problems = verifyTable(FileSystem::real(), t);
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.front().find("the value (\"DIMA\") occurs more than once"), std::string::npos)
      << problems.front();
  const auto before = folderSnapshot(dir.path());
  EXPECT_THROW(reindexTable(FileSystem::real(), t), EDBEngineError);
  EXPECT_EQ(folderSnapshot(dir.path()), before);
}

// A keyed table lencse (id Long, tipus Alpha 24) in format `versionId`,
// sort order DBWINUS0, its .PX built.
TableLocation lensTable(const std::string& dir, std::uint8_t versionId,
                        const std::vector<std::pair<int, std::string>>& rows) {
  TableHeader h =
      newTableHeader("lencse.DB", {{"id", FieldType::Long, 4}, {"tipus", FieldType::Alpha, 24}}, 1,
                     kDbWinUs.codePage, kDbWinUs.sortOrder, kDbWinUs.sortOrderName);
  h.versionId = versionId;
  h.maxTableSize = 2;
  {
    auto file = FileSystem::real().create(dir + "/lencse.DB");
    TableWriter writer(*file, h);
    std::vector<std::uint8_t> r(h.recordSize);
    for (const auto& [id, tipus] : rows) {
      std::fill(r.begin(), r.end(), 0);
      encodeInteger(h.fields[0], id, r.data());
      encodeAlpha(h.fields[1], tipus, r.data() + 4);
      writer.append(r.data());
    }
    writer.finish();
    file->sync();
    file->close();
  }
  TableLocation t = *locateTable(FileSystem::real(), dir, "lencse");
  setPrimaryKey(FileSystem::real(), t, {"id"});
  return t;
}

// Byte 0x55 bit 0x01 means a case-insensitive index in format-4 and
// format-5 files too: its values are stored upper-cased (a lens type
// "40,0l-5,0x1525/204" as "40,0L-5,0X1525/204"), it is read so, verified
// so and rebuilt so.
TEST(IndexKinds, CaseInsensitiveIndexesOfEveryFormat) {
  const std::vector<std::pair<int, std::string>> rows = {
      {1, "40,0l-5,0x1525/204"}, {2, "40,0L-5,0X1525/200"}, {3, "abc"}, {4, "Abd"}};
  for (const std::uint8_t version : {std::uint8_t{0x09}, std::uint8_t{0x0B}, std::uint8_t{0x0C}}) {
    SCOPED_TRACE("format byte " + std::to_string(version));
    kalvon::test::TempDir dir;
    const TableLocation t = lensTable(dir.path(), version, rows);
    addSecondaryIndex(FileSystem::real(), t, "tipus", {"tipus"}, true);
    const auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      const std::string x = readFile(dir.file("lencse.XG0"));
      ASSERT_GT(x.size(), 0x55u);
      EXPECT_EQ(static_cast<std::uint8_t>(x[0x39]), version);
      EXPECT_EQ(static_cast<std::uint8_t>(x[0x55]), 0x01);
      const SecondaryIndexDef def =
          readSecondaryIndexDef(*FileSystem::real().openRead(dir.file("lencse.XG0")), 1);
      EXPECT_TRUE(def.caseInsensitive);
      std::vector<std::string> values;
      for (const XRecord& r : xRecords(dir.file("lencse.XG0"))) values.push_back(r.values.at(0));
      EXPECT_EQ(values, (std::vector<std::string>{"40,0L-5,0X1525/200", "40,0L-5,0X1525/204", "ABC",
                                                  "ABD"}));
      EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});
    };
    check("built");
    reindexTable(FileSystem::real(), t);
    check("rebuilt");
  }
}

// A real format-5 table (ANSII850) whose case-insensitive index holds its
// values upper-cased: a record holding its value in lower case agrees with
// it, and the rebuilt index holds what the original holds.
TEST(IndexKinds, ARealFormatFiveCaseInsensitiveIndexIgnoresCase) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  kalvon::test::TempDir dir;
  const std::string tables =
      kalvon::test::worldFixturesDir() + "/delphi-pascal-archive+electro_store_system/tables";
  for (const char* name : {"Marcas.db", "Marcas.PX", "Marcas.XG0", "Marcas.YG0"}) {
    fs::copy_file(tables + "/" + name, dir.file(name));
    fs::permissions(dir.file(name), fs::perms::owner_write, fs::perm_options::add);
  }
  const std::string originalX = readFile(dir.file("Marcas.XG0"));
  ASSERT_EQ(originalX[0x39], 0x0B);
  ASSERT_EQ(originalX[0x55], 0x01);
  {
    // "PHILIPS" in the table becomes "Philips".
    std::string db = readFile(dir.file("Marcas.db"));
    const std::size_t at = db.find("PHILIPS");
    ASSERT_NE(at, std::string::npos);
    db.replace(at, 7, "Philips");
    std::ofstream(dir.file("Marcas.db"), std::ios::binary | std::ios::trunc) << db;
  }
  const TableLocation t = *locateTable(FileSystem::real(), dir.path(), "Marcas");
  EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});
  reindexTable(FileSystem::real(), t);
  const std::string rebuiltX = readFile(dir.file("Marcas.XG0"));
  EXPECT_EQ(rebuiltX[0x55], 0x01);
  const std::size_t headerSize = 0x800;
  ASSERT_EQ(rebuiltX.size(), originalX.size());
  const std::size_t recordBytes =
      static_cast<std::size_t>(static_cast<std::uint8_t>(originalX[0])) * 5;  // 5 records
  EXPECT_EQ(rebuiltX.substr(headerSize + 6, recordBytes),
            originalX.substr(headerSize + 6, recordBytes));
  EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});
}

}  // namespace

// ------------------------------------------------- rebuilt from the data

namespace paradox {
namespace {

using kalvon::test::TempDir;
using namespace indextest;

SecondaryIndexTable indexTableOf(const DataFile& db, const std::string& base) {
  SecondaryIndexTable t;
  for (int i = 0; i < db.numFields; ++i) t.fields.push_back({db.names[i], db.fields[i]});
  t.keyFieldCount = db.keyFields;
  t.blockSizeKiB = db.bytes[5];
  t.versionId = db.bytes[0x39];
  t.sortOrder = db.bytes[0x29];
  t.sortOrderName = db.sortOrderName;
  t.codePage = le16(&db.bytes[0x6A]);
  t.sequence = le16(&db.bytes[0x12]);
  t.changeCount1 = db.bytes[0x2D];
  t.changeCount2 = db.bytes[0x2E];
  t.baseName = base;
  return t;
}

// Offsets of an index file's header that differ from the original for
// reasons docs/index-format.md gives: sequence and change counters, the
// update time, the engine's memory addresses, the name of the file the
// original was first written under ("resttemp.X02").
bool explainedHeaderByte(std::size_t off, bool xFile, std::size_t nf, std::uint8_t version) {
  const std::size_t names = xFile ? 0x78 + 2 * nf : 0x58 + 2 * nf;
  const std::size_t nameEnd = names + 4 + (xFile ? 4 * nf : 0) + (version >= 0x0C ? 261 : 79);
  return (off >= 0x12 && off < 0x14) || (off >= 0x16 && off < 0x1E) ||
         (off >= 0x2C && off < 0x30) || (off >= 0x30 && off < 0x38) ||
         (off >= 0x49 && off < 0x4D) || (off >= 0x60 && off < 0x64) ||
         (off >= names && off < nameEnd);
}

TEST(SecondaryIndexFile, RebuiltFromTheDataMatchesTheOriginal) {
  KALVON_REQUIRE_FIXTURES();
  for (const SecondaryFixture& fx : kSecondaryFixtures) {
    SCOPED_TRACE(fx.x);
    const DataFile db(fixture(fx.db));
    std::vector<IndexedRecord> records;
    for (const DataFile::Block& b : db.blocks)
      for (const std::string& r : b.records) records.push_back({r, b.number});
    const SecondaryIndexTable table = indexTableOf(db, "t");
    MemWritable x("t.X"), y("t.Y");
    writeSecondaryIndex(FileSystem::real(), x, y, table, fx.def, fx.slot, records,
                        SortOrder::lookup(table.sortOrder, table.sortOrderName, table.codePage));

    const std::vector<std::uint8_t> ox = slurp(fixture(fx.x)), oy = slurp(fixture(fx.y));
    ASSERT_EQ(x.bytes.size(), ox.size());
    ASSERT_EQ(y.bytes.size(), oy.size());
    const std::size_t nf = le16(&ox[0x21]);
    for (std::size_t i = 0; i < ox.size(); ++i) {
      if (i < 0x800 && explainedHeaderByte(i, true, nf, ox[0x39])) continue;
      ASSERT_EQ(x.bytes[i], ox[i]) << fx.x << " differs at 0x" << std::hex << i;
    }
    for (std::size_t i = 0; i < oy.size(); ++i) {
      if (i < 0x800 && explainedHeaderByte(i, false, nf - 1, oy[0x39])) continue;
      ASSERT_EQ(y.bytes[i], oy[i]) << fx.y << " differs at 0x" << std::hex << i;
    }
    // Our own .Y reads as a valid tree over our .X.
    std::vector<IndexBlockEntry> level1;
    const IndexTreeInfo info =
        readIndexTree(MemReadable("t.Y", y.bytes), &level1, le16(&x.bytes[0x0C]));
    EXPECT_EQ(info.indexedRecords, records.size());
    // And the definition reads back.
    const SecondaryIndexDef back = readSecondaryIndexDef(MemReadable("t.X", x.bytes));
    EXPECT_EQ(back.name, fx.def.name);
    EXPECT_EQ(back.fieldNumbers, fx.def.fieldNumbers);
  }
}

TEST(SecondaryIndexFile, CaseInsensitiveOrderTiesOnTheKeyAndSpansBlocks) {
  // Names in code page 1250: accents and letter case, duplicates, nulls.
  const std::vector<std::string> names = {"kovacs",
                                          "Kovacs",
                                          "KOVACS",
                                          "\xC1"
                                          "bel",
                                          "abel",
                                          "Abel",
                                          "",
                                          "zoltan",
                                          "Szabo",
                                          "szabo",
                                          "\xE1"
                                          "bel",
                                          "cs",
                                          "Cz"};
  std::vector<std::pair<int, std::string>> data;
  for (int i = 0; i < 300; ++i)
    data.push_back({1000 - 3 * i, names[static_cast<std::size_t>(i * 7) % names.size()]});
  const SmallTable t(data, 40);
  SecondaryIndexDef def{"idx_nev", {2}, true, true, true, false, false};
  MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
  const SortOrder& order = SortOrder::hungarian();
  writeSecondaryIndex(FileSystem::real(), x, y, t.table, def, 0, t.records, order);

  // X records: nev (12), id (4), block (2); 1 KiB blocks hold 56 of them.
  const std::size_t rec = 18, perBlock = (1024 - 6) / rec;
  ASSERT_EQ(le32(&x.bytes[6]), 300u);
  const std::size_t blocks = le16(&x.bytes[0x0C]);
  ASSERT_EQ(blocks, (300 + perBlock - 1) / perBlock);
  ASSERT_EQ(x.bytes.size(), 0x800 + 1024 * blocks);
  std::vector<std::string> xrecs;
  std::multiset<std::string> seen;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* p = &x.bytes[0x800 + 1024 * b];
    EXPECT_EQ(le16(p), b + 1 < blocks ? b + 2 : 0);
    EXPECT_EQ(le16(p + 2), b);
    const std::size_t n = le16(p + 4) / rec + 1;
    EXPECT_EQ(n, std::min(perBlock, 300 - b * perBlock));
    for (std::size_t i = 0; i < n; ++i)
      xrecs.emplace_back(reinterpret_cast<const char*>(p + 6 + i * rec), rec);
  }
  ASSERT_EQ(xrecs.size(), 300u);
  std::map<std::string, std::uint16_t> blockOf;  // id bytes -> data block
  for (const IndexedRecord& r : t.records) blockOf[std::string(r.data.substr(0, 4))] = r.block;
  for (std::size_t i = 0; i < xrecs.size(); ++i) {
    const std::string& r = xrecs[i];
    EXPECT_EQ(getBe16(r, 16) ^ 0x8000u, blockOf.at(r.substr(12, 4))) << i;
    if (i == 0) continue;
    const std::string& q = xrecs[i - 1];
    const int c = order.compareCaseInsensitive(std::string_view(q).substr(0, 12),
                                               std::string_view(r).substr(0, 12));
    ASSERT_LE(c, 0) << "out of order at " << i;
    if (c == 0) {
      ASSERT_LT(q.substr(12, 4), r.substr(12, 4)) << "tie not ordered by key at " << i;
    }
  }
  std::set<std::string> ids;
  for (const std::string& r : xrecs) ids.insert(r.substr(12, 4));
  EXPECT_EQ(ids.size(), 300u);

  // The .Y: one record per .X block, its first key and record count.
  std::vector<IndexBlockEntry> level1;
  readIndexTree(MemReadable("ugyfel.YG0", y.bytes), &level1, static_cast<std::uint32_t>(blocks));
  ASSERT_EQ(level1.size(), blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    EXPECT_EQ(level1[b].key, xrecs[b * perBlock].substr(0, 16));
    EXPECT_EQ(level1[b].block, b + 1);
  }
  EXPECT_EQ(readSecondaryIndexDef(MemReadable("ugyfel.XG0", x.bytes)).caseInsensitive, true);
}

// A value's field may hold bytes after the NUL that ends it (a program that
// shortened a name in place): the index record keeps every byte of the
// field (upper-cased by a case-insensitive index), and orders the record by
// the value alone, like its neighbours whose padding is all NUL.
TEST(SecondaryIndexFile, RecordsKeepBytesAfterTheirValuesEnd) {
  struct Order {
    std::uint8_t id;
    std::string_view name;
    std::uint16_t codePage;
  };
  const Order orders[] = {{kSortOrderHungarian, kSortOrderNameHungarian, kCodePageHungarian},
                          {0x4C, "DBWINUS0", 1252},
                          {0x62, "ANSIINTL", 1252}};
  const std::vector<std::string> values = {
      "kov\xE1"
      "cs",
      std::string("ab\0cd", 5),
      "Ab",
      std::string("ab\0\0\0\0\0\0\0\0\0z", 12),
      "",
      std::string("\0x", 2),
      "csaba",
      "zz\xE9zzzzzzzzz",  // the whole field
      "ab",
      std::string("Kov\xC1"
                  "cs\0"
                  "abc",
                  9)};
  std::vector<std::pair<int, std::string>> data;
  for (int i = 0; i < 60; ++i)
    data.push_back({7 * i % 61, values[static_cast<std::size_t>(i) % values.size()]});
  for (const Order& o : orders) {
    for (const bool caseInsensitive : {false, true}) {
      for (const bool descending : {false, true}) {
        SCOPED_TRACE(std::string(o.name) + (caseInsensitive ? " case-insensitive" : "") +
                     (descending ? " descending" : ""));
        SmallTable t(data, 5);
        t.table.sortOrder = o.id;
        t.table.sortOrderName = std::string(o.name);
        t.table.codePage = o.codePage;
        const SortOrder& order = SortOrder::lookup(o.id, o.name, o.codePage);
        SecondaryIndexDef def{"idx_nev", {2}, true, true, caseInsensitive, descending, false};
        MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
        writeSecondaryIndex(FileSystem::real(), x, y, t.table, def, 0, t.records, order);

        // nev (12), id (4), block (2), in the order the values' weights and
        // then the ids give.
        std::vector<std::string> expected;
        for (const IndexedRecord& r : t.records) {
          std::string field(r.data.substr(4, 12));
          if (caseInsensitive) order.upperCase(field);
          std::string rec = field + std::string(r.data.substr(0, 4)) + "  ";
          putBe(reinterpret_cast<std::uint8_t*>(rec.data() + 16), 0x8000u + r.block, 2);
          expected.push_back(rec);
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const std::string& a, const std::string& b) {
                           int c = order.compare(a.substr(0, 12), b.substr(0, 12));
                           if (descending) c = -c;
                           return c != 0 ? c < 0 : a.substr(12, 4) < b.substr(12, 4);
                         });
        const std::size_t rec = 18, perBlock = (1024 - 6) / rec;
        std::vector<std::string> written;
        for (std::size_t b = 0; written.size() < t.records.size(); ++b) {
          ASSERT_LE(0x800 + 1024 * (b + 1), x.bytes.size());
          const std::uint8_t* p = &x.bytes[0x800 + 1024 * b];
          for (std::size_t i = 0; i < perBlock && written.size() < t.records.size(); ++i)
            written.emplace_back(reinterpret_cast<const char*>(p + 6 + i * rec), rec);
        }
        EXPECT_EQ(written, expected);
      }
    }
  }
}

// Numbers, running backwards or not, before, after or without a text field
// in the index: each record holds the values as stored, in the order their
// values (and then the keys) give, whether the sort spills or not.
TEST(SecondaryIndexFile, NumbersBackwardsAndForwardsKeepTheirStoredBytes) {
  const SecondaryIndexTable table = hungarianTable(
      "t",
      {{"id", {FieldType::Long, 4}}, {"n", {FieldType::Long, 4}}, {"nev", {FieldType::Alpha, 8}}});
  const std::vector<std::string> names = {"b", "a", "", "cs", "A", "d"};
  auto number = [](std::int32_t v) {
    std::string b(4, '\0');
    putBe(reinterpret_cast<std::uint8_t*>(b.data()), static_cast<std::uint32_t>(v) ^ 0x80000000u,
          4);
    return b;
  };
  std::vector<std::string> rows;
  std::vector<std::int32_t> ns;
  for (int i = 0; i < 240; ++i) {
    ns.push_back(i * 37 % 11 - 5);
    std::string r = number(i) + number(ns.back()) + std::string(8, '\0');
    r.replace(8, names[static_cast<std::size_t>(i) % names.size()].size(),
              names[static_cast<std::size_t>(i) % names.size()]);
    rows.push_back(r);
  }
  std::vector<IndexedRecord> records;
  for (std::size_t i = 0; i < rows.size(); ++i)
    records.push_back({rows[i], static_cast<std::uint16_t>(1 + i / 30)});
  const SortOrder& order = SortOrder::hungarian();
  struct Case {
    const char* what;
    std::vector<int> fields;
    std::vector<bool> descending;
  };
  const Case cases[] = {{"n backwards", {2}, {true}},
                        {"n forwards", {2}, {false}},
                        {"nev, then n backwards", {3, 2}, {false, true}},
                        {"n backwards, then nev", {2, 3}, {true, false}},
                        {"nev backwards, then n", {3, 2}, {true, false}}};
  for (const Case& c : cases) {
    for (const std::size_t budget : {std::numeric_limits<std::size_t>::max(), std::size_t{2048}}) {
      SCOPED_TRACE(std::string(c.what) + (budget < 4096 ? ", spilled" : ""));
      SecondaryIndexDef def{"ix", c.fields, true, true, false, true, false, c.descending};
      TempDir scratch;
      SecondaryIndexBuilder b(table, def, 0, order,
                              SortScratch(FileSystem::real(), scratch.path(), "t", budget));
      for (const IndexedRecord& r : records) b.add(r.data, r.block);
      MemWritable x("t.XG0"), y("t.YG0");
      b.finish(x, y, table);

      std::vector<std::size_t> sorted(rows.size());
      for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
      std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b2) {
        for (std::size_t f = 0; f < c.fields.size(); ++f) {
          int cmp = c.fields[f] == 2 ? (ns[a] < ns[b2]   ? -1
                                        : ns[a] > ns[b2] ? 1
                                                         : 0)
                                     : order.compare(rows[a].substr(8, 8), rows[b2].substr(8, 8));
          if (c.descending[f]) cmp = -cmp;
          if (cmp != 0) return cmp < 0;
        }
        return a < b2;
      });
      std::size_t rec = 4 + 2;  // the key and the block
      for (int f : c.fields) rec += f == 2 ? 4 : 8;
      ASSERT_EQ(le32(&x.bytes[6]), rows.size());
      const std::size_t perBlock = (1024 - 6) / rec;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::size_t r = sorted[i];
        std::string want;
        for (int f : c.fields) want += f == 2 ? rows[r].substr(4, 4) : rows[r].substr(8, 8);
        want += rows[r].substr(0, 4);
        want += std::string(2, '\0');
        putBe(reinterpret_cast<std::uint8_t*>(want.data() + want.size() - 2),
              0x8000u + records[r].block, 2);
        const std::size_t at = 0x800 + 1024 * (i / perBlock) + 6 + (i % perBlock) * rec;
        ASSERT_LE(at + rec, x.bytes.size());
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(&x.bytes[at]), rec), want)
            << "position " << i;
      }
    }
  }
}

}  // namespace
}  // namespace paradox
