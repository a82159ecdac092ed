// What the shop's engine would refuse, found from the headers: the
// "rebuild required" bytes, an index in another language driver than its
// table, blob fields without their .MB, a table near the format's limit of
// blocks. None of it may be said of any real table of ../shared/fixtures;
// each is made on a copy of one, and the command the line names mends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/EngineRefusals.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

FileSystem& disk() {
  return FileSystem::real();
}

std::vector<TableProblem> refusalsOf(const std::string& dir, const std::string& table) {
  const auto t = locateTable(disk(), dir, table);
  if (!t) throw std::runtime_error(table + " not found in " + dir);
  return engineRefusals(disk(), *t, TableReader(disk(), t->dbPath()).header());
}

void patch(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes = kalvon::test::readFile(path);
  change(bytes);
  kalvon::test::writeFile(path, bytes);
}

// Every table of both fixture folders, sound as the original engine left
// them (events' stale index included: its headers are sound).
TEST(EngineRefusals, NoneOnAnyRealTable) {
  KALVON_REQUIRE_FIXTURES();
  int tables = 0;
  for (const std::string& root : {kalvon::test::fixturesDir(), kalvon::test::worldFixturesDir()}) {
    if (!fs::is_directory(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_directory()) continue;
      for (const std::string& name : listTables(disk(), e.path().string())) {
        ++tables;
        for (const TableProblem& p : refusalsOf(e.path().string(), name))
          ADD_FAILURE() << e.path().string() << "/" << name << ": " << p.text;
      }
    }
  }
  EXPECT_GE(tables, 20);
}

// Each change to a header of AREACODES (a keyed format-7 table in code
// page 1252 with a .PX and a composite .XG0/.YG0) and the one line said.
TEST(EngineRefusals, HeaderBytesTheEngineRefusesAreNamedAndReindexMendsIndexes) {
  KALVON_REQUIRE_FIXTURES();
  struct Case {
    const char* file;
    std::size_t offset;
    std::uint8_t value;  // written at offset (twice for the code page's two bytes)
    bool twoBytes;
    std::string line;  // beginning of the one line
    ErrorKind kind;
    bool inData;
    bool reindexMends;
  };
  const Case cases[] = {
      {"AREACODES.DB", 0x14, 0x01, false,
       "AREACODES.DB: its header asks the shop's engine for a rebuild (byte 0x14 is 0x01, byte "
       "0x2A 0x00); a rewrite",
       ErrorKind::Damaged, true, false},
      {"AREACODES.DB", 0x2A, 0x80, false,
       "AREACODES.DB: its header asks the shop's engine for a rebuild (byte 0x14 is 0x00, byte "
       "0x2A 0x80)",
       ErrorKind::Damaged, true, false},
      {"AREACODES.PX", 0x14, 0x01, false,
       "AREACODES.PX: its header asks the shop's engine for a rebuild (byte 0x14 is 0x01, byte "
       "0x2A 0x00); run Karbantartás (maintain) or reindex",
       ErrorKind::Damaged, false, true},
      {"AREACODES.YG0", 0x2A, 0x02, false,
       "AREACODES.YG0: its header asks the shop's engine for a rebuild (byte 0x14 is 0x00, byte "
       "0x2A 0x02)",
       ErrorKind::Damaged, false, true},
      {"AREACODES.XG0", 0x14, 0x01, false, "AREACODES.XG0: its header asks", ErrorKind::Damaged,
       false, true},
      {"AREACODES.XG0", 0x29, 0x00, false,
       "AREACODES.XG0: its sort order 0x00 is not its table's 0x4C (the shop's engine: language "
       "drivers of table and index do not match); run reindex",
       ErrorKind::Damaged, false, true},
      {"AREACODES.PX", 0x29, 0xB7, false,
       "AREACODES.PX: its sort order 0xB7 is not its table's 0x4C", ErrorKind::Damaged, false,
       true},
      {"AREACODES.YG0", 0x29, 0x00, false, "AREACODES.YG0: its sort order 0x00", ErrorKind::Damaged,
       false, true},
      {"AREACODES.XG0", 0x6A, 0xE2, true,  // 0xE2E2: no code page of the table's
       "AREACODES.XG0: its code page 58082 is not its table's 1252 (the shop's engine: language "
       "drivers of table and index do not match); run reindex",
       ErrorKind::Damaged, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.offset));
    kalvon::test::TempDir dir;
    kalvon::test::copyFixtures("db", dir.path());
    ASSERT_TRUE(refusalsOf(dir.path(), "AREACODES").empty());
    patch(dir.file(c.file), [&](std::string& b) {
      b[c.offset] = static_cast<char>(c.value);
      if (c.twoBytes) b[c.offset + 1] = static_cast<char>(c.value);
    });
    const auto found = refusalsOf(dir.path(), "AREACODES");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text.substr(0, c.line.size()), c.line) << found[0].text;
    EXPECT_EQ(found[0].kind, c.kind);
    EXPECT_EQ(found[0].inData, c.inData);
    // verify says it too, and only the record damage ends in "; run repair".
    const auto lines = verifyTable(disk(), *locateTable(disk(), dir.path(), "AREACODES"));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        found[0].text + (c.inData ? std::string(kRepairHint) : "")),
              lines.end());
    if (c.reindexMends) {
      reindexTable(disk(), *locateTable(disk(), dir.path(), "AREACODES"));
      EXPECT_TRUE(refusalsOf(dir.path(), "AREACODES").empty());
    }
  }
}

TEST(EngineRefusals, BlobFieldsWithoutTheirMbFile) {
  KALVON_REQUIRE_FIXTURES();
  kalvon::test::TempDir dir;
  kalvon::test::copyFixtures("fields", dir.path());
  EXPECT_TRUE(refusalsOf(dir.path(), "memo").empty());
  EXPECT_TRUE(refusalsOf(dir.path(), "long").empty());  // no blob field, no .MB
  fs::rename(dir.file("memo.mb"), dir.file("memo.mb.saved"));
  const auto found = refusalsOf(dir.path(), "memo");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, ErrorKind::Missing);
  EXPECT_EQ(found[0].text,
            "memo.db: has blob fields (MEMO) but no memo.MB, without which the shop's engine does "
            "not open it; restore memo.MB from a backup");

  // A .MB shorter than the blobs the records name: the walk over the
  // records names each blob it does not hold, for repair.
  fs::rename(dir.file("memo.mb.saved"), dir.file("memo.mb"));
  fs::resize_file(dir.file("memo.mb"), fs::file_size(dir.file("memo.mb")) / 2);
  EXPECT_TRUE(refusalsOf(dir.path(), "memo").empty());
  bool named = false;
  for (const TableProblem& p : tableProblems(disk(), *locateTable(disk(), dir.path(), "memo")))
    named |= p.inData && p.text.find("beyond the end of the blob file") != std::string::npos;
  EXPECT_TRUE(named);
}

// The blocks in use against the format's 65,535, at the edge of 10 % left.
TEST(EngineRefusals, TableNearTheFormatsLimitOfBlocks) {
  kalvon::test::TempDir dir;
  kalvon::test::writeFile(dir.file("nagy.DB"), std::string(2048, '\0'));
  const TableLocation t{dir.path(), "nagy", "nagy.DB"};
  const struct {
    std::uint8_t kib;
    std::uint16_t blocks;
    std::string line;  // empty: nothing said
  } cases[] = {
      {4, 0, ""},
      {4, 58981, ""},  // 6,554 left: just over 10 %
      {4, 58982,
       "nagy.DB: 58,982 of the 65,535 blocks its 4 KiB block size allows are in use (6,553 left, "
       "9.9 %); it needs a larger block size (up to 32 KiB) before it grows much more"},
      {16, 65535,
       "nagy.DB: 65,535 of the 65,535 blocks its 16 KiB block size allows are in use (0 left, 0.0 "
       "%); it needs a larger block size (up to 32 KiB) before it grows much more"},
      {32, 65000,
       "nagy.DB: 65,000 of the 65,535 blocks its 32 KiB block size allows are in use (535 left, "
       "0.8 %); no larger block size exists: old records must move to a table of their own"},
  };
  for (const auto& c : cases) {
    TableHeader h;
    h.maxTableSize = c.kib;
    h.fileBlocks = c.blocks;
    h.headerSize = 2048;
    const auto found = engineRefusals(disk(), t, h);
    if (c.line.empty()) {
      EXPECT_TRUE(found.empty()) << c.blocks << ": " << found.front().text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.blocks;
    EXPECT_EQ(found[0].text, c.line);
    EXPECT_EQ(found[0].kind, ErrorKind::Other);
  }
}

}  // namespace
