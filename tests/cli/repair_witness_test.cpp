// kalvon-upd-cli repair where the data file's chain or count words are
// damaged and the table's primary index still names every block: the blocks
// are read in the index's order, each entry checked against its block, and
// an index that disagrees with the data is not followed. One damage a row,
// on copies of the demo database and of a real table; each compared record
// by record with the undamaged original.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "cli/StoredRecords.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;

paradox::FileSystem& disk() {
  return paradox::FileSystem::real();
}

enum class Source {
  Demo,       // ugyfel of the demo database: 34 blocks, keyed on a Long Integer
  AreaCodes,  // a real table keyed on text: 4 blocks of 16 KiB
};

struct Table {
  std::string dir, name;
};

bool prepare(Source s, const TempDir& tmp, Table& t) {
  t.dir = tmp.file("Bolt adatai");
  if (s == Source::Demo) {
    copyFolder(demoTemplate("current"), t.dir);
    t.name = "ugyfel";
    return true;
  }
  if (!fixturesAvailable()) return false;
  fs::create_directories(t.dir);
  for (const auto& e : fs::directory_iterator(fixturesDir() + "/db")) {
    const std::string n = e.path().filename().string();
    if (!paradox::isTableFamilyFile(n, "AREACODES")) continue;
    fs::copy_file(e.path(), t.dir + "/" + n);
    fs::permissions(t.dir + "/" + n, fs::perms::owner_write, fs::perm_options::add);
  }
  t.name = "AREACODES";
  return true;
}

using kalvon::test::recordsOf;
using kalvon::test::Stored;

// Where a damage strikes: the first block, the middle one, the last.
enum class Where { First, Middle, Last };

enum class Damage {
  FirstBlockZero,   // the header's first block is 0
  LoopAndBackCut,   // block `at` links on to itself; the last block links back to 0
  BrokenBothWays,   // block `at` links on beyond the file; the last block links back beyond it
  Swapped,          // blocks 2 and 3 trade places on the chain, their links agreeing
  CountUnreadable,  // block `at` claims more records than it holds
  // Not to be followed: the count of block `at` unreadable and the key of
  // its first record changed, so that the index's entry for it disagrees.
  CountUnreadableKeyChanged,
  // Not to be followed: the count of block `at` unreadable and the .PX's
  // header zeroed.
  CountUnreadableIndexZeroed,
};

struct Effect {
  std::set<std::size_t> lost;      // records of the original not saved
  std::size_t changed = SIZE_MAX;  // a record the damage itself changed
};

std::uint8_t* at(std::string& file, std::size_t offset) {
  return reinterpret_cast<std::uint8_t*>(file.data() + offset);
}

Effect damage(Damage d, Where w, const Table& t, const std::vector<Stored>& records) {
  const std::string db = t.dir + "/" + *paradox::findFile(disk(), t.dir, t.name + ".DB");
  paradox::TableReader reader(disk(), db);
  const auto& h = reader.header();
  const std::size_t hs = h.headerSize, bs = h.blockSize(), rs = h.recordSize;
  std::string file = readFile(db);
  const auto blockAt = [&](std::size_t n) { return hs + (n - 1) * bs; };
  const std::size_t n = records.back().block;
  const std::size_t m = w == Where::First  ? 1
                        : w == Where::Last ? n
                                           : std::max<std::size_t>(2, n / 2);
  const auto recordsIn = [&](std::size_t b) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].block == b) out.insert(i);
    return out;
  };
  Effect e;
  const auto countTooBig = [&] {
    const std::size_t tooMany = (bs - 6) / rs + 5;
    paradox::putLe16(at(file, blockAt(m) + 4), static_cast<std::uint16_t>((tooMany - 1) * rs));
  };
  switch (d) {
    case Damage::FirstBlockZero:
      paradox::putLe16(at(file, 0x0E), 0);
      break;
    case Damage::LoopAndBackCut:
      paradox::putLe16(at(file, blockAt(m)), static_cast<std::uint16_t>(m));
      paradox::putLe16(at(file, blockAt(n) + 2), 0);
      break;
    case Damage::BrokenBothWays:
      paradox::putLe16(at(file, blockAt(m)), 999);
      paradox::putLe16(at(file, blockAt(n) + 2), 999);
      break;
    case Damage::Swapped:
      // 1 -> 3 -> 2 -> 4.
      paradox::putLe16(at(file, blockAt(1)), 3);
      paradox::putLe16(at(file, blockAt(3)), 2);
      paradox::putLe16(at(file, blockAt(3) + 2), 1);
      paradox::putLe16(at(file, blockAt(2)), 4);
      paradox::putLe16(at(file, blockAt(2) + 2), 3);
      paradox::putLe16(at(file, blockAt(4) + 2), 2);
      break;
    case Damage::CountUnreadable:
      countTooBig();
      break;
    case Damage::CountUnreadableKeyChanged:
      countTooBig();
      file[blockAt(m) + 6 + 3] = static_cast<char>(file[blockAt(m) + 6 + 3] ^ 0x40);
      e.lost = recordsIn(m);
      break;
    case Damage::CountUnreadableIndexZeroed: {
      countTooBig();
      const std::string px = t.dir + "/" + *paradox::findFile(disk(), t.dir, t.name + ".PX");
      std::string index = readFile(px);
      std::fill_n(index.begin(), 0x78, '\0');
      writeFile(px, index);
      e.lost = recordsIn(m);
      break;
    }
  }
  writeFile(db, file);
  return e;
}

struct WitnessCase {
  std::string label;
  Source source;
  Damage damage;
  Where where;
  std::multiset<std::string> tags;  // the findings the report names
  int status;
};

void PrintTo(const WitnessCase& c, std::ostream* os) {
  *os << c.label;
}

// The tag of each finding line ("index witness", "record count", ...): the
// text after "TABLE.DB: " up to the first colon, for lines other than the
// totals.
std::multiset<std::string> findingTags(const std::string& out, const std::string& dbName) {
  static const std::set<std::string> totals = {
      "backup", "read", "saved", "set aside", "before", "nothing lost", "not saved as it was"};
  std::multiset<std::string> tags;
  for (const auto& line : lines(out)) {
    if (line.rfind(dbName + ": ", 0) != 0) continue;
    const std::string rest = line.substr(dbName.size() + 2);
    const std::string tag = rest.substr(0, rest.find(':'));
    if (!totals.count(tag)) tags.insert(tag);
  }
  return tags;
}

class CliRepairWitness : public ::testing::TestWithParam<WitnessCase> {};

TEST_P(CliRepairWitness, EveryRecordTheIndexStillNamesComesBack) {
  const WitnessCase& c = GetParam();
  TempDir tmp;
  Table t;
  if (!prepare(c.source, tmp, t)) GTEST_SKIP() << "the fixtures under ../shared are absent";
  const auto loc = paradox::locateTable(disk(), t.dir, t.name);
  ASSERT_TRUE(loc);
  const std::vector<Stored> original = recordsOf(loc->dbPath());
  const Effect effect = damage(c.damage, c.where, t, original);

  const CliResult r = runCli({"repair", t.dir, t.name});
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(findingTags(r.out, loc->dbName), c.tags) << r;
  EXPECT_EQ(r.out.find("not on the chain"), std::string::npos) << r;
  if (c.status == 0) {
    EXPECT_NE(r.out.find(loc->dbName + ": nothing lost\n"), std::string::npos) << r;
  }

  // Record by record: every record of the original but those lost, as it
  // was, in key order (the original's chain order).
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < original.size(); ++i)
    if (!effect.lost.count(i)) expected.push_back(original[i].bytes);
  const auto repaired = paradox::locateTable(disk(), t.dir, t.name);
  ASSERT_TRUE(repaired);
  std::vector<std::string> got;
  for (const auto& s : recordsOf(repaired->dbPath())) got.push_back(s.bytes);
  ASSERT_EQ(got.size(), expected.size()) << r;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "record " << i + 1;

  const CliResult v = runCli({"verify", t.dir, t.name});
  EXPECT_EQ(v.status, 0) << v;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, CliRepairWitness,
    ::testing::Values(
        WitnessCase{"DemoFirstBlockZero",
                    Source::Demo,
                    Damage::FirstBlockZero,
                    Where::First,
                    {"index witness"},
                    0},
        WitnessCase{"DemoLoopAtFirstAndBackCut",
                    Source::Demo,
                    Damage::LoopAndBackCut,
                    Where::First,
                    {"chain loop", "index witness"},
                    0},
        WitnessCase{"DemoLoopInMiddleAndBackCut",
                    Source::Demo,
                    Damage::LoopAndBackCut,
                    Where::Middle,
                    {"chain loop", "index witness"},
                    0},
        WitnessCase{"DemoBrokenBothWays",
                    Source::Demo,
                    Damage::BrokenBothWays,
                    Where::Middle,
                    {"broken link", "broken link", "index witness"},
                    0},
        WitnessCase{
            "DemoSwapped", Source::Demo, Damage::Swapped, Where::First, {"index witness"}, 0},
        WitnessCase{"DemoCountUnreadableFirst",
                    Source::Demo,
                    Damage::CountUnreadable,
                    Where::First,
                    {"record count", "index witness"},
                    0},
        WitnessCase{"DemoCountUnreadableMiddle",
                    Source::Demo,
                    Damage::CountUnreadable,
                    Where::Middle,
                    {"record count", "index witness"},
                    0},
        WitnessCase{"DemoCountUnreadableLast",
                    Source::Demo,
                    Damage::CountUnreadable,
                    Where::Last,
                    {"record count", "index witness"},
                    0},
        WitnessCase{"AreaCodesFirstBlockZero",
                    Source::AreaCodes,
                    Damage::FirstBlockZero,
                    Where::First,
                    {"index witness"},
                    0},
        WitnessCase{"AreaCodesCountUnreadableLast",
                    Source::AreaCodes,
                    Damage::CountUnreadable,
                    Where::Last,
                    {"record count", "index witness"},
                    0},
        WitnessCase{"DemoKeyChangedIndexNotFollowed",
                    Source::Demo,
                    Damage::CountUnreadableKeyChanged,
                    Where::Middle,
                    {"record count", "index witness", "primary index", "header count", "blocks"},
                    1},
        WitnessCase{"DemoIndexZeroedNotFollowed",
                    Source::Demo,
                    Damage::CountUnreadableIndexZeroed,
                    Where::Middle,
                    {"record count", "primary index", "header count", "blocks"},
                    1}),
    [](const auto& info) { return info.param.label; });

// --- a secondary index whose .X header is zeroed ---------------------------

struct IndexCase {
  std::string label;
  Source source;
  std::string xExt;  // the .X whose header is zeroed
  bool yRemoved;     // its .Y deleted as well
  std::string tag;   // "index rebuilt" or "index lost"
  int status;
};

void PrintTo(const IndexCase& c, std::ostream* os) {
  *os << c.label;
}

class CliRepairIndexHeader : public ::testing::TestWithParam<IndexCase> {};

// The index is built anew where its .Y or the layout of the shop's tables
// still defines it (the same definition, the same bytes), else the table
// is saved without it; the zeroed file is in the backup either way.
TEST_P(CliRepairIndexHeader, IsRebuiltFromWhatDefinesItOrLeftOutAndSaid) {
  const IndexCase& c = GetParam();
  TempDir tmp;
  Table t;
  if (!prepare(c.source, tmp, t)) GTEST_SKIP() << "the fixtures under ../shared are absent";
  const auto loc = paradox::locateTable(disk(), t.dir, t.name);
  ASSERT_TRUE(loc);
  const std::vector<Stored> original = recordsOf(loc->dbPath());
  const auto indexesBefore = paradox::listSecondaryIndexes(disk(), *loc);
  const std::string x = t.dir + "/" + *paradox::findFile(disk(), t.dir, t.name + "." + c.xExt);
  const std::string xBytes = readFile(x);
  std::string zeroed = xBytes;
  std::fill_n(zeroed.begin(), 0x78, '\0');
  writeFile(x, zeroed);
  std::string yExt = c.xExt;
  yExt[0] = 'Y';
  const std::string y = t.dir + "/" + *paradox::findFile(disk(), t.dir, t.name + "." + yExt);
  if (c.yRemoved) fs::remove(y);

  const CliResult r = runCli({"repair", t.dir, t.name});
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(findingTags(r.out, loc->dbName), std::multiset<std::string>{c.tag}) << r;
  if (c.status == 1) {
    EXPECT_NE(r.out.find("its definition was lost"), std::string::npos) << r;
    EXPECT_NE(r.out.find("not saved as it was: 1 secondary index whose definition was lost"),
              std::string::npos)
        << r;
  }

  // The zeroed file, as it was, in the backup.
  std::string backup;
  for (const auto& e : fs::directory_iterator(t.dir))
    if (e.is_directory() && e.path().filename().string().rfind("javitas-", 0) == 0)
      backup = e.path().string();
  ASSERT_NE(backup, "") << r;
  EXPECT_EQ(readFile(backup + "/" + fs::path(x).filename().string()), zeroed);

  std::vector<std::string> expected, got;
  for (const auto& s : original) expected.push_back(s.bytes);
  for (const auto& s : recordsOf(loc->dbPath())) got.push_back(s.bytes);
  EXPECT_EQ(got, expected);

  const auto indexesAfter = paradox::listSecondaryIndexes(disk(), *loc);
  if (c.tag == "index rebuilt") {
    ASSERT_EQ(indexesAfter.size(), indexesBefore.size());
    for (std::size_t i = 0; i < indexesBefore.size(); ++i) {
      EXPECT_EQ(indexesAfter[i].def.name, indexesBefore[i].def.name);
      EXPECT_EQ(indexesAfter[i].def.fieldNumbers, indexesBefore[i].def.fieldNumbers);
      EXPECT_EQ(indexesAfter[i].def.caseInsensitive, indexesBefore[i].def.caseInsensitive);
    }
    EXPECT_EQ(readFile(x), xBytes) << "the .X built anew is the one the table had";
  } else {
    EXPECT_EQ(indexesAfter.size(), indexesBefore.size() - 1);
    EXPECT_FALSE(fs::exists(x));
    EXPECT_FALSE(fs::exists(y));
  }
  const CliResult v = runCli({"verify", t.dir, t.name});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, CliRepairIndexHeader,
    ::testing::Values(
        IndexCase{"DemoFirstWithItsY", Source::Demo, "XG0", false, "index rebuilt", 0},
        IndexCase{"DemoLastWithoutItsY", Source::Demo, "XG5", true, "index rebuilt", 0},
        IndexCase{"AreaCodesWithItsY", Source::AreaCodes, "XG0", false, "index lost", 1},
        IndexCase{"AreaCodesWithoutItsY", Source::AreaCodes, "XG0", true, "index lost", 1}),
    [](const auto& info) { return info.param.label; });

// --- the tables a repair of the folder takes --------------------------------

// A header whose fields cannot be read and a .X header zeroed are damage
// only a repair mends: verify says so, and a repair of the folder takes
// both tables and mends them.
TEST(CliRepairFolder, TakesEveryTableVerifySendsToRepair) {
  TempDir tmp;
  const std::string dir = tmp.file("Bolt adatai");
  copyFolder(demoTemplate("current"), dir);
  const std::string x = dir + "/" + *paradox::findFile(disk(), dir, "ugyfel.XG0");
  std::string bytes = readFile(x);
  std::fill_n(bytes.begin(), 0x78, '\0');
  writeFile(x, bytes);
  const std::string db = dir + "/" + *paradox::findFile(disk(), dir, "munkalap.DB");
  bytes = readFile(db);
  bytes[0x78 + 2] = 0x55;  // the second field's type code
  writeFile(db, bytes);

  const CliResult v = runCli({"verify", dir});
  EXPECT_EQ(v.status, 1) << v;
  const std::vector<std::string> found = lines(v.out);
  ASSERT_EQ(found.size(), 2u) << v;
  for (const auto& line : found) EXPECT_TRUE(line.ends_with("; run repair")) << v;
  EXPECT_NE(v.out.find("munkalap.DB"), std::string::npos) << v;
  EXPECT_NE(v.out.find("ugyfel.XG0"), std::string::npos) << v;

  const CliResult r = runCli({"repair", dir});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_NE(r.out.find("munkalap.DB: structure: taken from"), std::string::npos) << r;
  EXPECT_NE(r.out.find("munkalap.DB: nothing lost\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("ugyfel.DB: index rebuilt:"), std::string::npos) << r;
  EXPECT_NE(r.out.find("ugyfel.DB: nothing lost\n"), std::string::npos) << r;
  const CliResult after = runCli({"verify", dir});
  EXPECT_EQ(after.status, 0) << after;
  EXPECT_EQ(after.out, "") << after;
}

// Reindex builds an index from its .X header's definition: with that
// header zeroed it changes nothing and names the command that mends it.
TEST(CliReindexIndexHeader, RefusesAndNamesRepair) {
  TempDir tmp;
  const std::string dir = tmp.file("Bolt adatai");
  copyFolder(demoTemplate("current"), dir);
  const std::string x = dir + "/" + *paradox::findFile(disk(), dir, "ugyfel.XG0");
  std::string bytes = readFile(x);
  std::fill_n(bytes.begin(), 0x78, '\0');
  writeFile(x, bytes);
  const auto before = folderSnapshot(dir);
  const CliResult r = runCli({"reindex", dir, "ugyfel"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("ugyfel.XG0"), std::string::npos) << r;
  EXPECT_NE(r.err.find("; run repair"), std::string::npos) << r;
  EXPECT_TRUE(folderSnapshot(dir) == before) << "reindex changed the folder";
}

// --- a header whose fields cannot be read ----------------------------------

enum class HeaderDamage {
  UnknownType,     // the second field's type code 0x55
  ImpossibleSize,  // the third field's size 0
  RecordSize,      // the record size one byte more than the fields
  BlockSizeCode,   // the block size code 0, the fields as they were
  // The second field's type code 0x55, and the header and block sizes
  // wrong as well: 2 KiB more header, blocks of half their size.
  SizesAndType,
};

enum class Borrow {
  TableInFolder,  // --structure-from a healthy copy beside it, by name
  PathToDb,       // --structure-from the path of a healthy copy elsewhere
  ShopLayout,     // no option: the layout of the shop's table
  // No option, a table this program has no layout for, and no index file
  // that describes the damaged field (its .Y files removed).
  Nothing,
  Misfit,  // --structure-from a table of another record size
};

struct StructureCase {
  std::string label;
  std::string table;  // of the demo database
  HeaderDamage damage;
  Borrow borrow;
  int status;
};

void PrintTo(const StructureCase& c, std::ostream* os) {
  *os << c.label;
}

// A repair that read a table under a borrowed structure: one structure line
// naming `source`, nothing lost, every record as it was, the table written
// anew byte for byte the sound one, and verify finding nothing.
void expectReadUnderAStructure(const CliResult& r, const paradox::TableLocation& loc,
                               const std::string& table, const std::string& source,
                               const std::vector<Stored>& original, const std::string& sound) {
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(findingTags(r.out, loc.dbName), std::multiset<std::string>{"structure"}) << r;
  EXPECT_NE(r.out.find(loc.dbName + ": structure: taken from " + source), std::string::npos) << r;
  EXPECT_NE(r.out.find(loc.dbName + ": nothing lost\n"), std::string::npos) << r;
  std::vector<std::string> expected, got;
  for (const auto& s : original) expected.push_back(s.bytes);
  for (const auto& s : recordsOf(loc.dbPath())) got.push_back(s.bytes);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "record " << i + 1;
  EXPECT_EQ(readFile(loc.dbPath()), sound) << "the table written anew is the one it was";
  const CliResult v = runCli({"verify", loc.dir, table});
  EXPECT_EQ(v.status, 0) << v;
}

class CliRepairStructure : public ::testing::TestWithParam<StructureCase> {};

// The records are read under the structure borrowed, the block and header
// sizes found from the file, and the table written is the one it was; a
// structure that does not fit, or none, changes nothing.
TEST_P(CliRepairStructure, ReadsTheRecordsUnderTheStructureBorrowed) {
  const StructureCase& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("Bolt adatai");
  copyFolder(demoTemplate("current"), dir);
  const auto loc = paradox::locateTable(disk(), dir, c.table);
  ASSERT_TRUE(loc);
  const std::vector<Stored> original = recordsOf(loc->dbPath());
  const std::string sound = readFile(loc->dbPath());
  fs::copy_file(loc->dbPath(), dir + "/minta.DB");
  fs::create_directories(tmp.file("masik"));
  fs::copy_file(loc->dbPath(), tmp.file("masik/" + c.table + ".DB"));

  std::string file = sound;
  const auto p = [&](std::size_t at) { return reinterpret_cast<std::uint8_t*>(file.data() + at); };
  switch (c.damage) {
    case HeaderDamage::UnknownType:
      file[0x78 + 2] = 0x55;
      break;
    case HeaderDamage::ImpossibleSize:
      file[0x78 + 5] = 0;
      break;
    case HeaderDamage::RecordSize:
      paradox::putLe16(p(0), static_cast<std::uint16_t>(paradox::le16(p(0)) + 1));
      break;
    case HeaderDamage::BlockSizeCode:
      file[0x05] = 0;
      break;
    case HeaderDamage::SizesAndType:
      file[0x78 + 2] = 0x55;
      paradox::putLe16(p(2), static_cast<std::uint16_t>(paradox::le16(p(2)) + 0x800));
      file[0x05] = static_cast<char>(file[0x05] / 2);
      break;
  }
  writeFile(loc->dbPath(), file);
  if (c.borrow == Borrow::Nothing)
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (paradox::isTableFamilyFile(n, loc->base) && n[n.rfind('.') + 1] == 'Y')
        fs::remove(e.path());
    }

  std::vector<std::string> args = {"repair", dir, c.table};
  std::string source;
  if (c.borrow == Borrow::TableInFolder) {
    args.insert(args.end(), {"--structure-from", "minta"});
    source = "minta.DB";
  } else if (c.borrow == Borrow::PathToDb) {
    source = tmp.file("masik/" + c.table + ".DB");
    args.insert(args.end(), {"--structure-from", source});
  } else if (c.borrow == Borrow::ShopLayout) {
    source = "the layout this program knows of the shop's " + c.table + " table";
  } else if (c.borrow == Borrow::Misfit) {
    args.insert(args.end(), {"--structure-from", "irsz"});
  }
  const CliResult r = runCli(args);
  EXPECT_EQ(r.status, c.status) << r;
  if (c.status != 0) {
    EXPECT_NE(r.err, "") << r;
    // With nothing to borrow, the way on is named; a misfit was asked for.
    EXPECT_EQ(r.err.find("--structure-from OTHER") != std::string::npos,
              c.borrow == Borrow::Nothing)
        << r;
    EXPECT_EQ(readFile(loc->dbPath()), file) << "the damaged table is left as it was";
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().rfind("javitas-", 0), 0u) << "no backup begun";
    return;
  }
  expectReadUnderAStructure(r, *loc, c.table, source + " (", original, sound);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, CliRepairStructure,
    ::testing::Values(StructureCase{"UnknownTypeFromTableInFolder", "ugyfel",
                                    HeaderDamage::UnknownType, Borrow::TableInFolder, 0},
                      StructureCase{"ImpossibleSizeFromTableInFolder", "ugyfel",
                                    HeaderDamage::ImpossibleSize, Borrow::TableInFolder, 0},
                      StructureCase{"RecordSizeFromTableInFolder", "ugyfel",
                                    HeaderDamage::RecordSize, Borrow::TableInFolder, 0},
                      StructureCase{"BlockSizeCodeFromTableInFolder", "ugyfel",
                                    HeaderDamage::BlockSizeCode, Borrow::TableInFolder, 0},
                      StructureCase{"UnknownTypeFromPath", "ugyfel", HeaderDamage::UnknownType,
                                    Borrow::PathToDb, 0},
                      StructureCase{"RecordSizeFromPath", "ugyfel", HeaderDamage::RecordSize,
                                    Borrow::PathToDb, 0},
                      StructureCase{"UnknownTypeFromShopLayout", "munkalap",
                                    HeaderDamage::UnknownType, Borrow::ShopLayout, 0},
                      StructureCase{"ImpossibleSizeFromShopLayout", "munkalap",
                                    HeaderDamage::ImpossibleSize, Borrow::ShopLayout, 0},
                      StructureCase{"RecordSizeFromShopLayout", "munkalap",
                                    HeaderDamage::RecordSize, Borrow::ShopLayout, 0},
                      StructureCase{"BlockSizeCodeFromShopLayout", "keretmarka",
                                    HeaderDamage::BlockSizeCode, Borrow::ShopLayout, 0},
                      StructureCase{"SizesAndTypeFromTableInFolder", "ugyfel",
                                    HeaderDamage::SizesAndType, Borrow::TableInFolder, 0},
                      StructureCase{"SizesAndTypeFromShopLayout", "munkalap",
                                    HeaderDamage::SizesAndType, Borrow::ShopLayout, 0},
                      StructureCase{"UnknownTypeWithNothingToBorrow", "ugyfel",
                                    HeaderDamage::UnknownType, Borrow::Nothing, 1},
                      StructureCase{"UnknownTypeFromAMisfit", "ugyfel", HeaderDamage::UnknownType,
                                    Borrow::Misfit, 1}),
    [](const auto& info) { return info.param.label; });

// --- a field's type changed to another of the same size --------------------

struct TypeCase {
  std::string label;
  std::string table;      // of the demo database
  std::size_t field;      // 0-based
  std::uint8_t typeCode;  // written into the header
  std::string shown;      // how verify names the two types: "TIME in ... but INT in"
  bool indexesRemoved;    // the .PX and every .Y deleted: no witness left
};

void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.label;
}

class CliRepairFieldType : public ::testing::TestWithParam<TypeCase> {};

// verify names the disagreement and asks for a repair; the repair saves the
// field under the type the index files hold, every record as it was.
TEST_P(CliRepairFieldType, IsNamedAndTheFieldSavedAsTheIndexFilesHoldIt) {
  const TypeCase& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("Bolt adatai");
  copyFolder(demoTemplate("current"), dir);
  const auto loc = paradox::locateTable(disk(), dir, c.table);
  ASSERT_TRUE(loc);
  const std::vector<Stored> original = recordsOf(loc->dbPath());
  const paradox::TableHeader before = paradox::TableReader(disk(), loc->dbPath()).header();
  std::string file = readFile(loc->dbPath());
  file[0x78 + 2 * c.field] = static_cast<char>(c.typeCode);
  writeFile(loc->dbPath(), file);
  if (c.indexesRemoved)
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (!paradox::isTableFamilyFile(n, loc->base)) continue;
      const std::string ext = n.substr(n.rfind('.') + 1);
      if (ext == "PX" || ext[0] == 'Y' || ext[0] == 'X') fs::remove(e.path());
    }

  const CliResult v = runCli({"verify", dir, c.table});
  const std::string line =
      loc->dbName + ": field " + before.fields[c.field].name + " is " + c.shown;
  if (c.indexesRemoved) {
    EXPECT_EQ(v.out.find(line), std::string::npos) << v;
  } else {
    EXPECT_NE(v.out.find(line), std::string::npos) << v;
    EXPECT_NE(v.out.find("; run repair\n", v.out.find(line)), std::string::npos) << v;
  }

  const CliResult r = runCli({"repair", dir, c.table});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "") << r;
  EXPECT_EQ(findingTags(r.out, loc->dbName), c.indexesRemoved
                                                 ? std::multiset<std::string>{}
                                                 : std::multiset<std::string>{"field type"})
      << r;
  std::vector<std::string> expected, got;
  for (const auto& s : original) expected.push_back(s.bytes);
  for (const auto& s : recordsOf(loc->dbPath())) got.push_back(s.bytes);
  EXPECT_EQ(got, expected);
  const paradox::TableHeader after = paradox::TableReader(disk(), loc->dbPath()).header();
  EXPECT_EQ(static_cast<int>(after.fields[c.field].type),
            c.indexesRemoved ? c.typeCode : static_cast<int>(before.fields[c.field].type));
  const CliResult again = runCli({"verify", dir, c.table});
  if (!c.indexesRemoved) {
    EXPECT_EQ(again.status, 0) << again;
    EXPECT_EQ(again.out, "") << again;
  }
}

INSTANTIATE_TEST_SUITE_P(Types, CliRepairFieldType,
                         ::testing::Values(TypeCase{"KeyLongAsTime", "ugyfel", 0, 0x14,
                                                    "TIME in the table's header but INT in", false},
                                           TypeCase{"KeyLongAsDate", "munkalap", 0, 0x02,
                                                    "DATE in the table's header but INT in", false},
                                           TypeCase{"NoIndexLeftToWitness", "ugyfel", 0, 0x14,
                                                    "TIME in the table's header", true}),
                         [](const auto& info) { return info.param.label; });

// --- a header whose key field's descriptor is bad, its index files sound --

enum class KeyDamage {
  UnknownType,        // the key field's type code 0x55
  ImpossibleSize,     // the key field's size 0
  TypeAndRecordSize,  // the key field's type code 0x55, the record size one more
  UnknownTypeNonKey,  // the second field's type code 0x55 (no index names it)
};

enum class IndexFilesLeft {
  All,
  NoPx,
  None,
  YDisagrees,  // all, but the .YG0 holds the key as a Date: the files disagree
};

struct KeyHeaderCase {
  std::string label;
  std::string table;  // of the demo database
  KeyDamage damage;
  IndexFilesLeft left;
  int status;
  std::string source;  // in the structure line; empty: refused, nothing to borrow
};

void PrintTo(const KeyHeaderCase& c, std::ostream* os) {
  *os << c.label;
}

class CliRepairStructureFromIndexes : public ::testing::TestWithParam<KeyHeaderCase> {};

// Where every field the header lost is one an index file's header describes,
// the records are read under the header's other fields and those; the
// index files come before the layout this program knows, and a structure
// that does not add up is not taken from them.
TEST_P(CliRepairStructureFromIndexes, ReadsUnderTheFieldsTheIndexFilesDescribe) {
  const KeyHeaderCase& c = GetParam();
  TempDir tmp;
  const std::string dir = tmp.file("Bolt adatai");
  copyFolder(demoTemplate("current"), dir);
  const auto loc = paradox::locateTable(disk(), dir, c.table);
  ASSERT_TRUE(loc);
  const std::vector<Stored> original = recordsOf(loc->dbPath());
  const std::string sound = readFile(loc->dbPath());
  std::string file = sound;
  const auto p = [&](std::size_t at) { return reinterpret_cast<std::uint8_t*>(file.data() + at); };
  switch (c.damage) {
    case KeyDamage::UnknownType:
      file[0x78] = 0x55;
      break;
    case KeyDamage::ImpossibleSize:
      file[0x78 + 1] = 0;
      break;
    case KeyDamage::TypeAndRecordSize:
      file[0x78] = 0x55;
      paradox::putLe16(p(0), static_cast<std::uint16_t>(paradox::le16(p(0)) + 1));
      break;
    case KeyDamage::UnknownTypeNonKey:
      file[0x78 + 2] = 0x55;
      break;
  }
  writeFile(loc->dbPath(), file);
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (!paradox::isTableFamilyFile(n, loc->base)) continue;
    const std::string ext = n.substr(n.rfind('.') + 1);
    if ((c.left != IndexFilesLeft::All && ext == "PX") ||
        (c.left == IndexFilesLeft::None && ext[0] == 'Y'))
      fs::remove(e.path());
  }
  if (c.left == IndexFilesLeft::YDisagrees) {
    const std::string y = dir + "/" + *paradox::findFile(disk(), dir, loc->base + ".YG0");
    std::string bytes = readFile(y);
    const std::size_t keyAt = 0x58 + 2 * (paradox::le16(at(bytes, 0x21)) - 1u);
    ASSERT_EQ(bytes[keyAt], 0x04) << "the .YG0 ends with the Long Integer key";
    bytes[keyAt] = 0x02;
    writeFile(y, bytes);
  }
  const auto before = folderSnapshot(dir);

  const CliResult r = runCli({"repair", dir, c.table});
  EXPECT_EQ(r.status, c.status) << r;
  if (c.status != 0) {
    EXPECT_NE(r.err, "") << r;
    EXPECT_NE(r.err.find("--structure-from OTHER"), std::string::npos) << r;
    EXPECT_TRUE(folderSnapshot(dir) == before) << "the folder is left as it was";
    return;
  }
  expectReadUnderAStructure(r, *loc, c.table, c.source, original, sound);
}

INSTANTIATE_TEST_SUITE_P(
    KeyFields, CliRepairStructureFromIndexes,
    ::testing::Values(
        KeyHeaderCase{"UnknownTypeFromPx", "ugyfel", KeyDamage::UnknownType, IndexFilesLeft::All, 0,
                      "the header of ugyfel.DB, with field 1 from ugyfel.PX, ugyfel.YG0"},
        KeyHeaderCase{"ImpossibleSizeFromPx", "ugyfel", KeyDamage::ImpossibleSize,
                      IndexFilesLeft::All, 0,
                      "the header of ugyfel.DB, with field 1 from ugyfel.PX, ugyfel.YG0"},
        // A secondary index's .Y carries the primary key after its own fields.
        KeyHeaderCase{"UnknownTypeFromSecondaryWithoutPx", "ugyfel", KeyDamage::UnknownType,
                      IndexFilesLeft::NoPx, 0,
                      "the header of ugyfel.DB, with field 1 from ugyfel.YG0"},
        KeyHeaderCase{"UnknownTypeWithNoIndexFile", "ugyfel", KeyDamage::UnknownType,
                      IndexFilesLeft::None, 1, ""},
        KeyHeaderCase{"UnknownTypeIndexFilesDisagree", "ugyfel", KeyDamage::UnknownType,
                      IndexFilesLeft::YDisagrees, 1, ""},
        KeyHeaderCase{"RecordSizeOffWithTheIndexFiles", "ugyfel", KeyDamage::TypeAndRecordSize,
                      IndexFilesLeft::All, 1, ""},
        KeyHeaderCase{"UnknownTypeFromPxBeforeShopLayout", "munkalap", KeyDamage::UnknownType,
                      IndexFilesLeft::All, 0,
                      "the header of munkalap.DB, with field 1 from munkalap.PX ("},
        KeyHeaderCase{"ImpossibleSizeFromPxBeforeShopLayout", "munkalap", KeyDamage::ImpossibleSize,
                      IndexFilesLeft::All, 0,
                      "the header of munkalap.DB, with field 1 from munkalap.PX ("},
        KeyHeaderCase{"UnknownTypeWithoutPxFromShopLayout", "munkalap", KeyDamage::UnknownType,
                      IndexFilesLeft::NoPx, 0,
                      "the layout this program knows of the shop's munkalap table ("},
        KeyHeaderCase{"NonKeyFieldNoIndexNamesFromShopLayout", "munkalap",
                      KeyDamage::UnknownTypeNonKey, IndexFilesLeft::All, 0,
                      "the layout this program knows of the shop's munkalap table ("}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace kalvon::test
