// Tables in a sort order the engine has no tables for (a cp936 table in
// "china", a DOS table in "intl850"): every index whose order needs no
// Alpha value weighed is checked and rebuilt as usual; an index over Alpha
// values (or whose ties the table's Alpha key orders) is refused, named,
// and its files are left exactly as they were.
//
// Non-maintained single-field secondary indexes (.Xnn of file type 3): each
// record is the indexed value, the table record's number, its data block
// and its offset in that block, as the file's own field descriptors say.
// The files are made here from the table's records, byte by byte as the
// other kinds of .X are (header, packed blocks, the .Y over them); verify
// must find them sound and name what is wrong with them, and reindex must
// write them again in their own layout and type, the same bytes.
#include "paradox/rewrite/Reindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/format/LanguageDriver.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Repair.h"
#include "paradox/rewrite/Verify.h"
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
using kalvon::test::writeFile;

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

// ------------------------------------------------- placed (type 3) indexes

namespace {

FileSystem& disk() {
  return FileSystem::real();
}

// Table t: id (Long, the key), nev (Alpha 12), szam (Short), 1000 records
// in five blocks; szam repeats its values, so that the
// record numbers order the ties.
TableLocation makeTable(const std::string& dir) {
  const std::vector<FieldDesc> fields = {
      {"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 12}, {"szam", FieldType::Short, 2}};
  const TableSettings settings{1252, 0x4C, "DBWINUS0"};
  int i = 0;
  const char* names[] = {"Kovacs", "abel", "Szabo", "", "Toth", "kiss", "Nagy"};
  createTableWithRecords(disk(), dir, "t", fields, 1, settings, [&](std::uint8_t* r) {
    if (i == 1000) return false;
    encodeInteger(fields[0], 10 + i, r);
    encodeAlpha(fields[1], names[(i * 3) % 7], r + 4);
    if (i % 11 != 5) encodeInteger(fields[2], (i * 7) % 13 - 4, r + 16);  // some blank
    ++i;
    return true;
  });
  return *locateTable(disk(), dir, "t");
}

// Empty when `a` and `b` are the same bytes, else where they first differ.
std::string difference(const std::string& a, const std::string& b) {
  if (a == b) return {};
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(i);
}

std::string stored(const void* p, std::size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

std::string storedShort(std::uint16_t v) {
  std::string out(2, '\0');
  putBe(reinterpret_cast<std::uint8_t*>(out.data()), v ^ 0x8000u, 2);
  return out;
}

// Writes t.Xnn and t.Ynn of a non-maintained index over field `field`
// (1-based): the records sorted by value (Alpha by the byte order of
// DBWINUS0, which for these names is the case-sensitive ASCII order, as the
// table's sort order compares them), then by record number.
void writePlacedIndex(const TableLocation& t, int field) {
  TableReader table(disk(), t.dbPath());
  const TableHeader& h = table.header();
  const FieldDesc& f = h.fields[static_cast<std::size_t>(field - 1)];
  const std::size_t at = h.fieldOffsets()[static_cast<std::size_t>(field - 1)];
  const std::size_t valueLength = static_cast<std::size_t>(f.length());
  struct Entry {
    std::string value;
    std::uint32_t number;
    std::uint16_t block, offset;
  };
  std::vector<Entry> entries;
  std::uint16_t lastBlock = 0, inBlock = 0;
  table.forEachRecord([&](const std::uint8_t* r, std::uint16_t block) {
    inBlock = entries.empty() || block != lastBlock ? 0 : inBlock + 1;
    lastBlock = block;
    entries.push_back({stored(r + at, valueLength), static_cast<std::uint32_t>(entries.size() + 1),
                       block, static_cast<std::uint16_t>(inBlock * h.recordSize)});
  });
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (f.type != FieldType::Alpha) return a.value < b.value;  // stored bytes order the numbers
    const std::string ka = a.value.substr(0, a.value.find('\0'));
    const std::string kb = b.value.substr(0, b.value.find('\0'));
    return ka < kb;
  });
  const std::size_t recordSize = valueLength + 8;
  const std::size_t blockSize = h.blockSize();
  const std::size_t perBlock = (blockSize - 6) / recordSize;
  const std::size_t blocks = (entries.size() + perBlock - 1) / perBlock;

  // The header: a data file's of format 4 or later, with the index's fields.
  TableHeader x;
  x.recordSize = static_cast<std::uint16_t>(recordSize);
  x.fileType = FileType::SecondaryXnn;
  x.maxTableSize = h.maxTableSize;
  x.numRecords = static_cast<std::uint32_t>(entries.size());
  x.nextBlock = x.fileBlocks = x.lastBlock = static_cast<std::uint16_t>(blocks);
  x.firstBlock = 1;
  x.indexFieldNumber = static_cast<std::uint8_t>(field);
  x.keyFields = 3;
  x.sortOrder = h.sortOrder;
  x.versionId = h.versionId;
  x.codePage = h.codePage;
  const char hex[] = "0123456789ABCDEF";
  const std::string ext = {'X', hex[field >> 4], hex[field & 15]};
  x.tableName = t.base + "." + ext;
  x.sortOrderName = h.sortOrderName;
  x.fields = {{f.name, f.type, f.descSize},
              {"Rec Num", FieldType::Long, 4},
              {"Blk Num", FieldType::Short, 2},
              {"Rec Off", FieldType::Short, 2}};
  x.fieldNumbers = {static_cast<std::uint16_t>(field), 2, 3, 4};
  IndexHeaderParts own;
  const HeaderLayout layout = headerLayout(x, &own);
  std::vector<std::uint8_t> bytes = serializeHeader(x, &own);
  std::uint8_t* p = bytes.data();
  // The sequence of the family: an .Xnn takes the data file's + 2 + 2 nn.
  const auto sequence = static_cast<std::uint16_t>(le16(h.raw.data() + 0x12) + 2 + 2 * field);
  putLe16(p + 0x12, sequence);
  p[0x2C] = 0xFF;
  p[0x2D] = h.raw[0x2D];
  p[0x2E] = h.raw[0x2E];
  p[0x2F] = h.raw[0x2D];
  putLe16(p + 0x51, static_cast<std::uint16_t>(layout.end));
  putLe16(p + 0x64, static_cast<std::uint16_t>(std::max(field, 4) + 1));
  putLe16(p + 0x66, static_cast<std::uint16_t>(layout.fieldNumbers - 0x58));
  putLe16(p + 0x68, 0);
  putLe16(p + 0x6E, static_cast<std::uint16_t>(layout.sortOrderName - 0x58));

  std::vector<IndexBlockEntry> yEntries;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::vector<std::uint8_t> block(blockSize, 0);
    const std::size_t first = b * perBlock, n = std::min(perBlock, entries.size() - first);
    putLe16(block.data(), static_cast<std::uint16_t>(b + 1 < blocks ? b + 2 : 0));
    putLe16(block.data() + 2, static_cast<std::uint16_t>(b));
    putLe16(block.data() + 4, static_cast<std::uint16_t>((n - 1) * recordSize));
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = entries[first + i];
      std::string rec = e.value;
      std::string number(4, '\0');
      putBe(reinterpret_cast<std::uint8_t*>(number.data()), e.number ^ 0x80000000u, 4);
      rec += number + storedShort(e.block) + storedShort(e.offset);
      std::memcpy(block.data() + 6 + i * recordSize, rec.data(), recordSize);
      if (i == 0)
        yEntries.push_back({rec.substr(0, recordSize - 2), static_cast<std::uint16_t>(b + 1),
                            static_cast<std::uint16_t>(n)});
    }
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  writeFile(t.dir + "/" + x.tableName, stored(bytes.data(), bytes.size()));

  IndexTreeLayout y;
  y.fileType = FileType::SecondaryYnn;
  y.keyFields = {{f.type, f.descSize}, {FieldType::Long, 4}, {FieldType::Short, 2}};
  y.versionId = h.versionId;
  y.sortOrder = h.sortOrder;
  y.sequence = static_cast<std::uint16_t>(sequence + 1);
  y.tableChangeCount = h.raw[0x2D];
  y.tableName = t.base + "." + ext;
  y.tableName.replace(y.tableName.size() - 3, 1, "Y");
  auto out = disk().create(t.dir + "/" + y.tableName);
  writeIndexTree(*out, y, yEntries);
  out->close();
}

TEST(PlacedIndex, VerifyReadsItByItsOwnFieldsAndReindexWritesItTheSame) {
  TempDir dir;
  const TableLocation t = makeTable(dir.path());
  ASSERT_GT(TableReader(disk(), t.dbPath()).blocksInFile(), 4u);
  writePlacedIndex(t, 2);
  writePlacedIndex(t, 3);
  const std::string x2 = readFile(dir.file("t.X02")), y2 = readFile(dir.file("t.Y02"));
  const std::string x3 = readFile(dir.file("t.X03")), y3 = readFile(dir.file("t.Y03"));
  EXPECT_EQ(verifyTable(disk(), t), std::vector<std::string>{});

  const ReindexResult r = reindexTable(disk(), t);
  EXPECT_EQ(r.refused, std::vector<std::string>{});
  EXPECT_EQ(r.rebuilt.size(), 3u);
  EXPECT_EQ(difference(readFile(dir.file("t.X02")), x2), "");
  EXPECT_EQ(difference(readFile(dir.file("t.Y02")), y2), "");
  EXPECT_EQ(difference(readFile(dir.file("t.X03")), x3), "");
  EXPECT_EQ(difference(readFile(dir.file("t.Y03")), y3), "");
  EXPECT_EQ(verifyTable(disk(), t), std::vector<std::string>{});

  // A repair writes the table anew (its records packed as they were) and
  // every index with it, this kind in its own layout.
  const RepairReport repaired = repairTable(disk(), t, {"20260101-120000", {}, {}});
  EXPECT_FALSE(repaired.lostSomething());
  EXPECT_EQ(difference(readFile(dir.file("t.X02")), x2), "");
  EXPECT_EQ(difference(readFile(dir.file("t.X03")), x3), "");
  EXPECT_EQ(verifyTable(disk(), t), std::vector<std::string>{});

  // A field added moves the records to other blocks and offsets: the
  // index, whose records name them, is sorted afresh and agrees again.
  executeSql(disk(), dir.path(), "ALTER TABLE t ADD megjegyzes CHAR(20);",
             TableSettings{1252, 0x4C, "DBWINUS0"});
  EXPECT_NE(readFile(dir.file("t.X03")), x3);
  EXPECT_EQ(verifyTable(disk(), t), std::vector<std::string>{});
  EXPECT_EQ(static_cast<int>(readFile(dir.file("t.X03"))[4]), 3);
}

// What is wrong in such an index is named by its own invariants; a rebuild
// brings back the index the table calls for.
TEST(PlacedIndex, VerifyNamesWhatIsWrongAndReindexMendsIt) {
  struct Case {
    const char* what;
    std::size_t recordOffset;  // in entry 20: szam (2), its number (4), block (2), offset (2)
    std::string bytes;
    std::string problem;
  };
  const Case cases[] = {
      {"a block outside the data file", 6, storedShort(99), "entry 20 points at data block 99"},
      {"an offset past the block", 8, storedShort(227 * 18),
       "entry 20 puts its record at 4086 bytes into a data block of 4096"},
      {"an offset inside a record", 8, storedShort(7), "entry 20 puts its record at 7 bytes"},
      {"another record's number", 2, std::string("\x80\x00\x03\xE7", 4),
       "the index must be rebuilt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const TableLocation t = makeTable(dir.path());
    writePlacedIndex(t, 3);
    const std::string x = readFile(dir.file("t.X03")), y = readFile(dir.file("t.Y03"));
    std::string damaged = x;
    // 4 KiB blocks of 10-byte records: entry 20 lies in the .X's block 1.
    damaged.replace(0x800 + 6 + 19 * 10 + c.recordOffset, c.bytes.size(), c.bytes);
    writeFile(dir.file("t.X03"), damaged);
    std::string problems;
    for (const TableProblem& p : tableProblems(disk(), t)) {
      EXPECT_FALSE(p.inData) << p.text;
      EXPECT_EQ(p.text.rfind("t.X03: ", 0), 0u) << p.text;
      problems += p.text + "\n";
    }
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
    reindexTable(disk(), t);
    EXPECT_EQ(difference(readFile(dir.file("t.X03")), x), "");
    EXPECT_EQ(difference(readFile(dir.file("t.Y03")), y), "");
  }
}

}  // namespace
