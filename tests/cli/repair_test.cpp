// kalvon-upd-cli repair, run as the real program on damaged copies of the
// demo database, of real tables the original engine wrote, and of a table
// without a key: one kind of damage per row. For each: the records of the
// undamaged blocks come back unchanged (compared with our reading of the
// undamaged original), the report names exactly the damage made, the backup
// holds the damaged files byte for byte, verify passes on the result, and
// pxlib reads it and finds the records it read in the undamaged original.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/CliProcess.h"
#include "cli/StoredRecords.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/LockingChild.h"
#include "support/PxlibReader.h"
#include "support/TempDir.h"

namespace kalvon::test {
namespace {

namespace fs = std::filesystem;
using paradox::FieldDesc;
using paradox::FieldType;

paradox::FileSystem& disk() {
  return paradox::FileSystem::real();
}

// --- the tables to damage --------------------------------------------------

enum class Source {
  Demo,       // ugyfel of the demo database: 34 blocks, keyed, six secondary indexes
  Lekarstva,  // a real table: 17 blocks of 2 KiB, keyed on text, memos in its .MB, .VAL/.TV/.FAM
  AreaCodes,  // a real table keyed on text, with a secondary index
  County,     // a real table with 16 KiB blocks
  Unkeyed,    // a table without a key, made here: 200 records
};

struct Table {
  std::string dir, name;
};

void copyFamily(const std::string& from, const std::string& base, const std::string& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    const std::string n = e.path().filename().string();
    if (!paradox::isTableFamilyFile(n, base)) continue;
    fs::copy_file(e.path(), to + "/" + n);
    fs::permissions(to + "/" + n, fs::perms::owner_write, fs::perm_options::add);
  }
}

// The table in a folder of its own under `tmp`; false when the fixtures it
// comes from are absent.
bool prepare(Source s, const TempDir& tmp, Table& t) {
  t.dir = tmp.file("Bolt adatai");
  switch (s) {
    case Source::Demo:
      copyFolder(demoTemplate("current"), t.dir);
      t.name = "ugyfel";
      return true;
    case Source::Lekarstva:
      if (!worldFixturesAvailable()) return false;
      copyFamily(
          worldFixturesDir() + "/delphi-pascal-archive+database-samples/DataBase_Samples/_my_data",
          "lekarstva", t.dir);
      t.name = "lekarstva";
      return true;
    case Source::AreaCodes:
      if (!fixturesAvailable()) return false;
      copyFamily(fixturesDir() + "/db", "AREACODES", t.dir);
      t.name = "AREACODES";
      return true;
    case Source::County:
      if (!fixturesAvailable()) return false;
      copyFamily(fixturesDir() + "/geog", "County", t.dir);
      t.name = "County";
      return true;
    case Source::Unkeyed: {
      fs::create_directories(t.dir);
      // Records of 208 bytes: 19 a block, 11 blocks.
      const std::vector<FieldDesc> fields = {{"sorszam", FieldType::Long, 4},
                                             {"szoveg", FieldType::Alpha, 200},
                                             {"nap", FieldType::Date, 4}};
      int n = 0;
      paradox::createTableWithRecords(
          disk(), t.dir, "naplo", fields, 0, paradox::TableSettings{},
          [&](std::uint8_t* r) {
            if (n == 200) return false;
            ++n;
            // Out of any order, so that the chain's order is what keeps them.
            paradox::encodeInteger(fields[0], (n * 37) % 211, r);
            paradox::encodeAlpha(fields[1], "bejegyzés " + std::to_string(n), r + 4);
            paradox::encodeInteger(fields[2], paradox::daysFromDate(2026, 1, 1) + n, r + 204);
            return true;
          },
          200);
      t.name = "naplo";
      return true;
    }
  }
  return false;
}

// --- what a table holds ----------------------------------------------------

using kalvon::test::recordsOf;
using kalvon::test::Stored;

std::vector<std::string> bytesOf(const std::vector<Stored>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.bytes);
  return out;
}

// The rows pxlib reads, each as one text, with the fields' values between
// tabs; blob fields are left out (pxlib is not given the .MB file).
std::vector<std::string> pxlibRows(const std::string& dbPath) {
  PxlibTable table(dbPath);
  std::vector<std::string> out;
  for (const auto& record : table.records()) {
    std::string row;
    for (const auto& v : record)
      if (!paradox::isBlob(static_cast<FieldType>(v.type))) row += v.str() + "\t";
    out.push_back(row);
  }
  return out;
}

// --- the damage ------------------------------------------------------------

// Block m is the table's middle block (at least 2; n blocks in all, at
// least 4), so that every kind of damage has blocks before and after it.
enum class Damage {
  BrokenLink,    // block m links on to a block beyond the file
  ChainLoop,     // block m links on to block 1
  RecordCount,   // block m claims more records than it holds
  CutShort,      // the file ends halfway into a record of its last block
  Zeros,         // block m wiped
  HeaderCount,   // the header counts 3 records more
  BlobPastFile,  // a memo of block 2 points past the end of the .MB
  Twins,         // the second record of block n gets the key of block 1's first
  OffChain,      // block m left out of the chain (m-1 links on to m+1, m+1 back to m-1)
  // The count word of block `at` (below):
  CountNegative,  // says the block is empty
  CountOneShort,  // one record fewer than it holds
  CountOneMore,   // one record more: its slack taken for a record
  CutAtBoundary,  // the file ends where block `at` begins: it and the blocks after it gone
  HeaderSize,     // the header's size 0x800 bytes more than it is
  BlockSize,      // the header's block size half what it is (twice, for 1 KiB)
  // In the .MB, for the first memo of block `at` kept in a block of its own
  // (Single) or in a shared block (Shared):
  BlobSingleLength,  // its block's length of the blob 16 bytes more
  BlobSharedLength,  // its slot's length one 16-byte unit more
};

// The block a damage of a count word or a cut falls on.
enum class At { First, Middle, Last };

// What the damage did to the records of the undamaged original, in its
// chain order: which are lost (not in the repaired table), set aside as
// twins or off the chain, and which field of which record is made blank.
struct Effect {
  std::set<std::size_t> lost;
  std::set<std::size_t> twins;
  std::set<std::size_t> offChain;
  std::set<std::size_t> beyondCount;  // set aside as past their block's count
  // The records counted lost are still whole in the damaged file.
  bool lostButIntact = false;
  bool impossible = false;
  // A record no other file counts that the repair cannot tell from the
  // table's: saved after record `inventedAfter` (and the repair says so).
  std::size_t inventedAfter = SIZE_MAX;
  std::string invented;            // the damage cannot be made to that block
  std::size_t blanked = SIZE_MAX;  // the record whose field is made blank
  std::size_t blankField = 0;
};

struct Layout {
  std::size_t headerSize, blockSize, recordSize, keyLength;
  std::vector<std::size_t> offsets;
  std::vector<FieldDesc> fields;
};

Layout layoutOf(const std::string& dbPath) {
  paradox::TableReader reader(disk(), dbPath);
  const auto& h = reader.header();
  return {h.headerSize,          h.blockSize(),    h.recordSize,
          paradox::keyLength(h), h.fieldOffsets(), h.fields};
}

std::uint8_t* at(std::string& file, std::size_t offset) {
  return reinterpret_cast<std::uint8_t*>(file.data() + offset);
}

// Damages the .DB of `t` (whose undamaged records are `records`); says what
// that does to them.
Effect damage(Damage d, At where, std::size_t block, const Table& t,
              const std::vector<Stored>& records) {
  const std::string db = t.dir + "/" + *paradox::findFile(disk(), t.dir, t.name + ".DB");
  const Layout l = layoutOf(db);
  std::string file = readFile(db);
  const auto blockAt = [&](std::size_t n) { return l.headerSize + (n - 1) * l.blockSize; };
  const auto recordsIn = [&](std::size_t n) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].block == n) out.insert(i);
    return out;
  };
  const std::size_t n = records.back().block;
  const std::size_t m = std::max<std::size_t>(2, n / 2);
  const bool indexed = paradox::findFile(disk(), t.dir, t.name + ".PX").has_value();
  const std::size_t w = block != 0 ? block : where == At::First ? 1 : where == At::Last ? n : m;
  const auto countWord = [&](std::size_t block) {
    return static_cast<std::int16_t>(paradox::le16(at(file, blockAt(block) + 4)));
  };
  const auto setCountWord = [&](std::size_t block, int lastAt) {
    paradox::putLe16(at(file, blockAt(block) + 4), static_cast<std::uint16_t>(lastAt));
  };
  Effect e;
  switch (d) {
    case Damage::BrokenLink:
      paradox::putLe16(at(file, blockAt(m)), 999);
      break;
    case Damage::ChainLoop:
      paradox::putLe16(at(file, blockAt(m)), 1);
      break;
    case Damage::RecordCount: {
      const std::size_t tooMany = (l.blockSize - 6) / l.recordSize + 5;
      paradox::putLe16(at(file, blockAt(w) + 4),
                       static_cast<std::uint16_t>((tooMany - 1) * l.recordSize));
      e.lost = recordsIn(w);
      break;
    }
    case Damage::CutShort: {
      const auto in = recordsIn(n);
      const std::size_t kept = in.size() / 2;
      file.resize(blockAt(n) + 6 + kept * l.recordSize + l.recordSize / 2);
      for (std::size_t i : in)
        if (i >= *in.begin() + kept) e.lost.insert(i);
      break;
    }
    case Damage::Zeros:
      std::fill(file.begin() + static_cast<std::ptrdiff_t>(blockAt(w)),
                file.begin() + static_cast<std::ptrdiff_t>(std::min(blockAt(w + 1), file.size())),
                '\0');
      e.lost = recordsIn(w);
      break;
    case Damage::HeaderCount:
      paradox::putLe32(at(file, 6), static_cast<std::uint32_t>(records.size() + 3));
      break;
    case Damage::BlobPastFile: {
      // The first record of block 2 whose memo lies in the .MB.
      std::size_t field = 0;
      while (field < l.fields.size() && l.fields[field].type != FieldType::Memo) ++field;
      const std::size_t where = l.offsets.at(field) + l.fields[field].descSize - 10u;
      const auto in = recordsIn(2);
      for (std::size_t i : in) {
        const std::size_t recordAt = blockAt(2) + 6 + (i - *in.begin()) * l.recordSize;
        if (paradox::le32(at(file, recordAt + where)) == 0) continue;
        paradox::putLe32(at(file, recordAt + where), 0x7FFFFF00u | 0xFF);
        e.blanked = i;
        e.blankField = field;
        break;
      }
      break;
    }
    case Damage::BlobSingleLength:
    case Damage::BlobSharedLength: {
      const std::string mbPath = t.dir + "/" + *paradox::findFile(disk(), t.dir, t.name + ".MB");
      std::string mb = readFile(mbPath);
      std::size_t field = 0;
      while (field < l.fields.size() && l.fields[field].type != FieldType::Memo) ++field;
      const std::size_t where = l.offsets.at(field) + l.fields[field].descSize - 10u;
      const auto in = recordsIn(w);
      for (std::size_t i : in) {
        const std::size_t recordAt = blockAt(w) + 6 + (i - *in.begin()) * l.recordSize;
        const std::uint32_t place = paradox::le32(at(file, recordAt + where));
        if (place == 0) continue;
        const std::size_t block = place & 0xFFFFFF00u, slot = place & 0xFF;
        if (d == Damage::BlobSingleLength) {
          if (slot != 0xFF) continue;
          paradox::putLe32(at(mb, block + 3), paradox::le32(at(mb, block + 3)) + 16);
        } else {
          if (slot == 0xFF) continue;
          ++*at(mb, block + 12 + slot * 5 + 1);
        }
        e.blanked = i;
        e.blankField = field;
        break;
      }
      EXPECT_NE(e.blanked, SIZE_MAX) << "no such memo in block " << w;
      writeFile(mbPath, mb);
      break;
    }
    case Damage::Twins: {
      const auto last = recordsIn(n);
      EXPECT_GE(last.size(), 2u);
      std::copy_n(records[*recordsIn(1).begin()].bytes.begin(), l.keyLength,
                  file.begin() + static_cast<std::ptrdiff_t>(blockAt(n) + 6 + l.recordSize));
      e.twins = {*std::next(last.begin())};
      break;
    }
    case Damage::CountNegative:
      setCountWord(w, -static_cast<int>(l.recordSize));
      // Without a .PX no other file counts the block's records.
      if (!indexed) {
        e.lost = recordsIn(w);
        e.lostButIntact = true;
      }
      break;
    case Damage::CountOneShort:
      setCountWord(w, countWord(w) - static_cast<int>(l.recordSize));
      if (!indexed) {
        e.lost = {*recordsIn(w).rbegin()};
        e.lostButIntact = true;
      }
      break;
    case Damage::CountOneMore: {
      // The slack after the block's records: the stale copy the original
      // leaves of its last record when one is deleted.
      const auto in = recordsIn(w);
      const std::size_t end = blockAt(w) + 6 + in.size() * l.recordSize;
      if (6 + (in.size() + 1) * l.recordSize > l.blockSize) {
        e.impossible = true;  // a full block has no slack
        break;
      }
      std::copy_n(records[*in.rbegin()].bytes.begin(), l.recordSize,
                  file.begin() + static_cast<std::ptrdiff_t>(end));
      setCountWord(w, countWord(w) + static_cast<int>(l.recordSize));
      if (!indexed) {
        e.inventedAfter = *in.rbegin();
        e.invented = records[*in.rbegin()].bytes;
      }
      break;
    }
    case Damage::CutAtBoundary:
      file.resize(blockAt(w));
      for (std::size_t b = w; b <= n; ++b)
        for (std::size_t i : recordsIn(b)) e.lost.insert(i);
      break;
    case Damage::BlockSize:
      file[5] = static_cast<char>(file[5] == 1 ? 2 : file[5] / 2);
      break;
    case Damage::HeaderSize:
      // The blocks' links show the real size: every record is read.
      paradox::putLe16(at(file, 2), static_cast<std::uint16_t>(l.headerSize + 0x800));
      break;
    case Damage::OffChain:
      paradox::putLe16(at(file, blockAt(m - 1)), static_cast<std::uint16_t>(m + 1));
      paradox::putLe16(at(file, blockAt(m + 1) + 2), static_cast<std::uint16_t>(m - 1));
      e.offChain = recordsIn(m);
      break;
  }
  writeFile(db, file);
  return e;
}

// --- the report ------------------------------------------------------------

// The tag that begins each line of a finding (after "TABLE.DB: ").
const std::vector<std::string> kFindingTags = {
    "broken link",  "chain loop",       "record count",  "cut short", "block of zeros",
    "header count", "not on the chain", "bad blob",      "bad value", "text kept as stored",
    "twin key",     "block count",      "primary index", "blocks",    "index witness",
    "structure"};
// The tags of the lines that give the totals.
const std::vector<std::string> kTotalTags = {
    "backup", "read", "saved", "set aside", "before", "nothing lost", "not saved as it was"};

// The finding tags of a report; a line of neither kind is a failure.
std::multiset<std::string> findingTags(const std::string& out, const std::string& dbName) {
  std::multiset<std::string> tags;
  for (const auto& line : lines(out)) {
    const std::string prefix = dbName + ": ";
    if (line.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "a report line without the table's name: " << line;
      continue;
    }
    const std::string rest = line.substr(prefix.size());
    const auto starts = [&](const std::string& tag) {
      return rest.rfind(tag, 0) == 0 && (rest.size() == tag.size() || rest[tag.size()] == ':');
    };
    const auto finding = std::find_if(kFindingTags.begin(), kFindingTags.end(), starts);
    if (finding != kFindingTags.end()) {
      tags.insert(*finding);
    } else if (std::none_of(kTotalTags.begin(), kTotalTags.end(), starts)) {
      ADD_FAILURE() << "a report line of no known kind: " << line;
    }
  }
  return tags;
}

// The lines of one table's report.
std::string reportOf(const std::string& out, const std::string& dbName) {
  std::string report;
  for (const auto& line : lines(out))
    if (line.rfind(dbName + ": ", 0) == 0) report += line + "\n";
  return report;
}

// The backup folders beside the table.
std::vector<std::string> backupFolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory() && e.path().filename().string().rfind("javitas-", 0) == 0)
      out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> familySnapshot(const std::string& dir, const std::string& base) {
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : folderSnapshot(dir))
    if (paradox::isTableFamilyFile(name, base)) out[name] = bytes;
  return out;
}

bool isRewritten(const std::string& name) {
  // The .DB, .PX and secondary index files; the rest stays as it was.
  const std::string ext = paradox::upperAscii(name.substr(name.rfind('.') + 1));
  return ext == "DB" || ext == "PX" || paradox::isSecondaryIndexExtension(ext);
}

// --- the case table --------------------------------------------------------

struct RepairCase {
  std::string label;
  Source source;
  Damage damage;
  std::multiset<std::string> tags;  // the findings the report must name, no more
  int status;                       // 0: nothing lost, 1: something not saved as it was
  At at = At::Middle;
  std::size_t block = 0;  // in a sweep, the block damaged (status and tags not weighed)
  // The table's .PX names every block as it was: its records all come back.
  bool mendedByIndex = false;
};

void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.label;
}

// The records of the side tables a repair wrote into `backup`.
std::size_t sideTableRecords(const std::string& backup, const std::string& base,
                             const std::vector<std::string>& suffixes) {
  std::size_t n = 0;
  for (const auto& suffix : suffixes) {
    const std::string path = backup + "/" + base + suffix + ".DB";
    if (fs::exists(path)) n += recordsOf(path).size();
  }
  return n;
}

// One line a case in repair_rates.tsv of the working folder (the build
// folder under ctest): its records saved as they were of those the damage
// left whole, and the rest, for the rate of each kind of damage.
void recordRate(const RepairCase& c, std::size_t identical, std::size_t recoverable,
                std::size_t lostIntact, std::size_t changed, std::size_t invented,
                std::size_t setAside, int status) {
  std::ofstream out("repair_rates.tsv", std::ios::app);
  out << c.label << '\t' << identical << '\t' << recoverable << '\t' << lostIntact << '\t'
      << changed << '\t' << invented << '\t' << setAside << '\t' << status << '\n';
  std::printf("rate %s: %zu of %zu saved as they were\n", c.label.c_str(), identical, recoverable);
}

class CliRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(CliRepair, SavesEveryUndamagedRecordNamesTheDamageAndKeepsTheDamagedFiles) {
  const RepairCase& c = GetParam();
  TempDir tmp;
  Table t;
  if (!prepare(c.source, tmp, t)) GTEST_SKIP() << "the fixtures under ../shared are absent";
  const auto loc = paradox::locateTable(disk(), t.dir, t.name);
  ASSERT_TRUE(loc);
  const std::vector<Stored> original = recordsOf(loc->dbPath());
  const std::vector<std::string> pxlibOriginal = pxlibRows(loc->dbPath());
  const paradox::TableHeader before = paradox::TableReader(disk(), loc->dbPath()).header();
  const auto indexesBefore = paradox::listSecondaryIndexes(disk(), *loc);

  Effect effect = damage(c.damage, c.at, c.block, t, original);
  if (effect.impossible) {
    if (c.block == 0) ADD_FAILURE() << "the damage cannot be made there";
    GTEST_SKIP() << "that block is full";
  }
  if (c.mendedByIndex) effect.lost = effect.offChain = {};
  const auto damagedFamily = familySnapshot(t.dir, loc->base);
  const auto damagedFolder = folderSnapshot(t.dir);

  const CliResult r = runCli({"repair", t.dir, t.name});
  if (c.block == 0) {
    EXPECT_EQ(r.status, c.status) << r;
  }
  EXPECT_EQ(r.err, "") << r;
  const auto tags = findingTags(r.out, loc->dbName);
  EXPECT_EQ(tags, c.block == 0 ? c.tags : tags) << r;

  // The backup: one new folder, the damaged files byte for byte.
  const auto backups = backupFolders(t.dir);
  ASSERT_EQ(backups.size(), 1u) << r;
  EXPECT_NE(r.out.find(backups[0]), std::string::npos) << "the report names the backup\n" << r;
  std::map<std::string, std::string> copied;
  for (const auto& [name, bytes] : folderSnapshot(backups[0]))
    if (paradox::isTableFamilyFile(name, loc->base)) copied[name] = bytes;
  EXPECT_EQ(differingFiles(damagedFamily, copied), std::vector<std::string>{});

  // Every file but the table's .DB and index files is as it was.
  const auto now = folderSnapshot(t.dir);
  for (const auto& [name, bytes] : damagedFolder) {
    if (paradox::isTableFamilyFile(name, loc->base) && isRewritten(name)) continue;
    EXPECT_TRUE(now.count(name) && now.at(name) == bytes) << name << " changed";
  }

  // The records: those of undamaged blocks unchanged, in their order.
  std::vector<std::string> expected, setAsideTwins, setAsideOffChain;
  for (std::size_t i = 0; i < original.size(); ++i) {
    std::string bytes = original[i].bytes;
    if (effect.lost.count(i)) continue;
    if (effect.twins.count(i)) {
      setAsideTwins.push_back(bytes);
      continue;
    }
    if (effect.offChain.count(i)) {
      setAsideOffChain.push_back(bytes);
      continue;
    }
    if (i == effect.blanked) {
      const Layout l = layoutOf(loc->dbPath());
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(l.offsets[effect.blankField]),
                  l.fields[effect.blankField].length(), '\0');
    }
    expected.push_back(bytes);
    if (i == effect.inventedAfter) expected.push_back(effect.invented);
  }
  const auto repaired = paradox::locateTable(disk(), t.dir, t.name);
  ASSERT_TRUE(repaired);
  const std::vector<std::string> got = bytesOf(recordsOf(repaired->dbPath()));
  EXPECT_EQ(got, expected);

  // Record by record against the undamaged original: each record of the
  // repaired table is one of the original's as it was, one of them changed
  // (its key an original's) or one invented; each record the damage left
  // whole is saved as it was, set aside or lost.
  const std::size_t keyLength = layoutOf(loc->dbPath()).keyLength;
  std::multiset<std::string> unmatched;
  for (const auto& o : original) unmatched.insert(o.bytes);
  std::size_t identical = 0, changed = 0, invented = 0;
  std::vector<std::string> notIdentical;
  for (const auto& g : got) {
    const auto it = unmatched.find(g);
    if (it != unmatched.end()) {
      ++identical;
      unmatched.erase(it);
    } else {
      notIdentical.push_back(g);
    }
  }
  for (const auto& g : notIdentical) {
    const bool sameKey =
        keyLength > 0 && std::any_of(unmatched.begin(), unmatched.end(), [&](const std::string& o) {
          return o.compare(0, keyLength, g, 0, keyLength) == 0;
        });
    ++(sameKey ? changed : invented);
  }
  std::size_t recoverable = 0, lostIntact = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    const bool destroyed = (effect.lost.count(i) && !effect.lostButIntact) ||
                           effect.twins.count(i) || i == effect.blanked;
    if (destroyed) continue;
    ++recoverable;
    if (!unmatched.count(original[i].bytes)) continue;
    if (!effect.offChain.count(i)) ++lostIntact;
  }
  const std::size_t setAside =
      sideTableRecords(backups[0], loc->base, {"_ismetlodo", "_nem_lancolt", "_szamon_kivul"});
  if (r.status == 0) {
    EXPECT_EQ(identical, recoverable) << "nothing lost, yet an intact record is not saved\n" << r;
    EXPECT_EQ(changed + invented, 0u) << "nothing lost, yet a record changed or invented\n" << r;
  }
  recordRate(c, identical, recoverable, lostIntact, changed, invented, setAside, r.status);

  // The records set aside, beside the backup.
  const auto sideTable = [&](const std::string& suffix) {
    const std::string path = backups[0] + "/" + loc->base + suffix + ".DB";
    return fs::exists(path) ? bytesOf(recordsOf(path)) : std::vector<std::string>{};
  };
  if (c.damage == Damage::Twins) {
    // The twin as the damage left it: the key of an earlier record.
    std::string twin = original[*effect.twins.begin()].bytes;
    const Layout l = layoutOf(loc->dbPath());
    std::copy_n(original.front().bytes.begin(), l.keyLength, twin.begin());
    EXPECT_EQ(sideTable("_ismetlodo"), std::vector<std::string>{twin});
  } else {
    EXPECT_EQ(sideTable("_ismetlodo"), std::vector<std::string>{});
  }
  EXPECT_EQ(sideTable("_nem_lancolt"), setAsideOffChain);
  // The slack taken for a record, set aside: the stale copy the damage left.
  EXPECT_EQ(sideTable("_szamon_kivul").size(),
            c.damage == Damage::CountOneMore && effect.invented.empty() ? 1u : 0u);

  // The structure kept.
  const paradox::TableHeader after = paradox::TableReader(disk(), repaired->dbPath()).header();
  ASSERT_EQ(after.fields.size(), before.fields.size());
  for (std::size_t i = 0; i < before.fields.size(); ++i) {
    EXPECT_EQ(after.fields[i].name, before.fields[i].name);
    EXPECT_EQ(after.fields[i].type, before.fields[i].type);
    EXPECT_EQ(after.fields[i].descSize, before.fields[i].descSize);
  }
  EXPECT_EQ(after.keyFields, before.keyFields);
  EXPECT_EQ(after.codePage, before.codePage);
  EXPECT_EQ(after.sortOrder, before.sortOrder);
  EXPECT_EQ(after.sortOrderName, before.sortOrderName);
  EXPECT_EQ(after.versionId, before.versionId);
  EXPECT_EQ(after.maxTableSize, before.maxTableSize);
  EXPECT_EQ(after.numRecords, expected.size());
  const auto indexesAfter = paradox::listSecondaryIndexes(disk(), *repaired);
  ASSERT_EQ(indexesAfter.size(), indexesBefore.size());
  for (std::size_t i = 0; i < indexesBefore.size(); ++i) {
    EXPECT_EQ(indexesAfter[i].xName, indexesBefore[i].xName);
    EXPECT_EQ(indexesAfter[i].def.fieldNumbers, indexesBefore[i].def.fieldNumbers);
    EXPECT_EQ(indexesAfter[i].def.caseInsensitive, indexesBefore[i].def.caseInsensitive);
  }

  // Sound by verify, and by pxlib: every row it reads is one it read in the
  // undamaged original (blob fields aside).
  const CliResult v = runCli({"verify", t.dir, t.name});
  EXPECT_EQ(v.status, 0) << v;
  EXPECT_EQ(v.out, "") << v;
  const std::vector<std::string> rows = pxlibRows(repaired->dbPath());
  EXPECT_EQ(rows.size(), expected.size());
  std::multiset<std::string> known(pxlibOriginal.begin(), pxlibOriginal.end());
  std::size_t unknown = 0;
  for (const auto& row : rows) {
    const auto it = known.find(row);
    if (it == known.end()) {
      ++unknown;
    } else {
      known.erase(it);
    }
  }
  // (The record the repair could not tell from the table's is one more.)
  EXPECT_EQ(unknown, effect.invented.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, CliRepair,
    ::testing::Values(
        RepairCase{"DemoBrokenLink", Source::Demo, Damage::BrokenLink, {"broken link"}, 0},
        RepairCase{"DemoChainLoop", Source::Demo, Damage::ChainLoop, {"chain loop"}, 0},
        RepairCase{"DemoRecordCount",
                   Source::Demo,
                   Damage::RecordCount,
                   {"record count", "index witness"},
                   0,
                   At::Middle,
                   0,
                   true},
        RepairCase{
            "DemoCutShort", Source::Demo, Damage::CutShort, {"cut short", "header count"}, 1},
        RepairCase{"DemoZeros",
                   Source::Demo,
                   Damage::Zeros,
                   {"block of zeros", "primary index", "header count", "blocks"},
                   1},
        RepairCase{"DemoHeaderCount", Source::Demo, Damage::HeaderCount, {"header count"}, 0},
        RepairCase{"DemoTwins", Source::Demo, Damage::Twins, {"twin key"}, 1},
        RepairCase{"DemoOffChain",
                   Source::Demo,
                   Damage::OffChain,
                   {"index witness"},
                   0,
                   At::Middle,
                   0,
                   true},
        RepairCase{
            "LekarstvaBlobPastFile", Source::Lekarstva, Damage::BlobPastFile, {"bad blob"}, 1},
        RepairCase{"LekarstvaZeros",
                   Source::Lekarstva,
                   Damage::Zeros,
                   {"block of zeros", "primary index", "header count", "blocks"},
                   1},
        RepairCase{"LekarstvaChainLoop", Source::Lekarstva, Damage::ChainLoop, {"chain loop"}, 0},
        RepairCase{"LekarstvaCutShort",
                   Source::Lekarstva,
                   Damage::CutShort,
                   {"cut short", "header count"},
                   1},
        RepairCase{
            "AreaCodesBrokenLink", Source::AreaCodes, Damage::BrokenLink, {"broken link"}, 0},
        RepairCase{"AreaCodesRecordCount",
                   Source::AreaCodes,
                   Damage::RecordCount,
                   {"record count", "index witness"},
                   0,
                   At::Middle,
                   0,
                   true},
        RepairCase{"AreaCodesTwins", Source::AreaCodes, Damage::Twins, {"twin key"}, 1},
        RepairCase{"CountyHeaderCount", Source::County, Damage::HeaderCount, {"header count"}, 0},
        RepairCase{"UnkeyedBrokenLink", Source::Unkeyed, Damage::BrokenLink, {"broken link"}, 0},
        RepairCase{"UnkeyedOffChain",
                   Source::Unkeyed,
                   Damage::OffChain,
                   {"not on the chain", "header count", "blocks"},
                   1},
        RepairCase{"DemoCountNegativeFirst",
                   Source::Demo,
                   Damage::CountNegative,
                   {"block count"},
                   0,
                   At::First},
        RepairCase{
            "DemoCountNegativeMiddle", Source::Demo, Damage::CountNegative, {"block count"}, 0},
        RepairCase{"DemoCountNegativeLast",
                   Source::Demo,
                   Damage::CountNegative,
                   {"block count"},
                   0,
                   At::Last},
        RepairCase{"DemoCountOneShortFirst",
                   Source::Demo,
                   Damage::CountOneShort,
                   {"block count"},
                   0,
                   At::First},
        RepairCase{
            "DemoCountOneShortMiddle", Source::Demo, Damage::CountOneShort, {"block count"}, 0},
        RepairCase{"DemoCountOneShortLast",
                   Source::Demo,
                   Damage::CountOneShort,
                   {"block count"},
                   0,
                   At::Last},
        RepairCase{"DemoCountOneMoreLast",
                   Source::Demo,
                   Damage::CountOneMore,
                   {"block count"},
                   0,
                   At::Last},
        RepairCase{"DemoCutAtBoundaryLast",
                   Source::Demo,
                   Damage::CutAtBoundary,
                   {"broken link", "broken link", "primary index", "header count", "cut short",
                    "blocks", "blocks"},
                   1,
                   At::Last},
        RepairCase{"DemoHeaderSize", Source::Demo, Damage::HeaderSize, {"structure"}, 0},
        RepairCase{"DemoBlockSize", Source::Demo, Damage::BlockSize, {"structure"}, 0},
        RepairCase{"LekarstvaCountNegativeMiddle",
                   Source::Lekarstva,
                   Damage::CountNegative,
                   {"block count"},
                   0},
        RepairCase{"LekarstvaCountOneMoreLast",
                   Source::Lekarstva,
                   Damage::CountOneMore,
                   {"block count"},
                   0,
                   At::Last},
        RepairCase{"LekarstvaCutAtBoundaryLast",
                   Source::Lekarstva,
                   Damage::CutAtBoundary,
                   {"broken link", "broken link", "primary index", "header count", "cut short",
                    "blocks", "blocks"},
                   1,
                   At::Last},
        RepairCase{"LekarstvaHeaderSize", Source::Lekarstva, Damage::HeaderSize, {"structure"}, 0},
        RepairCase{"LekarstvaBlockSize", Source::Lekarstva, Damage::BlockSize, {"structure"}, 0},
        RepairCase{"AreaCodesCountOneShortFirst",
                   Source::AreaCodes,
                   Damage::CountOneShort,
                   {"block count"},
                   0,
                   At::First},
        RepairCase{"UnkeyedCountNegativeMiddle",
                   Source::Unkeyed,
                   Damage::CountNegative,
                   {"header count"},
                   1},
        RepairCase{"UnkeyedCountOneShortLast",
                   Source::Unkeyed,
                   Damage::CountOneShort,
                   {"header count"},
                   1,
                   At::Last},
        RepairCase{"UnkeyedCutAtBoundaryMiddle",
                   Source::Unkeyed,
                   Damage::CutAtBoundary,
                   {"broken link", "broken link", "header count", "cut short", "blocks", "blocks"},
                   1},
        RepairCase{"UnkeyedHeaderSize", Source::Unkeyed, Damage::HeaderSize, {"structure"}, 0},
        RepairCase{"UnkeyedBlockSize", Source::Unkeyed, Damage::BlockSize, {"structure"}, 0},
        RepairCase{"LekarstvaBlobSingleLengthFirst",
                   Source::Lekarstva,
                   Damage::BlobSingleLength,
                   {"bad blob"},
                   1,
                   At::First},
        RepairCase{"LekarstvaBlobSingleLengthLast",
                   Source::Lekarstva,
                   Damage::BlobSingleLength,
                   {"bad blob"},
                   1,
                   At::Last},
        RepairCase{"LekarstvaBlobSharedLengthFirst",
                   Source::Lekarstva,
                   Damage::BlobSharedLength,
                   {"bad blob"},
                   1,
                   At::First},
        RepairCase{"LekarstvaBlobSharedLengthMiddle",
                   Source::Lekarstva,
                   Damage::BlobSharedLength,
                   {"bad blob"},
                   1},
        RepairCase{"LekarstvaBlobSharedLengthLast",
                   Source::Lekarstva,
                   Damage::BlobSharedLength,
                   {"bad blob"},
                   1,
                   At::Last},
        RepairCase{"UnkeyedCountOneMoreLast",
                   Source::Unkeyed,
                   Damage::CountOneMore,
                   {"header count"},
                   1,
                   At::Last},
        RepairCase{"UnkeyedZeros",
                   Source::Unkeyed,
                   Damage::Zeros,
                   {"block of zeros", "header count", "blocks"},
                   1}),
    [](const auto& info) { return info.param.label; });

// The damages of the table above at every block of three tables, when
// KALVON_REPAIR_SWEEP is set as the tests are listed and run (run
// cli_tests itself with --gtest_filter='Sweep/*'): each case is held to
// the same checks but the exact report.
std::vector<RepairCase> sweepCases() {
  std::vector<RepairCase> out;
  const char* sweep = std::getenv("KALVON_REPAIR_SWEEP");
  if (!sweep || !*sweep) return out;
  const struct {
    const char* name;
    Source source;
    std::size_t blocks;
  } sources[] = {{"Demo", Source::Demo, 34},
                 {"Lekarstva", Source::Lekarstva, 17},
                 {"Unkeyed", Source::Unkeyed, 11}};
  const struct {
    const char* name;
    Damage damage;
    bool keyedOnly;
    bool mendedByIndex;  // where the table has a .PX
  } kinds[] = {{"CountNegative", Damage::CountNegative, false, false},
               {"CountOneShort", Damage::CountOneShort, false, false},
               {"CountOneMore", Damage::CountOneMore, false, false},
               {"Zeros", Damage::Zeros, false, false},
               {"RecordCount", Damage::RecordCount, false, true},
               {"CutAtBoundary", Damage::CutAtBoundary, false, false}};
  for (const auto& s : sources)
    for (const auto& k : kinds) {
      if (k.keyedOnly && s.source == Source::Unkeyed) continue;
      for (std::size_t b = k.damage == Damage::CutAtBoundary ? 2 : 1; b <= s.blocks; ++b)
        out.push_back({std::string(s.name) + k.name + "Block" + std::to_string(b),
                       s.source,
                       k.damage,
                       {},
                       0,
                       At::Middle,
                       b,
                       k.mendedByIndex && s.source != Source::Unkeyed});
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sweep, CliRepair, ::testing::ValuesIn(sweepCases()),
                         [](const auto& info) { return info.param.label; });

// --- verify sees what repair mends ----------------------------------------

// A header count or a link back of the demo's ugyfel made wrong: verify
// names it and asks for a repair; the repair saves every record and leaves
// a table verify finds sound.
struct ChainCountCase {
  std::string label;
  std::size_t offset;      // in the .DB: a header field, or past the header
  bool inBlock;            // the offset is that of a link of block m (0 on, 2 back)
  int delta;               // added to the stored word (or the word itself, in a block)
  std::string verifyLine;  // what verify says, before "; run repair"
};

void PrintTo(const ChainCountCase& c, std::ostream* os) {
  *os << c.label;
}

class CliVerifyChain : public ::testing::TestWithParam<ChainCountCase> {};

TEST_P(CliVerifyChain, NamesTheDisagreementAndRepairMendsIt) {
  const ChainCountCase& c = GetParam();
  TempDir tmp;
  Table t;
  ASSERT_TRUE(prepare(Source::Demo, tmp, t));
  const auto loc = paradox::locateTable(disk(), t.dir, t.name);
  ASSERT_TRUE(loc);
  const std::vector<Stored> original = recordsOf(loc->dbPath());
  const Layout l = layoutOf(loc->dbPath());
  std::string file = readFile(loc->dbPath());
  const std::size_t m = original.back().block / 2;
  if (c.inBlock) {
    paradox::putLe16(at(file, l.headerSize + (m - 1) * l.blockSize + c.offset),
                     static_cast<std::uint16_t>(c.delta));
  } else {
    paradox::putLe16(at(file, c.offset),
                     static_cast<std::uint16_t>(paradox::le16(at(file, c.offset)) + c.delta));
  }
  writeFile(loc->dbPath(), file);

  const CliResult v = runCli({"verify", t.dir, t.name});
  EXPECT_EQ(v.status, 1) << v;
  std::string expected = c.verifyLine;
  const auto mAt = expected.find("{m}");
  if (mAt != std::string::npos) expected.replace(mAt, 3, std::to_string(m));
  EXPECT_NE(v.out.find(loc->dbName + ": " + expected + "; run repair\n"), std::string::npos)
      << expected << "\n"
      << v;

  const CliResult r = runCli({"repair", t.dir, t.name});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(bytesOf(recordsOf(loc->dbPath())), bytesOf(original));
  const CliResult after = runCli({"verify", t.dir, t.name});
  EXPECT_EQ(after.status, 0) << after;
  EXPECT_EQ(after.out, "") << after;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, CliVerifyChain,
    ::testing::Values(
        ChainCountCase{"BlocksInUse", 0x0A, false, 1,
                       "the header counts 35 blocks in use but the chain holds 34"},
        ChainCountCase{"BlocksInFile", 0x0C, false, 2,
                       "the header counts 36 blocks in the file but it holds 34"},
        ChainCountCase{"LastBlock", 0x10, false, -1,
                       "the header's last block is 33 but the chain ends at block 34"},
        ChainCountCase{"BlockTwice", 0, true, 1, "the block chain loops back to block 1"},
        ChainCountCase{"GarbageLinkBack", 2, true, 0x5A5A,
                       "block {m} links back to block 23130, not to block 16 before it on the "
                       "chain"}),
    [](const auto& info) { return info.param.label; });

// --- repair DIR, a second repair, a table in use ---------------------------

// Wipes block `n` of a table's .DB.
void wipeBlock(const std::string& dbPath, std::size_t n) {
  const Layout l = layoutOf(dbPath);
  std::string file = readFile(dbPath);
  const std::size_t from = l.headerSize + (n - 1) * l.blockSize;
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(from),
            file.begin() + static_cast<std::ptrdiff_t>(from + l.blockSize), '\0');
  writeFile(dbPath, file);
}

void addToHeaderCount(const std::string& dbPath, std::uint32_t more) {
  std::string file = readFile(dbPath);
  paradox::putLe32(at(file, 6), paradox::le32(at(file, 6)) + more);
  writeFile(dbPath, file);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CliRepairFolder, RepairsTheTablesWhoseRecordsAreDamagedAndNoOther) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  wipeBlock(dir + "/ugyfel.DB", 7);
  addToHeaderCount(dir + "/munkalap.DB", 2);
  fs::remove(dir + "/keretmarka.PX");  // an index alone: maintain's to mend

  // verify points the technician to repair for the records, not for the index.
  const CliResult v = runCli({"verify", dir});
  EXPECT_EQ(v.status, 1) << v;
  std::set<std::string> toRepair;
  for (const auto& line : lines(v.out)) {
    const std::string table = line.substr(0, line.find(':'));
    if (endsWith(line, "; run repair")) toRepair.insert(fs::path(table).filename().string());
    if (line.rfind("keretmarka", 0) == 0) {
      EXPECT_FALSE(endsWith(line, "; run repair")) << line;
    }
  }
  EXPECT_EQ(toRepair, (std::set<std::string>{"munkalap.DB", "ugyfel.DB"})) << v;
  const auto keretmarka = familySnapshot(dir, "keretmarka");

  const CliResult r = runCli({"repair", dir});
  EXPECT_EQ(r.status, 1) << r;  // the wiped block's records are lost
  EXPECT_EQ(
      findingTags(reportOf(r.out, "ugyfel.DB"), "ugyfel.DB"),
      (std::multiset<std::string>{"block of zeros", "primary index", "header count", "blocks"}))
      << r;
  EXPECT_EQ(findingTags(reportOf(r.out, "munkalap.DB"), "munkalap.DB"),
            (std::multiset<std::string>{"header count"}))
      << r;
  EXPECT_NE(r.out.find("munkalap.DB: nothing lost"), std::string::npos) << r;
  EXPECT_EQ(r.out.find("keretmarka"), std::string::npos) << r;
  EXPECT_EQ(backupFolders(dir).size(), 2u);
  EXPECT_EQ(differingFiles(keretmarka, familySnapshot(dir, "keretmarka")),
            std::vector<std::string>{});

  const CliResult after = runCli({"verify", dir});
  EXPECT_EQ(lines(after.out),
            std::vector<std::string>{"keretmarka.DB: the primary index keretmarka.PX is missing"})
      << after;
}

TEST(CliRepairFolder, AFolderWithoutDamagedRecordsIsLeftAlone) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  const auto files = folderSnapshot(dir);
  const CliResult r = runCli({"repair", dir});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "No table in " + dir + " has damaged records\n") << r;
  EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{});
  EXPECT_EQ(backupFolders(dir), std::vector<std::string>{});
}

// Two repairs, in the same second or not: each has its own backup, and the
// second one's holds what the first one left.
TEST(CliRepair, ASecondRepairGetsANewBackupFolder) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  addToHeaderCount(dir + "/statusz.DB", 1);
  const CliResult first = runCli({"repair", dir, "statusz"});
  EXPECT_EQ(first.status, 0) << first;
  const auto repaired = familySnapshot(dir, "statusz");
  const CliResult second = runCli({"repair", dir, "statusz"});
  EXPECT_EQ(second.status, 0) << second;
  EXPECT_NE(second.out.find("statusz.DB: nothing lost"), std::string::npos) << second;
  const auto backups = backupFolders(dir);
  ASSERT_EQ(backups.size(), 2u);
  std::map<std::string, std::string> copies[2];
  for (int i = 0; i < 2; ++i)
    for (const auto& [name, bytes] : folderSnapshot(backups[static_cast<std::size_t>(i)]))
      copies[i][name] = bytes;
  // Sorted by name: the first folder is the first repair's (a suffix sorts after).
  EXPECT_NE(copies[0].at("statusz.DB"), copies[1].at("statusz.DB"));
  EXPECT_EQ(differingFiles(repaired, copies[1]), std::vector<std::string>{});
}

// Another program holds the table: nothing is written, not even a backup.
TEST(CliRepair, ATableAnotherProgramHasOpenIsLeftAsItIs) {
  TempDir tmp;
  const std::string dir = tmp.file("db");
  copyFolder(demoTemplate("current"), dir);
  wipeBlock(dir + "/ugyfel.DB", 7);
  const auto files = folderSnapshot(dir);
  const std::string db = dir + "/ugyfel.DB";
  LockingChild holder([db] {
    const int fd = ::open(db.c_str(), O_RDONLY);
    return (fd >= 0 && ::flock(fd, LOCK_SH) == 0) ? '1' : '0';
  });
  ASSERT_EQ(holder.answer(), '1');
  const CliResult r = runCli({"repair", dir, "ugyfel"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_EQ(differingFiles(files, folderSnapshot(dir)), std::vector<std::string>{});
  EXPECT_EQ(backupFolders(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace kalvon::test
