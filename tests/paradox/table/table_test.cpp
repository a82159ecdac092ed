// Reading real tables and tables we write, checked against pxlib as an
// independent reader; damaged files must give clean errors. (What the SQL
// executor refuses and changes as one is in sql/sql_executor_test.cpp.)
#include "paradox/table/Table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/sql/SqlExecutor.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Value.h"
#ifdef KALVON_HAVE_PXLIB
#include "support/PxlibReader.h"
#endif
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
#ifdef KALVON_HAVE_PXLIB
using kalvon::test::PxlibTable;
using kalvon::test::PxlibValue;
#endif
using kalvon::test::readFile;
using kalvon::test::TempDir;
using kalvon::test::writeFile;

namespace {

FileSystem& disk() {
  return FileSystem::real();
}

#ifdef KALVON_HAVE_PXLIB
// Our value of one field in pxlib's terms, as PxlibValue::str() prints it.
std::string asPxlib(const FieldDesc& f, const std::uint8_t* p, std::uint16_t codePage) {
  (void)codePage;
  if (isBlob(f.type)) return "";  // compared separately
  if (f.type != FieldType::Bytes && isNullField(f, p)) return "NULL";
  PxlibValue v;
  v.isNull = false;
  switch (f.type) {
    case FieldType::Alpha:
      v.text = std::string(alphaBytes(f, p));
      break;
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::AutoInc:
    case FieldType::Date:
    case FieldType::Time:
      v.type = static_cast<int>(f.type);
      v.integer = decodeInteger(f, p);
      break;
    case FieldType::Logical:
      v.type = static_cast<int>(f.type);
      v.integer = p[0] == 0x81 ? 1 : 0;
      break;
    case FieldType::Number:
    case FieldType::Currency:
    case FieldType::Timestamp:
      v.type = static_cast<int>(f.type);
      v.number = decodeDouble(p);
      break;
    default:
      return "(not compared)";
  }
  v.type = static_cast<int>(f.type);
  return v.str();
}

// pxlib reports a null integer or date as the type's smallest value and a
// null timestamp as 0.
bool pxlibNull(const PxlibValue& v) {
  if (v.isNull) return true;
  const std::string s = v.str();
  return s == "-2147483648" || s == "-32768" ||
         (v.type == static_cast<int>(FieldType::Timestamp) && v.number == 0);
}

void expectSameAsPxlib(const std::string& path) {
  SCOPED_TRACE(path);
  TableReader reader(disk(), path);
  const TableHeader& h = reader.header();
  PxlibTable px(path);
  ASSERT_EQ(px.fields().size(), h.fields.size());
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    EXPECT_EQ(px.fields()[i].name, h.fields[i].name);
    EXPECT_EQ(px.fields()[i].type, static_cast<int>(h.fields[i].type));
    EXPECT_EQ(px.fields()[i].length,
              h.fields[i].type == FieldType::BCD ? 17 : h.fields[i].descSize);
  }
  const auto ours = reader.readAll();
  const auto theirs = px.records();
  ASSERT_EQ(ours.size(), theirs.size());
  ASSERT_EQ(ours.size(), h.numRecords);
  const auto offsets = h.fieldOffsets();
  for (std::size_t r = 0; r < ours.size(); ++r) {
    for (std::size_t i = 0; i < h.fields.size(); ++i) {
      const std::string mine = asPxlib(h.fields[i], ours[r].data() + offsets[i], h.codePage);
      if (mine.empty() || mine == "(not compared)") continue;
      std::string other = pxlibNull(theirs[r][i]) ? "NULL" : theirs[r][i].str();
      // pxlib gives a blank Number or Currency field (all zero bytes) as 0.
      const bool isDouble =
          h.fields[i].type == FieldType::Number || h.fields[i].type == FieldType::Currency;
      if (isDouble && mine == "NULL" && other == "0") continue;
      EXPECT_EQ(mine, other) << "record " << r << " field " << h.fields[i].name;
    }
  }
}
#else
// Without pxlib (a Windows build) the comparison with the independent reader
// is left to the build that has it.
void expectSameAsPxlib(const std::string&) {}
#endif

}  // namespace

#ifdef KALVON_HAVE_PXLIB
TEST(TableReading, EveryFixtureTableReadsAsPxlibReadsIt) {
  KALVON_REQUIRE_FIXTURES();
  int tables = 0;
  for (const char* dir : {"db", "geog", "joins", "fields"}) {
    const std::string folder = kalvon::test::fixturesDir() + "/" + dir;
    for (const auto& name : listTables(disk(), folder)) {
      auto t = locateTable(disk(), folder, name);
      ASSERT_TRUE(t);
      expectSameAsPxlib(t->dbPath());
      ++tables;
    }
  }
  EXPECT_EQ(tables, 16);
}
#endif

// The real tables from other sources: file versions 4 to 7, several code
// pages and sort orders, emptied tables, accented file names, large memos.
TEST(TableReading, EveryWorldFixtureTableReadsAsPxlibReadsIt) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  std::vector<std::string> folders;
  for (const auto& e : fs::recursive_directory_iterator(kalvon::test::worldFixturesDir()))
    if (e.is_directory()) folders.push_back(e.path().string());
  int tables = 0;
  for (const auto& folder : folders) {
    for (const auto& name : listTables(disk(), folder)) {
      auto t = locateTable(disk(), folder, name);
      ASSERT_TRUE(t);
      expectSameAsPxlib(t->dbPath());
      ++tables;
    }
  }
  EXPECT_EQ(tables, 77);
}

TEST(TableReading, FixtureValuesOfLessCommonTypes) {
  KALVON_REQUIRE_FIXTURES();
  const std::string dir = kalvon::test::fixturesDir() + "/fields";
  struct Case {
    const char* table;
    int record, field;
    const char* text;
  } cases[] = {
      {"bcd", 0, 0, "1.23"},
      {"bcd", 0, 1, "1"},
      {"bcd", 1, 0, "-1.23"},
      // Field C (32 digits after the point) ends in the noise of the
      // original's conversion; read up to it, the values are those an
      // independent reader gives (0.123, -0.123, 0.9999; checked below).
      {"bcd", 0, 2, "0.1229999999999999980"},
      {"bcd", 1, 2, "-0.1229999999999999980"},
      {"bcd", 2, 2, "0.9999000000000000118"},
      {"time", 0, 0, "01:00:01.000"},
      {"date5", 0, 0, "2018-01-01"},
      {"timestamp", 0, 0, ""},
      {"timestamp", 1, 0, "2020-02-01 01:00:01.000"},
      {"logical", 0, 0, "true"},
      {"logical", 1, 0, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto t = locateTable(disk(), dir, c.table);
    ASSERT_TRUE(t);
    TableReader reader(disk(), t->dbPath());
    const auto records = reader.readAll();
    ASSERT_GT(records.size(), static_cast<std::size_t>(c.record));
    const auto& h = reader.header();
    EXPECT_EQ(formatField(h.fields[c.field], records[c.record].data() + h.fieldOffsets()[c.field],
                          h.codePage, nullptr),
              c.text);
  }
  // As binary floating point, as the original converts them, field C's
  // values are those the independent reader gave.
  EXPECT_EQ(std::stod("0.1229999999999999980"), 0.123);
  EXPECT_EQ(std::stod("-0.1229999999999999980"), -0.123);
  EXPECT_EQ(std::stod("0.9999000000000000118"), 0.9999);
}

// The text `dump` shows for a field: memos as text in the table's code page,
// other blobs as hex, dates before year 1 (the original's calendar) and
// after 9999 in ISO 8601's expanded form, times outside the day with their
// hours, and a BCD value with a digit that is not decimal refused.
TEST(TableReading, FieldTextAsDumpShowsIt) {
  struct Case {
    std::string label;
    FieldType type;
    int size;            // the user's size (leader length, digits after the point)
    std::string stored;  // the field's bytes, zero-padded to its length
    std::uint16_t codePage;
    std::string text;   // expected text, or
    std::string error;  // a part of the expected error
  };
  auto date = [](std::int32_t days) {
    FieldDesc f{"d", FieldType::Date, 4};
    std::string bytes(4, '\0');
    encodeInteger(f, days, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
  };
  auto stamp = [](double ms) {
    std::string bytes(8, '\0');
    encodeDouble(ms, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
  };
  // A blob wholly in its leader of 10 bytes: the contents, then the 10
  // bytes that say where it is (nowhere) and how long it is.
  auto inLeader = [](const std::string& contents) {
    std::string bytes = contents;
    bytes.resize(14, '\0');
    bytes.push_back(static_cast<char>(contents.size()));
    bytes.resize(20, '\0');
    return bytes;
  };
  // Positive, two digits after the point, digits 31 and 32 as given.
  auto bcd = [](std::uint8_t lastByte, bool positive) {
    std::string bytes(17, positive ? '\0' : '\xFF');
    bytes[0] = static_cast<char>(positive ? 0xC2 : 0x42);
    bytes[15] = static_cast<char>(positive ? 0x01 : 0xFE);
    bytes[16] = static_cast<char>(positive ? lastByte : static_cast<std::uint8_t>(~lastByte));
    return bytes;
  };
  // Byte 0 as given, then the 32 digits as hex nibbles (the stored bytes).
  auto bcdNibbles = [](std::uint8_t first, const std::string& nibbles) {
    std::string bytes(1, static_cast<char>(first));
    for (std::size_t i = 0; i + 1 < nibbles.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(nibbles.substr(i, 2), nullptr, 16)));
    return bytes;
  };
  const Case cases[] = {
      {"FirstDay", FieldType::Date, 0, date(1), 1250, "0001-01-01", ""},
      {"DayZero", FieldType::Date, 0, date(0), 1250, "0000-12-31", ""},
      {"BeforeYearZero", FieldType::Date, 0, date(-366), 1250, "-0001-12-31", ""},
      // Every year before 1 is a leap year of 366 days, as the original counts.
      {"FarBack", FieldType::Date, 0, date(-366 * 1000), 1250, "-1000-12-31", ""},
      {"LeapDayOfYearZero", FieldType::Date, 0, date(-306), 1250, "0000-02-29", ""},
      {"LeapDayOfTwoBc", FieldType::Date, 0, date(-672), 1250, "-0001-02-29", ""},
      {"FirstDayOf9999Bc", FieldType::Date, 0, date(-3659633), 1250, "-9998-01-01", ""},
      {"BeforeThe9999BcBound", FieldType::Date, 0, date(-3659634), 1250, "-9999-12-31", ""},
      // The two days the published description gives.
      {"YearOneHundred", FieldType::Date, 0, date(36160), 1250, "0100-01-01", ""},
      {"May1996", FieldType::Date, 0, date(728783), 1250, "1996-05-04", ""},
      {"TimePastADay", FieldType::Time, 0, date(90061001), 1250, "25:01:01.001", ""},
      {"TimeBeforeMidnight", FieldType::Time, 0, date(-1000), 1250, "-00:00:01.000", ""},
      {"TimestampOfDayOne", FieldType::Timestamp, 0, stamp(86400000.0 + 3723004), 1250,
       "0001-01-01 01:02:03.004", ""},
      {"TimestampOfDayZero", FieldType::Timestamp, 0, stamp(1), 1250, "0000-12-31 00:00:00.001",
       ""},
      {"TimestampBeforeDayZero", FieldType::Timestamp, 0, stamp(-1), 1250,
       "0000-12-30 23:59:59.999", ""},
      {"TimestampOf9999Bc", FieldType::Timestamp, 0, stamp(-3659633 * 86400000.0 + 1000), 1250,
       "-9998-01-01 00:00:01.000", ""},
      {"LastFourDigitYear", FieldType::Date, 0, date(3652059), 1250, "9999-12-31", ""},
      {"FiveDigitYear", FieldType::Date, 0, date(3652060), 1250, "+10000-01-01", ""},
      {"BcdPositive", FieldType::BCD, 2, bcd(0x23, true), 1250, "1.23", ""},
      {"BcdNegative", FieldType::BCD, 2, bcd(0x23, false), 1250, "-1.23", ""},
      {"BcdHexDigit", FieldType::BCD, 2, bcd(0x2A, true), 1250, "", "digit 32 is not decimal"},
      {"BcdHexDigitNegative", FieldType::BCD, 2, bcd(0xB3, false), 1250, "",
       "digit 31 is not decimal"},
      // Blank, its first byte kept: the digits after the point, the sign
      // bit clear, every digit zero (0xF once complemented).
      {"BcdBlankKeepsItsDecimalsByte", FieldType::BCD, 2, "\x02", 1250, "", ""},
      {"BcdBlankOfThirtyTwoDecimals", FieldType::BCD, 32, "\x20", 1250, "", ""},
      {"BcdZeroIsNoBlank", FieldType::BCD, 2, "\xC2", 1250, "0.00", ""},
      // Digits past the nineteenth significant one left by the original's
      // floating-point conversion (bcd.db, field C: 0.123, -0.123).
      {"BcdNoiseAfterTheNineteenthDigit", FieldType::BCD, 32,
       bcdNibbles(0xE0, "1229999999999999980b00e00000bf4a"), 1250, "0.1229999999999999980", ""},
      {"BcdNoiseNegative", FieldType::BCD, 32, bcdNibbles(0x60, "edd666666666666667f4ff1fffff40b5"),
       1250, "-0.1229999999999999980", ""},
      {"BcdNoiseInTheWholePartKeepsItsSize", FieldType::BCD, 0,
       bcdNibbles(0xC0, "1234567890123456789012a000000000"), 1250,
       "12345678901234567890120000000000", ""},
      {"BcdNonDecimalBeforeTheNineteenthDigit", FieldType::BCD, 32,
       bcdNibbles(0xE0, "123456789012345678a0000000000000"), 1250, "", "digit 19 is not decimal"},
      {"BcdNonDecimalAmongLeadingZeros", FieldType::BCD, 2,
       bcdNibbles(0xC2, "0000000000000000000000000000a000"), 1250, "", "digit 29 is not decimal"},
      {"MemoIsText", FieldType::Memo, 10, inLeader("\xC1rv\xEDz"), 1250, "Árvíz", ""},
      {"MemoInAnotherPage", FieldType::Memo, 10, inLeader("\xC1rv\xEDz"), 1252, "Árvíz", ""},
      {"MemoDoubleByte", FieldType::Memo, 10, inLeader("\xD6\xD0\xCE\xC4"), 936, "中文", ""},
      {"MemoEndedByNul", FieldType::Memo, 10, inLeader(std::string("ab\0\0", 4)), 1250, "ab", ""},
      {"BinaryStaysHex", FieldType::Blob, 10, inLeader("\x01\xC1"), 1250, "01c1", ""},
      {"FormattedMemoStaysHex", FieldType::FmtMemo, 10, inLeader("ab"), 1250, "6162", ""},
      {"GraphicStaysHex", FieldType::Graphic, 10, inLeader("\x89PNG"), 1250, "89504e47", ""},
      {"AlphaGbk", FieldType::Alpha, 8, "\xD6\xD0\xCE\xC4", 936, "中文", ""},
      {"AlphaBig5", FieldType::Alpha, 8, "\xA4\xA4\xA4\xE5", 950, "中文", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FieldDesc f{"mezo", c.type, descriptorSize(c.type, c.size)};
    std::string bytes = c.stored;
    bytes.resize(static_cast<std::size_t>(f.length()), '\0');
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (c.error.empty()) {
      EXPECT_EQ(formatField(f, p, c.codePage, nullptr), c.text);
      continue;
    }
    try {
      const std::string shown = formatField(f, p, c.codePage, nullptr);
      ADD_FAILURE() << "shown as " << shown;
    } catch (const EDBEngineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("mezo"), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Damaged) << "a BCD value no writer stores";
    }
  }
}

#ifdef KALVON_HAVE_PXLIB
TEST(TableWriting, TablesWeWriteReadBackThroughPxlibWithAccents) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  executeSql(disk(), dir.path(),
             "CREATE TABLE ugyfel_teszt(\r\n ugyfel INT,\r\n nev CHAR(40),\r\n"
             " szuldat DATE,\r\n egyenleg FLOAT,\r\nPRIMARY KEY (ugyfel));\r\n",
             hu);
  const char* rows[] = {
      "INSERT INTO ugyfel_teszt VALUES (3, 'Árvíztűrő Tükörfúrógép', '1975-03-14', 12.5);",
      "INSERT INTO ugyfel_teszt VALUES (1, 'öt szép szűzlány őrült írót nyúz', NULL, -0.25);",
      "INSERT INTO ugyfel_teszt VALUES (2, 'O''Brien', '2000-02-29', 0);",
  };
  for (const char* r : rows) executeSql(disk(), dir.path(), r, hu);

  PxlibTable px(dir.file("ugyfel_teszt.DB"), "UTF-8");
  EXPECT_EQ(px.header().fileVersion, 70);
  EXPECT_EQ(px.header().codePage, 1250);
  EXPECT_EQ(px.header().primaryKeyFields, 1);
  const auto recs = px.records();
  ASSERT_EQ(recs.size(), 3u);
  // Stored in key order.
  EXPECT_EQ(recs[0][0].integer, 1);
  EXPECT_EQ(recs[0][1].text, "öt szép szűzlány őrült írót nyúz");
  EXPECT_TRUE(pxlibNull(recs[0][2]));
  EXPECT_EQ(recs[0][3].number, -0.25);
  EXPECT_EQ(recs[1][1].text, "O'Brien");
  EXPECT_EQ(recs[2][1].text, "Árvíztűrő Tükörfúrógép");
  EXPECT_EQ(recs[2][3].number, 12.5);

  TableReader reader(disk(), dir.file("ugyfel_teszt.DB"));
  EXPECT_EQ(reader.header().sortOrderName, "anhundc");
  EXPECT_EQ(reader.header().sortOrder, 0xE1);
  const auto mine = reader.readAll();
  const auto& h = reader.header();
  EXPECT_EQ(formatField(h.fields[2], mine[1].data() + h.fieldOffsets()[2], h.codePage, nullptr),
            "2000-02-29");
  expectSameAsPxlib(dir.file("ugyfel_teszt.DB"));
}
#endif

TEST(TableWriting, ManyBlocksKeepEveryRecordInKeyOrder) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 50}};
  createTable(disk(), dir.path(), "sok", fields, 1, hu);
  auto t = *locateTable(disk(), dir.path(), "sok");
  std::vector<RecordFiller> fill;
  std::mt19937 rng(7);
  std::vector<int> ids(5000);
  for (int i = 0; i < 5000; ++i) ids[i] = i * 3 - 7000;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int id : ids)
    fill.push_back([id](const TableHeader& h, std::uint8_t* r) {
      encodeInteger(h.fields[0], id, r);
      encodeAlpha(h.fields[1], "név " + std::to_string(id), r + 4);
    });
  insertRecords(disk(), t, fill);
  TableReader reader(disk(), t.dbPath());
  EXPECT_EQ(reader.header().numRecords, 5000u);
  EXPECT_GT(reader.header().fileBlocks, 50);
  std::int64_t last = INT64_MIN;
  std::size_t n = 0;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    const auto v = decodeInteger(reader.header().fields[0], r);
    EXPECT_GT(v, last);
    last = v;
    ++n;
  });
  EXPECT_EQ(n, 5000u);
  expectSameAsPxlib(t.dbPath());
}

// A table of many write batches and read windows: its blocks are written
// and read ahead on a second thread. Every record comes back, in order,
// whole, also when the reader lets the file's cache go behind it.
TEST(TableWriting, LargeTableWrittenAndReadOnTwoThreadsKeepsEveryRecord) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 120}};
  constexpr int kRecords = 60000;  // about 7.5 MB: 30 batches of 256 KiB
  int next = 0;
  createTableWithRecords(
      disk(), dir.path(), "nagy", fields, 1, hu,
      [&](std::uint8_t* r) {
        if (next == kRecords) return false;
        encodeInteger(FieldDesc{"id", FieldType::Long, 4}, next, r);
        const std::string text = "ügyfél " + std::to_string(next * 7919 % 100003);
        std::memcpy(r + 4, text.data(), text.size());
        ++next;
        return true;
      },
      kRecords);
  auto t = *locateTable(disk(), dir.path(), "nagy");
  for (bool once : {false, true}) {
    TableReader reader(disk(), t.dbPath());
    if (once) reader.readOnce();
    ASSERT_EQ(reader.header().numRecords, std::uint32_t{kRecords});
    int n = 0;
    reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
      ASSERT_EQ(decodeInteger(reader.header().fields[0], r), n);
      const std::string text = "ügyfél " + std::to_string(n * 7919 % 100003);
      ASSERT_EQ(alphaBytes(reader.header().fields[1], r + 4), text);
      ++n;
    });
    EXPECT_EQ(n, kRecords);
  }
}

TEST(TableWriting, AlterAndWidenKeepEveryValue) {
  TempDir dir;
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  executeSql(disk(), dir.path(),
             "CREATE TABLE munkalap(\r\n munkalap INT,\r\n tipus CHAR(30),\r\n ar FLOAT,\r\n"
             "PRIMARY KEY (munkalap));",
             hu);
  for (int i = 1; i <= 300; ++i)
    executeSql(disk(), dir.path(),
               "INSERT INTO munkalap VALUES (" + std::to_string(i) + ", 'Szemüveg " +
                   std::to_string(i) + "', " + std::to_string(i) + ".5);",
               hu);
  auto t = *locateTable(disk(), dir.path(), "munkalap");
  widenAlphaField(disk(), t, "TIPUS", 50);
  executeSql(disk(), dir.path(), "ALTER TABLE munkalap ADD storno CHAR(1);", hu);
  executeSql(disk(), dir.path(), "UPDATE munkalap SET storno='N';", hu);
  TableReader reader(disk(), t.dbPath());
  const auto& h = reader.header();
  ASSERT_EQ(h.fields.size(), 4u);
  EXPECT_EQ(declaredSize(h.fields[1]), 50);
  EXPECT_EQ(declaredSize(h.fields[3]), 1);
  const auto offs = h.fieldOffsets();
  int i = 0;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    ++i;
    EXPECT_EQ(decodeInteger(h.fields[0], r), i);
    EXPECT_EQ(decodeText(alphaBytes(h.fields[1], r + offs[1]), 1250),
              "Szemüveg " + std::to_string(i));
    EXPECT_EQ(decodeDouble(r + offs[2]), i + 0.5);
    EXPECT_EQ(alphaBytes(h.fields[3], r + offs[3]), "N");
  });
  EXPECT_EQ(i, 300);
  expectSameAsPxlib(t.dbPath());
}

namespace {

// A table "t" of `records` records numbered from 1 in its field id (id Long,
// nev Alpha 200: 20 records a block), without a key; returns its .DB.
const std::vector<FieldDesc> kNumbered = {{"id", FieldType::Long, 4},
                                          {"nev", FieldType::Alpha, 200}};
std::string makeNumberedTable(const TempDir& dir, int records) {
  int id = 0;
  createTableWithRecords(disk(), dir.path(), "t", kNumbered, 1, TableSettings{},
                         [&](std::uint8_t* r) {
                           encodeInteger(kNumbered[0], ++id, r);
                           return id <= records;
                         });
  return dir.file("t.DB");
}

}  // namespace

// A block of zeros on the chain (wiped by a crash, never written) would read
// as one blank record whose link ends the chain: it is refused instead. The
// one block of a table of one blank record is all zeros too, and reads.
TEST(TableReading, ABlockOfZerosOnTheChainIsRefused) {
  TempDir dir;
  const std::string db = makeNumberedTable(dir, 100);  // five blocks
  std::string file = kalvon::test::readFile(db);
  const std::size_t headerSize = le16(reinterpret_cast<const std::uint8_t*>(file.data()) + 2);
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(headerSize + 2 * 4096), 4096, '\0');
  kalvon::test::writeFile(db, file);
  TableReader reader(disk(), db);
  std::size_t read = 0;
  try {
    reader.forEachRecord([&](const std::uint8_t*, std::uint16_t) { ++read; });
    ADD_FAILURE() << "the chain was read past a block of zeros";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(std::string(e.what()), db + ": block 3 on the chain holds only zeros");
    EXPECT_EQ(e.kind(), ErrorKind::Damaged);
  }
  EXPECT_EQ(read, 40u);

  createTableWithRecords(disk(), dir.path(), "egy", {{"nev", FieldType::Alpha, 10}}, 0,
                         TableSettings{}, [n = 0](std::uint8_t*) mutable { return n++ == 0; });
  EXPECT_EQ(TableReader(disk(), dir.file("egy.DB")).readAll(),
            std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(10, 0)});
}

// A chain that leaves file order (forwards, backwards, block by block
// downwards) is read in chain order whatever the windows: growing ones
// where it runs on in the file, read ahead or not, and back to the first
// size after each jump.
TEST(TableReading, AChainOutOfFileOrderReadsInChainOrderWhateverTheWindows) {
  TempDir dir;
  const std::string db = makeNumberedTable(dir, 800);  // 40 blocks
  std::vector<int> chain;
  for (int b = 1; b <= 8; ++b) chain.push_back(b);
  for (int b = 30; b <= 40; ++b) chain.push_back(b);
  for (int b = 20; b <= 29; ++b) chain.push_back(b);
  for (int b = 19; b >= 9; --b) chain.push_back(b);
  std::string file = kalvon::test::readFile(db);
  const auto* bytes = reinterpret_cast<std::uint8_t*>(file.data());
  const std::size_t headerSize = le16(bytes + 2);
  ASSERT_EQ(le16(bytes + 0x0E), 1) << "the chain starts at block 1";
  ASSERT_EQ((file.size() - headerSize) / 4096, chain.size());
  std::vector<std::int64_t> expected;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto* block = reinterpret_cast<std::uint8_t*>(file.data()) + headerSize + (chain[i] - 1) * 4096;
    putLe16(block, static_cast<std::uint16_t>(i + 1 < chain.size() ? chain[i + 1] : 0));
    putLe16(block + 2, static_cast<std::uint16_t>(i > 0 ? chain[i - 1] : 0));
    for (int r = 1; r <= 20; ++r) expected.push_back((chain[i] - 1) * 20 + r);
  }
  kalvon::test::writeFile(db, file);

  struct Windows {
    const char* what;
    std::size_t first, most;
    std::uint64_t readAheadFrom;
  };
  for (const Windows& w :
       {Windows{"the engine's own", EngineTuning{}.readWindow, EngineTuning{}.readWindowMost,
                EngineTuning{}.readAheadFrom},
        Windows{"a block, growing to four, read ahead", 4096, 4 * 4096, 0},
        Windows{"a block, growing to four", 4096, 4 * 4096, 1 << 30},
        Windows{"a block each, read ahead", 4096, 4096, 0},
        Windows{"three blocks, growing to 32, read ahead", 3 * 4096, 32 * 4096, 0}}) {
    SCOPED_TRACE(w.what);
    EngineTuning tuning;
    tuning.readWindow = w.first;
    tuning.readWindowMost = w.most;
    tuning.readAheadFrom = w.readAheadFrom;
    const ScopedEngineTuning scoped(tuning);
    for (bool once : {false, true}) {
      TableReader reader(disk(), db);
      if (once) reader.readOnce();
      std::vector<std::int64_t> read;
      reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
        read.push_back(decodeInteger(kNumbered[0], r));
      });
      EXPECT_EQ(read, expected) << (once ? "letting the cache go" : "");
    }
  }
}

// Every truncation and many single-byte corruptions of real tables: the
// reader either reads or throws EDBEngineError; it never crashes or hangs
// (the sanitizer build checks for out-of-bounds reads).
TEST(TableReading, DamagedFilesGiveCleanErrors) {
  KALVON_REQUIRE_FIXTURES();
  TempDir dir;
  const std::string sources[] = {"db/AREACODES.DB", "joins/fk4.db", "fields/memo.db",
                                 "db/AREACODE.DB", "fields/bcd.db"};
  std::mt19937 rng(42);
  int errors = 0, reads = 0;
  for (const auto& src : sources) {
    std::ifstream in(kalvon::test::fixturesDir() + "/" + src, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> variants;
    for (std::size_t n = 0; n < original.size(); n += (n < 0x900 ? 7 : 997))
      variants.push_back(original.substr(0, n));
    for (int i = 0; i < 400; ++i) {
      std::string v = original;
      const std::size_t at = rng() % std::min<std::size_t>(v.size(), 0x900);
      v[at] = static_cast<char>(rng());
      variants.push_back(v);
    }
    // Lying counts: field count, record size, block numbers, header size.
    for (std::size_t off : {0x00u, 0x02u, 0x0Cu, 0x0Eu, 0x21u, 0x23u, 0x05u}) {
      for (std::uint8_t b : {0x00, 0x01, 0x7F, 0xFF}) {
        std::string v = original;
        v[off] = static_cast<char>(b);
        v[off + 1] = static_cast<char>(b);
        variants.push_back(v);
      }
    }
    for (const auto& v : variants) {
      const std::string path = dir.file("damaged.DB");
      fs::remove(path);
      std::ofstream(path, std::ios::binary) << v;
      try {
        TableReader reader(disk(), path);
        reader.forEachRecord([](const std::uint8_t*, std::uint16_t) {});
        ++reads;
      } catch (const EDBEngineError& e) {
        EXPECT_NE(std::string(e.what()).find("damaged.DB"), std::string::npos) << e.what();
        // Broken bytes, or (a flipped byte of the password's field) an
        // encrypted table.
        EXPECT_TRUE(e.kind() == paradox::ErrorKind::Damaged ||
                    (e.kind() == paradox::ErrorKind::Unsupported &&
                     std::string(e.what()).find("encrypted") != std::string::npos))
            << e.kind() << ": " << e.what();
        ++errors;
      }
    }
  }
  EXPECT_GT(errors, 100);
  EXPECT_GT(reads, 0);
}
