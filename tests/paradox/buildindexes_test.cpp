// Building a table's indexes together (buildIndexes): from one read and one
// replacement, with the outcome of building them one after the other, and
// the same outcome with the engine's threads as without, whatever fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/platform/BatchFeed.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/TableOps.h"
#include "paradox/rewrite/Verify.h"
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

// A keyed table of 2,000 records whose index files were deleted, as the
// maintenance leaves one: names and towns repeat in several spellings. With
// `outOfOrder`, its first two records change places in their block.
void makeTable(const std::string& dir, bool outOfOrder) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4},
                                         {"nev", FieldType::Alpha, 20},
                                         {"varos", FieldType::Alpha, 12},
                                         {"datum", FieldType::Date, 4}};
  createTable(FileSystem::real(), dir, "t", fields, 0, TableSettings{});
  const TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  const char* const names[] = {"Kovács", "kovács", "Ábel", "abel", "Öcsi", "Zoé", "Éva"};
  const char* const towns[] = {"Pécs", "pécs", "Győr", "Eger", ""};
  std::vector<RecordFiller> rows;
  for (int i = 0; i < 2000; ++i)
    rows.push_back([i, &names, &towns](const TableHeader& h, std::uint8_t* r) {
      const auto off = h.fieldOffsets();
      encodeInteger(h.fields[0], i, r + off[0]);
      encodeAlpha(h.fields[1],
                  encodeText(std::string(names[i % 7]) + std::to_string(i % 5), h.codePage),
                  r + off[1]);
      encodeAlpha(h.fields[2], encodeText(towns[i % 5], h.codePage), r + off[2]);
      encodeInteger(h.fields[3], 730000 + (i * 37) % 400, r + off[3]);
    });
  insertRecords(FileSystem::real(), t, rows);
  setPrimaryKey(FileSystem::real(), t, {"id"});
  fs::remove(fs::path(dir) / "t.PX");
  if (outOfOrder) {
    const TableHeader h = TableReader(FileSystem::real(), t.dbPath()).header();
    std::string bytes = kalvon::test::readFile(t.dbPath());
    const std::size_t first = h.headerSize + 6, size = h.recordSize;
    const std::string a = bytes.substr(first, size);
    bytes.replace(first, size, bytes.substr(first + size, size));
    bytes.replace(first + size, size, a);
    kalvon::test::writeFile(t.dbPath(), bytes);
  }
}

std::map<std::string, std::string> filesOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = kalvon::test::readFile(e.path().string());
  return out;
}

struct Outcome {
  std::map<std::string, std::string> files;
  std::string error;  // empty when all were built
  bool fired = false;
};

const std::vector<NewSecondaryIndex> kIndexes = {
    {"nev", {"nev"}, true}, {"varos", {"varos"}, true}, {"datum", {"datum"}, true}};

// One run on a fresh table, with `arm` setting the fault.
Outcome run(bool together, const std::vector<NewSecondaryIndex>& indexes,
            const std::function<void(FaultyFileSystem&)>& arm, std::size_t sortBudget,
            bool outOfOrder = false) {
  kalvon::test::TempDir dir;
  makeTable(dir.path(), outOfOrder);
  FaultyFileSystem faulty(FileSystem::real());
  if (arm) arm(faulty);
  const TableLocation t = *locateTable(faulty, dir.path(), "t");
  SortOptions sort;
  sort.memoryBudget = sortBudget;
  Outcome o;
  try {
    if (together) {
      buildIndexes(faulty, t, {"id"}, indexes, {}, sort);
    } else {
      setPrimaryKey(faulty, t, {"id"}, {}, sort);
      for (const auto& n : indexes)
        addSecondaryIndex(faulty, t, n.name, n.fieldNames, n.caseInsensitive, sort);
    }
  } catch (const EDatabaseError& e) {
    // Without the folder's name and the temporary names' numbers.
    o.error = std::regex_replace(e.what(), std::regex(R"(\.~kt\d+-\d+(-[0-9a-f]{8})?)"), ".~kt");
    for (std::size_t at; (at = o.error.find(dir.path())) != std::string::npos;)
      o.error.replace(at, dir.path().size(), "DIR");
  }
  o.fired = faulty.fired();
  o.files = filesOf(dir.path());
  return o;
}

void expectSame(const Outcome& got, const Outcome& want, const std::string& what) {
  EXPECT_EQ(got.error, want.error) << what;
  EXPECT_EQ(got.fired, want.fired) << what;
  ASSERT_EQ(got.files.size(), want.files.size()) << what;
  for (const auto& [name, bytes] : want.files) {
    ASSERT_TRUE(got.files.count(name)) << what << ": " << name << " missing";
    EXPECT_TRUE(got.files.at(name) == bytes) << what << ": " << name << " differs";
  }
}

// The threads the indexes are fed and finished on: as many as the machine
// has processors (0), this thread and one more, this thread and two more,
// and one for each of the three indexes beside this thread, which then
// only reads.
constexpr std::size_t kIndexThreads[] = {0, 2, 3, 8};

EngineTuning threadedTuning(std::size_t indexThreads) {
  EngineTuning t = kalvon::test::threadsFromTheFirstBlock();
  t.indexThreads = indexThreads;
  return t;
}

std::vector<std::string> indexFilesOf(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : o.files)
    if (name != "t.DB") out.push_back(name);
  return out;
}

}  // namespace

// Faults on the files both ways write, and an index refused on its turn:
// together, with threads and without, the folder and the error are those of
// one index after the other.
TEST(BuildIndexes, TogetherEndsAsOneAfterTheOther) {
  struct Case {
    std::string point;  // the call that fails, none when empty
    std::vector<NewSecondaryIndex> indexes;
    std::vector<std::string> indexFiles;  // left in the folder
    bool outOfOrder = false;              // the table is rewritten in key order first
  };
  const std::vector<NewSecondaryIndex> refusedSecond = {
      {"nev", {"nev"}, true}, {"hiany", {"nincs"}, true}, {"datum", {"datum"}, true}};
  const std::vector<Case> cases = {
      {"", kIndexes, {"t.PX", "t.XG0", "t.XG1", "t.XG2", "t.YG0", "t.YG1", "t.YG2"}},
      {"append t.PX.~kt #1", kIndexes, {}},
      {"append t.XG0.~kt #1", kIndexes, {"t.PX"}},
      {"append t.YG1.~kt #1", kIndexes, {"t.PX", "t.XG0", "t.YG0"}},
      {"create t.XG2.~kt #1", kIndexes, {"t.PX", "t.XG0", "t.XG1", "t.YG0", "t.YG1"}},
      {"", refusedSecond, {"t.PX", "t.XG0", "t.YG0"}},
      {"", kIndexes, {"t.PX", "t.XG0", "t.XG1", "t.XG2", "t.YG0", "t.YG1", "t.YG2"}, true},
      {"append t.XG1.~kt #1", kIndexes, {"t.PX", "t.XG0", "t.YG0"}, true},
  };
  for (const Case& c : cases) {
    auto arm = [&](FaultyFileSystem& f) {
      if (!c.point.empty()) f.failAtPoint(c.point, Fault::DiskFull);
    };
    const Outcome oneByOne = run(false, c.indexes, arm, kDefaultSortMemoryBudget, c.outOfOrder);
    EXPECT_EQ(indexFilesOf(oneByOne), c.indexFiles) << c.point;
    {
      const ScopedThreadBudget none(0);
      expectSame(run(true, c.indexes, arm, kDefaultSortMemoryBudget, c.outOfOrder), oneByOne,
                 "without threads, " + c.point);
    }
    for (const std::size_t threads : kIndexThreads) {
      const ScopedEngineTuning threaded(threadedTuning(threads));
      expectSame(run(true, c.indexes, arm, kDefaultSortMemoryBudget, c.outOfOrder), oneByOne,
                 "with " + std::to_string(threads) + " index threads, " + c.point);
    }
  }
}

// Sorts that spill to scratch files of their own index: a fault there ends
// that index and those after it the same way with threads and without.
TEST(BuildIndexes, ThreadsChangeNoOutcomeWhenASortsScratchFails) {
  const std::size_t budget = 24 << 10;  // every sort spills
  // The last runs are written when the merge begins where a full buffer is
  // sorted behind (t.XG0 spills 10 runs, t.XG2 13).
  const std::vector<std::string> points = {"",
                                           "create t.XG0.SRT.~kt #2",
                                           "append t.XG1.SRT.~kt #3",
                                           "create t.XG2.SRT.~kt #1",
                                           "append t.XG1.SRT.~kt #7",
                                           "append t.XG0.SRT.~kt #10",
                                           "create t.XG2.SRT.~kt #13"};
  for (const auto& point : points) {
    auto arm = [&](FaultyFileSystem& f) {
      if (!point.empty()) f.failAtPoint(point, Fault::IoError);
    };
    Outcome plain;
    {
      const ScopedThreadBudget none(0);
      plain = run(true, kIndexes, arm, budget);
    }
    EXPECT_EQ(plain.fired, !point.empty()) << point;
    EXPECT_EQ(plain.error.empty(), point.empty()) << point;
    for (const std::size_t threads : kIndexThreads) {
      const ScopedEngineTuning threaded(threadedTuning(threads));
      expectSame(run(true, kIndexes, arm, budget), plain,
                 "with " + std::to_string(threads) + " index threads, " + point);
    }
  }
  // Spilled or not, the indexes are the same bytes.
  const Outcome inMemory = run(true, kIndexes, {}, kDefaultSortMemoryBudget);
  expectSame(run(true, kIndexes, {}, budget), inMemory, "spilled");
}

// Records of 4 bytes, fed whole.
const std::vector<ByteSpan> kWhole4 = {{0, 4}};

// The feed hands every record to its thread once, in order, and passes a
// failure back; a feed dropped early stops its thread.
TEST(BatchFeed, TakesEveryRecordInOrderAndReportsAFailure) {
  for (const auto& [batch, batches] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 2}, {12, 2}, {12, 3}, {4096, 2}, {8, 32}}) {
    std::vector<std::uint32_t> seen;
    auto feed =
        BatchFeed::start(kWhole4, batch, batches, {[&](const std::uint8_t* r, std::uint16_t tag) {
                           std::uint32_t v;
                           std::memcpy(&v, r, 4);
                           EXPECT_EQ(tag, static_cast<std::uint16_t>(v * 3));
                           seen.push_back(v);
                         }});
    ASSERT_TRUE(feed);
    for (std::uint32_t v = 0; v < 1000; ++v)
      feed->add(reinterpret_cast<const std::uint8_t*>(&v), static_cast<std::uint16_t>(v * 3));
    feed->finish();
    ASSERT_EQ(seen.size(), 1000u) << batch;
    for (std::uint32_t v = 0; v < 1000; ++v) ASSERT_EQ(seen[v], v) << batch;
  }
  std::size_t taken = 0;
  auto failing =
      BatchFeed::start(kWhole4, 8, 4, {[&](const std::uint8_t*, std::uint16_t) {
                         if (++taken == 5)
                           throw EDBEngineError("the fifth record", paradox::ErrorKind::Other);
                       }});
  ASSERT_TRUE(failing);
  for (std::uint32_t v = 0; v < 100; ++v)
    failing->add(reinterpret_cast<const std::uint8_t*>(&v), 0);
  EXPECT_THROW(failing->finish(), EDBEngineError);
  EXPECT_EQ(taken, 5u);
  auto dropped = BatchFeed::start(kWhole4, 4, 8, {[](const std::uint8_t*, std::uint16_t) {}});
  ASSERT_TRUE(dropped);
  for (std::uint32_t v = 0; v < 100; ++v)
    dropped->add(reinterpret_cast<const std::uint8_t*>(&v), 0);
  dropped.reset();  // joins without finish()
  const ScopedThreadBudget none(0);
  EXPECT_FALSE(BatchFeed::start(kWhole4, 4, 2, {[](const std::uint8_t*, std::uint16_t) {}}));
}

// A feed of spans hands over each record's spans one after the other, in
// the order given, batches of few and of many records alike.
TEST(BatchFeed, HandsOverTheSpansOfEachRecord) {
  std::vector<std::uint8_t> records(300 * 40);
  for (std::size_t i = 0; i < records.size(); ++i)
    records[i] = static_cast<std::uint8_t>(i * 7 + i / 40);
  const std::vector<ByteSpan> spans = {{0, 4}, {9, 1}, {20, 13}, {39, 1}};
  for (const std::size_t batch : {std::size_t{1}, std::size_t{19}, std::size_t{4096}}) {
    std::vector<std::string> seen;
    auto feed = BatchFeed::start(spans, batch, 3, {[&](const std::uint8_t* r, std::uint16_t) {
                                   seen.emplace_back(reinterpret_cast<const char*>(r), 19);
                                 }});
    ASSERT_TRUE(feed);
    for (std::size_t i = 0; i < 300; ++i) feed->add(&records[i * 40], 0);
    feed->finish();
    ASSERT_EQ(seen.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) {
      std::string want;
      for (const ByteSpan& span : spans)
        want.append(reinterpret_cast<const char*>(&records[i * 40 + span.from]), span.length);
      ASSERT_EQ(seen[i], want) << "record " << i << ", batch " << batch;
    }
  }
}

// Several takers of one feed: each takes every record in order, however far
// the others are behind; a failing taker gets no record after its failure,
// the others go on, and finish() rethrows the failure of the first taker
// that failed. With threads for only some of the takers, there is no feed.
TEST(BatchFeed, EveryTakerTakesEveryRecordInOrder) {
  constexpr std::uint32_t kRecords = 5000;
  for (const auto& [batch, batches] :
       std::vector<std::pair<std::size_t, std::size_t>>{{4, 2}, {40, 3}, {400, 32}}) {
    constexpr std::size_t kTakers = 4;
    std::vector<std::vector<std::uint32_t>> seen(kTakers);
    std::vector<BatchFeed::Take> takers;
    for (std::size_t k = 0; k < kTakers; ++k)
      takers.push_back([&, k](const std::uint8_t* r, std::uint16_t tag) {
        std::uint32_t v;
        std::memcpy(&v, r, 4);
        // Takers 1 and 3 fail, at different records; the slow one lags.
        if ((k == 1 && v == 1234) || (k == 3 && v == 77))
          throw EDBEngineError("taker " + std::to_string(k), paradox::ErrorKind::Other);
        if (k == 2 && v % 256 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(tag, static_cast<std::uint16_t>(v));
        seen[k].push_back(v);
      });
    auto feed = BatchFeed::start(kWhole4, batch, batches, std::move(takers));
    ASSERT_TRUE(feed);
    for (std::uint32_t v = 0; v < kRecords; ++v)
      feed->add(reinterpret_cast<const std::uint8_t*>(&v), static_cast<std::uint16_t>(v));
    try {
      feed->finish();
      ADD_FAILURE() << "finish() did not rethrow";
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(std::string(e.what()), "taker 1") << batch;
    }
    const std::vector<std::size_t> counts = {kRecords, 1234, kRecords, 77};
    for (std::size_t k = 0; k < kTakers; ++k) {
      ASSERT_EQ(seen[k].size(), counts[k]) << "taker " << k << ", batch " << batch;
      for (std::uint32_t v = 0; v < counts[k]; ++v) ASSERT_EQ(seen[k][v], v) << k;
    }
  }
  std::vector<BatchFeed::Take> three(3, [](const std::uint8_t*, std::uint16_t) {});
  const ScopedThreadBudget two(2);  // no engine thread runs now
  EXPECT_FALSE(BatchFeed::start(kWhole4, 4, 2, three));
}
