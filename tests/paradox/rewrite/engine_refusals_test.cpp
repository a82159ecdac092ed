// What the shop's engine would refuse, found from the headers: the
// "rebuild required" bytes, an index in another language driver than its
// table, blob fields without their .MB, a table near the format's limit of
// blocks. None of it may be said of any real table of ../shared/fixtures;
// each is made on a copy of one, and the command the line names mends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/platform/Ascii.h"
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

namespace {

const std::string kBilling =
    "/delphi-pascal-archive+market-monitoring-and-billing/Market_monitoring_and_billing/BDE_FACT";
const std::string kStore = "/delphi-pascal-archive+electro_store_system/tables";
const std::string kSamples = "/delphi-pascal-archive+database-samples/DataBase_Samples/_my_data";

std::vector<std::uint8_t> bytesOf(const std::string& path) {
  const std::string s = kalvon::test::readFile(path);
  return {s.begin(), s.end()};
}

// The .DB and its .VAL and .TV of `table` in the fixtures folder `from`
// copied into `to` (the indexes are not needed here).
void copyTable(const std::string& from, const std::string& table, const std::string& to) {
  for (const std::string& name : familyFiles(disk(), from, table)) {
    const std::string ext = upperAscii(name.substr(name.rfind('.') + 1));
    if (ext == "DB" || ext == "VAL" || ext == "TV" || ext == "MB")
      kalvon::test::writeFile(to + "/" + name, kalvon::test::readFile(from + "/" + name));
  }
}

// Every .VAL and .TV of the fixtures is read: with the first field it
// names gone from its table (name and number), it is reported.
TEST(EngineRefusals, EveryRealValAndTvFileIsReadAgainstItsTable) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kalvon::test::worldFixturesDir())) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string ext = upperAscii(e.path().extension().string());
    if (ext != ".VAL" && ext != ".TV") continue;
    SCOPED_TRACE(e.path().string());
    ++files;
    const std::string dir = e.path().parent_path().string();
    const auto t = locateTable(disk(), dir, e.path().stem().string());
    ASSERT_TRUE(t);
    TableHeader h = TableReader(disk(), t->dbPath()).header();
    const auto b = bytesOf(e.path().string());
    const auto problems = ext == ".VAL" ? valFileProblems(b, name, h, t->dbName)
                                        : tvFileProblems(b, name, h, t->dbName);
    EXPECT_TRUE(problems.empty()) << problems.front().text;
    h.fields[0].name = "Nincs_ilyen";
    h.fieldNumbers[0] = 999;
    const auto found = ext == ".VAL" ? valFileProblems(b, name, h, t->dbName)
                                     : tvFileProblems(b, name, h, t->dbName);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text.substr(0, name.size() + 1), name + ":");
    EXPECT_EQ(found[0].kind, ext == ".VAL" ? ErrorKind::Damaged : ErrorKind::Other);
    // A header without field numbers: a .TV's field numbers are places.
    if (ext == ".TV") {
      h.fieldNumbers.clear();
      h.fields[0].name = TableReader(disk(), t->dbPath()).header().fields[0].name;
      EXPECT_TRUE(tvFileProblems(b, name, h, t->dbName).empty());
    }
  }
  EXPECT_EQ(files, 13);
}

// A .VAL or .TV that names a field its table does not have, made from a
// fixture copy, and the one line verify says; and what is not reported (a
// field renamed since the view was saved keeps its number).
TEST(EngineRefusals, ValOrTvNamingAFieldTheTableDoesNotHave) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  const std::string valMend =
      "; restore %V from the backup %D came from, or delete it (the table then has no validity "
      "checks or referential integrity until they are set again)";
  const std::string tvMend =
      "; delete Facture.TV (it keeps only how Paradox's table window shows the table) or restore "
      "it from the backup Facture.DB came from";
  struct Case {
    std::string folder, table, file;
    std::function<void(std::string&)> change;
    std::string line;  // without the mending; empty: nothing said
    ErrorKind kind;
  };
  const auto put = [](std::size_t at, std::string bytes) {
    return [at, bytes](std::string& b) { b.replace(at, bytes.size(), bytes); };
  };
  const auto cut = [](std::size_t size) { return [size](std::string& b) { b.resize(size); }; };
  // Facture.TV's second field shown: its number at 0xED, its name at 0xEF.
  const std::size_t tvSecond = 0xB3 + 6 + 52;
  const Case cases[] = {
      // Facture.VAL's one check (on Net, the 12th field) moved past its 23 fields.
      {kBilling, "Facture", "Facture.VAL", put(0x35, "\x17"),
       "Facture.VAL: its validity check 1 is on field number 24, past the 23 fields it lists",
       ErrorKind::Damaged},
      // AFFAIRE.VAL's check has a minimum, a maximum and a default.
      {kBilling, "AFFAIRE", "AFFAIRE.VAL", put(0x35, "\xC8"),
       "AFFAIRE.VAL: its validity check 1 is on field number 201, past the 30 fields it lists",
       ErrorKind::Damaged},
      // lekarstva.VAL's second check, after a first of 0x1C bytes.
      {kSamples, "lekarstva", "lekarstva.VAL", put(0x51, "\x02"),
       "lekarstva.VAL: its validity check 2 is on field number 3, past the 2 fields it lists",
       ErrorKind::Damaged},
      // Firstb.db lost its field Post (the .VAL lists it in its footer).
      {kSamples, "Firstb", "Firstb.db",
       [](std::string& b) { b.replace(b.find("Post"), 4, "Pist"); },
       "Firstb.VAL: it lists fields Firstb.db does not have: \"Post\"", ErrorKind::Damaged},
      // Categorias.VAL's link to Familias joins its field 1: now field 9.
      {kStore, "Categorias", "Categorias.VAL", put(0x35 + 2 + 0x1A0, "\x09"),
       "Categorias.VAL: its referential integrity joins field number 9 of Categorias.DB, which "
       "has 3 fields",
       ErrorKind::Damaged},
      // ... the other side of that link, in Familias.VAL: not its table's field.
      {kStore, "Familias", "Familias.VAL", put(0x35 + 2 + 0x1FB - 0x37, "\x09"), "",
       ErrorKind::Damaged},
      // Familias.VAL's own field the links join, 1: now 7.
      {kStore, "Familias", "Familias.VAL", put(0x35 + 0x9A, "\x07"),
       "Familias.VAL: its referential integrity joins field number 7 of Familias.db, which has 2 "
       "fields",
       ErrorKind::Damaged},
      // ... and two of its fields.
      {kSamples, "Firstb", "Firstb.db",
       [](std::string& b) {
         b.replace(b.find("Name"), 4, "Nev_");
         b.replace(b.find("BirthDay"), 8, "Szuletes");
       },
       "Firstb.VAL: it lists fields Firstb.db does not have: \"Name\", \"BirthDay\"",
       ErrorKind::Damaged},
      {kBilling, "Facture", "Facture.VAL", put(0x09, std::string("\x20\0\0\0", 4)),
       "Facture.VAL: its footer's place, byte 32, is inside its header", ErrorKind::Damaged},
      {kBilling, "Facture", "Facture.VAL", cut(0x200),
       "Facture.VAL: its footer's list of 23 field names runs past its end (512 bytes)",
       ErrorKind::Damaged},
      {kBilling, "Facture", "Facture.VAL", cut(0x50),
       "Facture.VAL: its footer (at byte 87) runs past its end (80 bytes)", ErrorKind::Damaged},
      {kBilling, "Facture", "Facture.VAL", cut(0x20),
       "Facture.VAL: it ends after 32 bytes, inside its header", ErrorKind::Damaged},
      // Facture.TV shows field 2, Date_Fact: a number and a name the table
      // lacks (the name in the table's code page, 1252, as Etat_Facture.TV's
      // "D\xE9sig").
      {kBilling, "Facture", "Facture.TV", put(tvSecond, std::string("\x28\x00R\xE9gi_d\x00", 9)),
       "Facture.TV: it shows a field number 40, \"Régi_d\", which Facture.DB does not have",
       ErrorKind::Other},
      // ... its name alone changed: a renamed field keeps its number.
      {kBilling, "Facture", "Facture.TV", put(tvSecond + 2, "Datum"), "", ErrorKind::Other},
      // ... its number alone: a table renumbered keeps the name.
      {kBilling, "Facture", "Facture.TV", put(tvSecond, "\x28"), "", ErrorKind::Other},
      {kBilling, "Facture", "Facture.TV", cut(0xB3 + 6 + 52 * 3),
       "Facture.TV: its list of 22 fields runs past its end (341 bytes)", ErrorKind::Other},
      // Not the layout read: nothing said.
      {kBilling, "Facture", "Facture.TV", put(0, "X"), "", ErrorKind::Other},
      {kBilling, "Facture", "Facture.VAL", put(1, "\x0D"), "", ErrorKind::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.line);
    kalvon::test::TempDir dir;
    copyTable(kalvon::test::worldFixturesDir() + c.folder, c.table, dir.path());
    ASSERT_TRUE(refusalsOf(dir.path(), c.table).empty());
    patch(dir.file(c.file), c.change);
    const auto found = refusalsOf(dir.path(), c.table);
    if (c.line.empty()) {
      EXPECT_TRUE(found.empty()) << found.front().text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    const std::string file = c.line.substr(0, c.line.find(':'));
    std::string mend = file.ends_with(".TV") ? tvMend : valMend;
    if (const auto at = mend.find("%V"); at != std::string::npos) mend.replace(at, 2, file);
    if (const auto at = mend.find("%D"); at != std::string::npos)
      mend.replace(at, 2, locateTable(disk(), dir.path(), c.table)->dbName);
    EXPECT_EQ(found[0].text, c.line + mend);
    EXPECT_EQ(found[0].kind, c.kind);
    EXPECT_FALSE(found[0].inData);
  }
}

// Hostile .VAL and .TV bytes: every cut of the fixtures' files and every
// byte of them set to 0x00 and to 0xFF give lines or nothing, never a read
// outside the bytes (the sanitizers' build checks that). KALVON_SIDE_FILE_ROUNDS
// adds rounds of random overwrites.
TEST(EngineRefusals, CutAndChangedValAndTvFilesAreReadWithinTheirBytes) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  const char* env = std::getenv("KALVON_SIDE_FILE_ROUNDS");
  const int rounds = env ? std::atoi(env) : 100;
  std::mt19937 random(37);
  std::size_t trials = 0;
  for (const auto& e : fs::recursive_directory_iterator(kalvon::test::worldFixturesDir())) {
    const std::string ext = upperAscii(e.path().extension().string());
    if (!e.is_regular_file() || (ext != ".VAL" && ext != ".TV")) continue;
    const auto t = locateTable(disk(), e.path().parent_path().string(), e.path().stem().string());
    const TableHeader h = TableReader(disk(), t->dbPath()).header();
    const auto original = bytesOf(e.path().string());
    const std::string name = e.path().filename().string();
    const auto check = [&](const std::vector<std::uint8_t>& b) {
      ++trials;
      for (const TableProblem& p : ext == ".VAL" ? valFileProblems(b, name, h, t->dbName)
                                                 : tvFileProblems(b, name, h, t->dbName))
        ASSERT_EQ(p.text.substr(0, name.size() + 2), name + ": ");
    };
    for (std::size_t n = 0; n < original.size(); ++n)
      check(std::vector<std::uint8_t>(original.begin(), original.begin() + n));
    for (std::size_t i = 0; i < original.size(); ++i)
      for (std::uint8_t v : {0x00, 0xFF}) {
        auto b = original;
        b[i] = v;
        check(b);
      }
    for (int r = 0; r < rounds; ++r) {
      auto b = original;
      for (int k = 0; k < 4; ++k) b[random() % b.size()] = static_cast<std::uint8_t>(random());
      check(b);
    }
  }
  EXPECT_GT(trials, 40000u);
}

}  // namespace
