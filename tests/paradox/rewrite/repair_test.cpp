// repairTable on small tables made here: what becomes of a field value that
// cannot be placed (kept as stored and named; the record is saved either
// way), what the original engine writes that is
// no damage, and the name of the backup folder when that name is taken.
#include "paradox/rewrite/Repair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>

#include "support/LockingChild.h"
#endif

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::readFile;
using kalvon::test::TempDir;
using kalvon::test::writeFile;

namespace {

FileSystem& disk() {
  return FileSystem::real();
}

// A table "t" keyed on id (Long), with `field` as its second field: three
// records, ids 1 to 3, the second field blank.
TableLocation tableWith(const std::string& dir, const FieldDesc& field) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, field};
  int id = 0;
  createTableWithRecords(disk(), dir, "t", fields, 1, TableSettings{}, [&](std::uint8_t* r) {
    if (id == 3) return false;
    encodeInteger(fields[0], ++id, r);
    return true;
  });
  return *locateTable(disk(), dir, "t");
}

// Stores `bytes` as the second field of the second record, straight into the
// .DB (one block, records from offset 6 of it).
void storeRaw(const TableLocation& t, const std::string& bytes) {
  const TableHeader h = TableReader(disk(), t.dbPath()).header();
  std::string file = readFile(t.dbPath());
  const std::size_t at = h.headerSize + 6 + h.recordSize + 4;
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(h.fields[1].length()));
  file.replace(at, bytes.size(), bytes);
  writeFile(t.dbPath(), file);
}

std::string bigEndian(std::uint64_t v, int n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  putBe(reinterpret_cast<std::uint8_t*>(out.data()), v, n);
  return out;
}

std::string dateBytes(std::int64_t day) {
  std::string out(4, '\0');
  putBe(reinterpret_cast<std::uint8_t*>(out.data()),
        static_cast<std::uint32_t>(static_cast<std::int32_t>(day)) ^ 0x80000000u, 4);
  return out;
}

// A positive BCD value of 32 digits after the point: `nibbles` from the
// first digit on, the rest zeros.
std::string bcdBytes(const std::string& nibbles) {
  std::string out(17, '\0');
  out[0] = static_cast<char>(0xC0 | 32);
  for (std::size_t i = 0; i < nibbles.size(); ++i) {
    const int v = std::stoi(nibbles.substr(i, 1), nullptr, 16);
    out[1 + i / 2] = static_cast<char>(out[1 + i / 2] | (i % 2 ? v : v << 4));
  }
  return out;
}

struct ValueCase {
  std::string label;
  FieldDesc field;
  std::string stored;
  // The report's tag for the value ("bad value: ", "text kept as stored: "),
  // empty when the value is sound.
  std::string tag;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.label;
}

class RepairValues : public ::testing::TestWithParam<ValueCase> {};

// No fixed-size value is made blank: what this engine cannot place keeps its
// bytes and is named, by verify (which asks for no repair that would change
// nothing) and by the repair.
TEST_P(RepairValues, AreKeptAsStoredAndNamedAndTheRecordIsSaved) {
  const ValueCase& c = GetParam();
  TempDir dir;
  const TableLocation t = tableWith(dir.path(), c.field);
  storeRaw(t, c.stored);
  const std::vector<std::string> problems = verifyTable(disk(), t);
  const bool named = !c.tag.empty() && c.tag != "text kept as stored: ";
  if (named) {
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("t.DB: record 2, field v: ", 0), 0u) << problems[0];
    EXPECT_EQ(problems[0].find("run repair"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("a repair keeps it as stored"), std::string::npos) << problems[0];
  } else {
    EXPECT_EQ(problems, std::vector<std::string>{});  // no damage to verify
  }
  std::vector<TableProblem> inData;
  for (const auto& p : tableProblems(disk(), t))
    if (p.inData) inData.push_back(p);
  EXPECT_EQ(inData, std::vector<TableProblem>{});

  const RepairReport report = repairTable(disk(), t, {"20260101-120000", {}, {}});
  std::vector<std::string> found;
  for (const auto& f : report.findings) found.push_back(f.text);
  if (c.tag.empty()) {
    EXPECT_EQ(found, std::vector<std::string>{});
  } else {
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind(c.tag + "record 2 (block 1), field v: ", 0), 0u) << found[0];
    EXPECT_EQ(found[0].find("made blank"), std::string::npos) << found[0];
  }
  EXPECT_FALSE(report.lostSomething());
  EXPECT_EQ(report.fieldsBlanked, 0u);
  EXPECT_EQ(report.recordsSaved, 3u);

  const auto records = TableReader(disk(), t.dbPath()).readAll();
  ASSERT_EQ(records.size(), 3u);
  const std::string value(reinterpret_cast<const char*>(records[1].data()) + 4, c.stored.size());
  EXPECT_EQ(value, c.stored);
  EXPECT_EQ(verifyTable(disk(), t), problems);
}

constexpr std::uint64_t kNaN = 0x7FF8000000000000ull;  // stored with the sign bit flipped

// The field of a case (made here: GCC 12 at -O3 takes the nested braces of a
// FieldDesc in these aggregates for a string used uninitialized).
FieldDesc valueField(FieldType type, std::uint8_t size) {
  return FieldDesc{"v", type, size};
}

// A timestamp of `ms` milliseconds, stored as the original stores a double.
std::string timestampBytes(double ms) {
  std::string out(8, '\0');
  encodeDouble(ms, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

std::vector<ValueCase> valueCases() {
  const FieldDesc date = valueField(FieldType::Date, 4);
  const FieldDesc time = valueField(FieldType::Time, 4);
  const FieldDesc stamp = valueField(FieldType::Timestamp, 8);
  const FieldDesc logical = valueField(FieldType::Logical, 1);
  const double day = 86400000;
  // 1 January 9999 BC and 31 December 9999, the original engine's bounds.
  const std::int64_t first = -3659633, last = 3652059;
  return {
      ValueCase{"DateInRange", date, dateBytes(daysFromDate(2024, 2, 29)), ""},
      ValueCase{"DateOfYearOneHundred", date, dateBytes(36160), ""},
      ValueCase{"DateOneBc", date, dateBytes(-5), ""},
      ValueCase{"DateDayZero", date, dateBytes(0), ""},
      ValueCase{"DateFirstDayOf9999Bc", date, dateBytes(first), ""},
      ValueCase{"DateBefore9999Bc", date, dateBytes(first - 1), "bad value: "},
      ValueCase{"DateLastDayOf9999", date, dateBytes(last), ""},
      ValueCase{"DateAfterYear9999", date, dateBytes(last + 1), "bad value: "},
      ValueCase{"TimeLastMillisecond", time, dateBytes(86399999), ""},
      ValueCase{"TimeAtMidnightNextDay", time, dateBytes(86400000), "bad value: "},
      ValueCase{"TimePastADay", time, dateBytes(90061000), "bad value: "},
      ValueCase{"TimeNegative", time, dateBytes(-1), "bad value: "},
      ValueCase{"TimestampBeforeYearOne", stamp, timestampBytes(-400 * day + 3600000), ""},
      ValueCase{"TimestampAtDayZero", stamp, timestampBytes(1), ""},
      ValueCase{"TimestampFirstMillisecondOf9999Bc", stamp, timestampBytes(first * day), ""},
      ValueCase{"TimestampBefore9999Bc", stamp, timestampBytes(first * day - 1), "bad value: "},
      ValueCase{"TimestampLastMillisecondOf9999", stamp, timestampBytes((last + 1) * day - 1), ""},
      ValueCase{"TimestampAfter9999", stamp, timestampBytes((last + 1) * day), "bad value: "},
      ValueCase{"TimestampNotFinite", stamp, bigEndian(kNaN | (std::uint64_t{1} << 63), 8),
                "bad value: "},
      ValueCase{"NumberNotFinite", valueField(FieldType::Number, 8),
                bigEndian(kNaN | (std::uint64_t{1} << 63), 8), "bad value: "},
      ValueCase{"MoneyNotFinite", valueField(FieldType::Currency, 8),
                bigEndian(0x7FF0000000000000ull | (std::uint64_t{1} << 63), 8), "bad value: "},
      ValueCase{"LogicalTrue", logical, "\x81", ""}, ValueCase{"LogicalFalse", logical, "\x80", ""},
      ValueCase{"LogicalNeitherTrueNorFalse", logical, "\x05", "bad value: "},
      ValueCase{"LogicalOne", logical, "\x01", "bad value: "},
      ValueCase{"LogicalAllBits", logical, "\xFF", "bad value: "},
      ValueCase{"BcdNibbleAmongItsDigits", valueField(FieldType::BCD, 32), bcdBytes("12A4"),
                "bad value: "},
      // What the original engine writes after the digits a double holds.
      ValueCase{"BcdTailAsTheOriginalWritesIt", valueField(FieldType::BCD, 32),
                bcdBytes("1229999999999999980b00e00000bf4a"), ""},
      ValueCase{"TextWithAByteTheCodePageLeavesUndefined", valueField(FieldType::Alpha, 8),
                std::string("K\x81s\0\0\0\0\0", 8), "text kept as stored: "},
      ValueCase{"TextWithAControlByte", valueField(FieldType::Alpha, 8),
                std::string("Ki\x07s\0\0\0\0", 8), "text kept as stored: "},
      ValueCase{"TextInTheCodePage", valueField(FieldType::Alpha, 8),
                std::string("\xC1gnes\0\0\0", 8), ""}};
}

INSTANTIATE_TEST_SUITE_P(Values, RepairValues, ::testing::ValuesIn(valueCases()),
                         [](const auto& info) { return info.param.label; });

// javitas-<stamp> taken by a folder and -2 by a file: the next free name.
// A unique secondary index over a field that damage gives one value twice:
// the later record on the chain is set aside as a twin, the rest saved, and
// the index built anew over them.
TEST(RepairTwins, AValueAUniqueIndexHoldsTwiceSetsTheLaterRecordAside) {
  TempDir dir;
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 10}};
  int id = 0;
  createTableWithRecords(disk(), dir.path(), "t", fields, 1, TableSettings{}, [&](std::uint8_t* r) {
    if (id == 5) return false;
    encodeInteger(fields[0], ++id, r);
    encodeAlpha(fields[1], "nev " + std::to_string(id), r + 4);
    return true;
  });
  const TableLocation t = *locateTable(disk(), dir.path(), "t");
  {
    TableReader reader(disk(), t.dbPath());
    const TableHeader& h = reader.header();
    std::vector<std::string> rows;
    reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
      rows.emplace_back(reinterpret_cast<const char*>(r), h.recordSize);
    });
    std::vector<IndexedRecord> records;
    for (const auto& row : rows) records.push_back({row, 1});
    SecondaryIndexDef def;
    def.name = "nev";
    def.fieldNumbers = {2};
    def.unique = true;
    auto x = disk().create(dir.file("t.XG0"));
    auto y = disk().create(dir.file("t.YG0"));
    writeSecondaryIndex(disk(), *x, *y, secondaryIndexTableOf(h, t.base), def, 0, records,
                        SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage));
    x->close();
    y->close();
  }
  ASSERT_TRUE(tableProblems(disk(), t, {}).empty());
  // Record 4 takes the value of record 2.
  const TableHeader h = TableReader(disk(), t.dbPath()).header();
  std::string file = readFile(t.dbPath());
  file.replace(h.headerSize + 6 + 3 * h.recordSize + 4, 10, std::string("nev 2\0\0\0\0\0", 10));
  writeFile(t.dbPath(), file);
  const std::string twin = file.substr(h.headerSize + 6 + 3 * h.recordSize, h.recordSize);

  const RepairReport report = repairTable(disk(), t, {"20260101-120000", {}, {}});
  EXPECT_TRUE(report.lostSomething());
  EXPECT_EQ(report.recordsSaved, 4u);
  EXPECT_EQ(report.twinRecords, 1u);
  std::vector<std::string> twinLines;
  for (const auto& f : report.findings)
    if (f.issue == RepairIssue::Twin) twinLines.push_back(f.text);
  ASSERT_EQ(twinLines.size(), 1u);
  EXPECT_EQ(twinLines[0].rfind("twin value: record 4 (block 1) repeats the value t.XG0 holds once "
                               "of record 2 (block 1), which is kept; set aside in ",
                               0),
            0u)
      << twinLines[0];
  const auto aside = TableReader(disk(), report.twinTable).readAll();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(std::string(aside[0].begin(), aside[0].end()), twin);
  EXPECT_TRUE(tableProblems(disk(), t, {}).empty());
  ASSERT_EQ(listSecondaryIndexes(disk(), t).size(), 1u);
}

TEST(RepairBackup, TakesTheNextFreeNameBesideTheTable) {
  TempDir dir;
  const TableLocation t = tableWith(dir.path(), {"v", FieldType::Alpha, 8});
  fs::create_directory(dir.file("javitas-20260101-120000"));
  writeFile(dir.file("javitas-20260101-120000-2"), "not a folder");
  const RepairReport first = repairTable(disk(), t, {"20260101-120000", {}, {}});
  EXPECT_EQ(first.backupFolder, dir.file("javitas-20260101-120000-3"));
  const RepairReport second = repairTable(disk(), t, {"20260101-120000", {}, {}});
  EXPECT_EQ(second.backupFolder, dir.file("javitas-20260101-120000-4"));
  EXPECT_EQ(readFile(second.backupFolder + "/t.DB"), readFile(t.dbPath()));
  EXPECT_TRUE(fs::is_empty(dir.file("javitas-20260101-120000")));
}

// The records' sort spills to scratch files beside the table when the
// memory allowed is small: the repaired files are the same bytes, the twin
// is found all the same, and no scratch file is left.
TEST(RepairSort, ASmallBudgetSpillsAndGivesTheSameTable) {
  std::map<std::string, std::string> results[2];
  for (int run = 0; run < 2; ++run) {
    TempDir dir;
    const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4},
                                           {"nev", FieldType::Alpha, 60}};
    int id = 0;
    createTableWithRecords(disk(), dir.path(), "t", fields, 1, TableSettings{},
                           [&](std::uint8_t* r) {
                             encodeInteger(fields[0], ++id, r);
                             encodeAlpha(fields[1], "ügyfél " + std::to_string(id), r + 4);
                             return id <= 1000;
                           });
    const TableLocation t = *locateTable(disk(), dir.path(), "t");
    // The last record takes the first one's key.
    std::string file = readFile(t.dbPath());
    const TableHeader h = TableReader(disk(), t.dbPath()).header();
    const std::size_t last = h.headerSize + (h.fileBlocks - 1u) * h.blockSize() + 6 +
                             ((1000 - 1) % h.recordsPerBlock()) * h.recordSize;
    file.replace(last, 4, file.substr(h.headerSize + 6, 4));
    writeFile(t.dbPath(), file);

    RepairOptions options{"20260101-120000", {}, {}};
    if (run == 1) options.sort.memoryBudget = 4096;
    kalvon::test::FaultyFileSystem watched(disk());  // never armed: the calls are logged
    const RepairReport report = repairTable(watched, t, options);
    bool spilled = false;
    for (const auto& call : watched.log())
      spilled = spilled || (call.op == "create" && call.path.find(".SRT.") != std::string::npos);
    EXPECT_EQ(spilled, run == 1);
    EXPECT_EQ(report.recordsSaved, 999u);
    EXPECT_EQ(report.twinRecords, 1u);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".~k"), std::string::npos) << name << " left behind";
      if (e.is_regular_file()) results[run][name] = readFile(e.path());
    }
  }
  EXPECT_EQ(results[0], results[1]);
}

// A header that cannot be read leaves nothing to save the records into:
// refused before anything is written.
TEST(RepairBackup, AnUnreadableHeaderIsRefusedBeforeAnyCopy) {
  TempDir dir;
  const TableLocation t = tableWith(dir.path(), {"v", FieldType::Alpha, 8});
  std::string file = readFile(t.dbPath());
  file[0x21] = 0;  // no fields
  writeFile(t.dbPath(), file);
  EXPECT_THROW(repairTable(disk(), t, {"20260101-120000", {}, {}}), EDBEngineError);
  EXPECT_FALSE(fs::exists(dir.file("javitas-20260101-120000")));
  EXPECT_EQ(readFile(t.dbPath()), file);
}

// A failure of the repair keeps the kind it started with, however many
// wrappers (the side table's, the repair's own "was not changed" and
// "the table's files as they were are in") its message passes through.
TEST(RepairErrors, KeepTheKindTheFailureStartedWith) {
  struct Case {
    const char* what;
    std::string point;  // the call that fails (FaultyFileSystem's point)
    kalvon::test::Fault fault;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"the backup copy", "append t.DB #1", kalvon::test::Fault::DiskFull, ErrorKind::DiskFull},
      {"the new table", "append t.DB.~kt #1", kalvon::test::Fault::IoError, ErrorKind::IoError},
      {"a rename after the commit point", "rename t.DB #1", kalvon::test::Fault::IoError,
       ErrorKind::IoError},
      {"the twins' table after its commit point", "rename t_ismetlodo.DB #1",
       kalvon::test::Fault::DiskFull, ErrorKind::DiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const TableLocation t = tableWith(dir.path(), {"v", FieldType::Alpha, 8});
    // The third record takes the first one's key: a twin to set aside.
    std::string file = readFile(t.dbPath());
    const TableHeader h = TableReader(disk(), t.dbPath()).header();
    file.replace(h.headerSize + 6 + 2u * h.recordSize, 4, file.substr(h.headerSize + 6, 4));
    writeFile(t.dbPath(), file);
    kalvon::test::FaultyFileSystem faulty(disk());
    faulty.failAtPoint(c.point, c.fault);
    try {
      repairTable(faulty, t, {"20260101-120000", {}, {}});
      ADD_FAILURE() << "the repair went through\n" << faulty.logText();
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_TRUE(faulty.fired()) << faulty.logText();
  }
}

#ifndef _WIN32
// Another program holding any file of the table (a flock on its index) is
// the table in use: refused before anything is copied.
TEST(RepairErrors, AFileHeldElsewhereIsTheTableInUse) {
  TempDir dir;
  const TableLocation t = tableWith(dir.path(), {"v", FieldType::Alpha, 8});
  const std::string px = dir.file("t.PX");
  kalvon::test::LockingChild other([&px] {
    const int fd = ::open(px.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? '1' : '0';
  });
  ASSERT_EQ(other.answer(), '1');
  try {
    repairTable(disk(), t, {"20260101-120000", {}, {}});
    ADD_FAILURE() << "the repair went through";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InUse) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir.file("javitas-20260101-120000")));
}
#endif

#ifndef _WIN32
// The backup folder's name given to a link out of the table's folder in the
// moment after the folder is made (another program renames it away and puts
// the link in its place): no copy, no side table lands where the link
// points, and the table's records are all there afterwards.
class BackupFolderSwapped final : public ForwardingFileSystem {
 public:
  BackupFolderSwapped(std::string outside) : ForwardingFileSystem(disk()), outside_(outside) {}

  void createFolder(const std::string& path) override {
    ForwardingFileSystem::createFolder(path);
    swap(path);
  }
  std::unique_ptr<HeldFolder> createHeldFolder(const std::string& path) override {
    auto held = ForwardingFileSystem::createHeldFolder(path);
    swap(path);
    return held;
  }

 private:
  void swap(const std::string& path) {
    fs::rename(path, path + ".elvitt");
    fs::create_directory_symlink(outside_, path);
  }
  std::string outside_;
};

TEST(RepairBackup, AFolderSwappedForALinkLeadsNoWriteOutOfTheTablesFolder) {
  for (const bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "with a twin to set aside" : "nothing to set aside");
    TempDir dir;
    const std::string tables = dir.file("adatok");
    const std::string outside = dir.file("kivul");
    fs::create_directory(tables);
    fs::create_directory(outside);
    const TableLocation t = tableWith(tables, {"v", FieldType::Alpha, 8});
    if (twin) {
      std::string file = readFile(t.dbPath());
      const TableHeader h = TableReader(disk(), t.dbPath()).header();
      file.replace(h.headerSize + 6 + 2u * h.recordSize, 4, file.substr(h.headerSize + 6, 4));
      writeFile(t.dbPath(), file);
    }
    const std::string before = readFile(t.dbPath());

    BackupFolderSwapped swapping(outside);
    try {
      repairTable(swapping, t, {"20260101-120000", {}, {}});
    } catch (const EDBEngineError&) {
      // Refused: the table must be as it was (checked below).
    }
    EXPECT_TRUE(fs::is_empty(outside)) << fs::begin(fs::directory_iterator(outside))->path();
    std::uint64_t records = 0;
    TableReader(disk(), t.dbPath()).forEachRecord([&](const std::uint8_t*, std::uint16_t) {
      ++records;
    });
    EXPECT_TRUE(records == 3 || (twin && records == 2 && readFile(t.dbPath()) != before))
        << records;
  }
}
#endif

}  // namespace
