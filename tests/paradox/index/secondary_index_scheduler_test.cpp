// SecondaryIndexScheduler: a table's secondary indexes fed record by record
// and written into one replacement, with side threads or without, give the
// bytes each index gets when it is built alone; with `keepEarlier`, an index
// that fails keeps out itself and those after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/index/SecondaryIndexScheduler.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/EngineThreads.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::Fault;
using kalvon::test::FaultyFileSystem;

namespace {

// A keyed table of 3,000 records with no secondary index: a name, a town
// and a date, in several spellings.
TableLocation makeTable(const std::string& dir) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4},
                                         {"nev", FieldType::Alpha, 24},
                                         {"varos", FieldType::Alpha, 10},
                                         {"datum", FieldType::Date, 4}};
  createTable(FileSystem::real(), dir, "t", fields, 1, TableSettings{});
  const TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  const char* const names[] = {"Kovács", "kovács", "Ábel", "abel", "Öcsi", "Zoé", "Éva"};
  const char* const towns[] = {"Pécs", "pécs", "Győr", "Eger", ""};
  std::vector<RecordFiller> rows;
  for (int i = 0; i < 3000; ++i)
    rows.push_back([i, &names, &towns](const TableHeader& h, std::uint8_t* r) {
      const auto off = h.fieldOffsets();
      encodeInteger(h.fields[0], i, r + off[0]);
      encodeAlpha(h.fields[1],
                  encodeText(std::string(names[i % 7]) + std::to_string(i % 11), h.codePage),
                  r + off[1]);
      encodeAlpha(h.fields[2], encodeText(towns[i % 5], h.codePage), r + off[2]);
      encodeInteger(h.fields[3], 730000 + (i * 37) % 400, r + off[3]);
    });
  insertRecords(FileSystem::real(), t, rows);
  return t;
}

SecondaryIndexFiles index(const std::string& name, int field, int slot) {
  SecondaryIndexFiles s;
  s.def.name = name;
  s.def.fieldNumbers = {field};
  s.def.caseInsensitive = true;
  s.slot = slot;
  return s;
}

const std::vector<SecondaryIndexFiles> kIndexes = {index("idx_nev", 2, 0), index("idx_varos", 3, 1),
                                                   index("idx_datum", 4, 2)};

std::map<std::string, std::string> indexFilesOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("t.XG", 0) == 0 || name.rfind("t.YG", 0) == 0)
      out[name] = kalvon::test::readFile(e.path().string());
  }
  return out;
}

// The table's records fed to a scheduler of `indexes` and written into one
// replacement, committed; the error text when writeInto() returned one or
// something threw.
std::string schedule(FileSystem& fs, const TableLocation& t,
                     const std::vector<SecondaryIndexFiles>& indexes, bool keepEarlier) {
  try {
    TableReader reader(fs, t.dbPath());
    const TableHeader& h = reader.header();
    std::vector<WrittenBlock> blocks;
    SecondaryIndexScheduler scheduler(fs, t, h, indexes, std::size_t{1} << 20, keepEarlier);
    reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t block) {
      if (blocks.empty() || blocks.back().number != block) blocks.push_back({block, 0, {}});
      ++blocks.back().count;
      scheduler.add(h, r, block);
    });
    FileReplacement rep(fs, t.dir, t.base);
    const std::exception_ptr failed = scheduler.writeInto(rep, h, blocks);
    rep.commit();
    if (failed) std::rethrow_exception(failed);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(SecondaryIndexScheduler, EveryIndexIsTheBytesItGetsBuiltAloneWithThreadsOrWithout) {
  kalvon::test::TempDir alone, plain, threaded;
  const TableLocation a = makeTable(alone.path());
  for (const auto& s : kIndexes)
    addSecondaryIndex(FileSystem::real(), a, s.def.name,
                      {TableReader(FileSystem::real(), a.dbPath())
                           .header()
                           .fields[static_cast<std::size_t>(s.def.fieldNumbers[0] - 1)]
                           .name},
                      true);
  const auto expected = indexFilesOf(alone.path());
  ASSERT_EQ(expected.size(), 6u);

  {
    const ScopedThreadBudget none(0);
    EXPECT_EQ(schedule(FileSystem::real(), makeTable(plain.path()), kIndexes, true), "");
  }
  EXPECT_EQ(indexFilesOf(plain.path()), expected) << "without threads";
  {
    paradox::EngineTuning tuning = kalvon::test::threadsFromTheFirstBlock();
    tuning.indexThreads = 4;
    const ScopedEngineTuning scoped(tuning);
    EXPECT_EQ(schedule(FileSystem::real(), makeTable(threaded.path()), kIndexes, true), "");
  }
  EXPECT_EQ(indexFilesOf(threaded.path()), expected) << "fed on side threads";
}

// An index whose files cannot be made: with keepEarlier the indexes before
// it are written and it and those after it are not, its failure returned;
// without, the failure is thrown and nothing of the indexes is kept.
TEST(SecondaryIndexScheduler, AFailedIndexKeepsOutItselfAndThoseAfterIt) {
  struct Case {
    bool keepEarlier;
    bool threads;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {true, false, {"t.XG0", "t.YG0"}},
      {true, true, {"t.XG0", "t.YG0"}},
      {false, false, {}},
      {false, true, {}},
  };
  for (const Case& c : cases) {
    kalvon::test::TempDir dir;
    const TableLocation t = makeTable(dir.path());
    FaultyFileSystem faulty(FileSystem::real());
    faulty.failAtPoint("create t.XG1.~kt #1", Fault::DiskFull);
    paradox::EngineTuning tuning = kalvon::test::threadsFromTheFirstBlock();
    tuning.indexThreads = c.threads ? 4 : 1;
    const ScopedEngineTuning scoped(tuning);
    // Thrown, the failure leaves writeInto() before the replacement commits.
    const std::string error = schedule(faulty, t, kIndexes, c.keepEarlier);
    const std::string what = std::string(c.keepEarlier ? "keepEarlier" : "thrown") +
                             (c.threads ? ", threads" : ", one thread");
    EXPECT_NE(error, "") << what;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : indexFilesOf(dir.path())) names.push_back(name);
    EXPECT_EQ(names, c.files) << what;
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".~kt"), std::string::npos)
          << what << ": " << e.path().filename().string() << " left behind";
  }
}

// The sorts' memory goes to each index by what a record of it weighs: a
// long name before a date, every index at least a byte, never more than
// the whole between them.
TEST(SecondaryIndexScheduler, SortMemoryIsSharedByWhatARecordOfEachIndexWeighs) {
  kalvon::test::TempDir dir;
  const TableLocation t = makeTable(dir.path());
  const TableHeader h = TableReader(FileSystem::real(), t.dbPath()).header();
  const std::size_t budget = 1 << 20;
  const auto shares = secondaryIndexSortBudgets(h, kIndexes, budget);
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_GT(shares[0], shares[1]);  // a 24-letter name before a 10-letter town
  EXPECT_GT(shares[1], shares[2]);  // before a date
  EXPECT_LE(shares[0] + shares[1] + shares[2], budget);
  EXPECT_GE(shares[0] + shares[1] + shares[2], budget - 3);
  for (const std::size_t s : secondaryIndexSortBudgets(h, kIndexes, 2)) EXPECT_GE(s, 1u);
}
