// Non-maintained single-field secondary indexes (.Xnn of file type 3): each
// record is the indexed value, the table record's number, its data block
// and its offset in that block, as the file's own field descriptors say.
// The files are made here from the table's records, byte by byte as the
// other kinds of .X are (header, packed blocks, the .Y over them); verify
// must find them sound and name what is wrong with them, and reindex must
// write them again in their own layout and type, the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/rewrite/Repair.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/sql/SqlExecutor.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
#include "support/TempDir.h"

using namespace paradox;
using kalvon::test::readFile;
using kalvon::test::TempDir;
using kalvon::test::writeFile;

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
