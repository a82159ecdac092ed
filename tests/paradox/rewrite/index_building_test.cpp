// Building a table's indexes together (buildIndexes): from one read and one
// replacement, with the outcome of building them one after the other, and
// the same outcome with the engine's threads as without, whatever fails.
// Rebuilding the primary index of a keyed table: a data file already in key
// order is kept byte for byte, one out of order is rewritten sorted, and a
// repeated key changes nothing. The index build over a table's blocks as
// they stand: a table found out of key order is left at its first record
// out of order and goes to the sort, which reads it once more; the sort's
// outcome is the table of before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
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
using kalvon::test::folderSnapshot;
using kalvon::test::readFile;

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

const std::vector<IndexDef> kIndexes = {{"nev", "nev", ixCaseInsensitive, ""},
                                        {"varos", "varos", ixCaseInsensitive, ""},
                                        {"datum", "datum", ixCaseInsensitive, ""}};

// One run on a fresh table, with `arm` setting the fault.
Outcome run(bool together, const std::vector<IndexDef>& indexes,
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
      buildIndexes(faulty, t, {"", "id", ixPrimary, ""}, indexes, {}, sort);
    } else {
      setPrimaryKey(faulty, t, {"id"}, {}, sort);
      for (const auto& n : indexes) addSecondaryIndex(faulty, t, n, sort);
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
    std::vector<IndexDef> indexes;
    std::vector<std::string> indexFiles;  // left in the folder
    bool outOfOrder = false;              // the table is rewritten in key order first
  };
  const std::vector<IndexDef> refusedSecond = {{"nev", "nev", ixCaseInsensitive, ""},
                                               {"hiany", "nincs", ixCaseInsensitive, ""},
                                               {"datum", "datum", ixCaseInsensitive, ""}};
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

namespace {

// A table of (id Long, nev Alpha 10) holding `ids` in the order given.
TableLocation tableOf(const std::string& dir, const std::vector<int>& ids) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 10}};
  createTable(FileSystem::real(), dir, "t", fields, 0, TableSettings{});
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  std::vector<RecordFiller> rows;
  for (int id : ids)
    rows.push_back([id](const TableHeader& h, std::uint8_t* r) {
      encodeInteger(h.fields[0], id, r + h.fieldOffsets()[0]);
      encodeAlpha(h.fields[1], "n" + std::to_string(id), r + h.fieldOffsets()[1]);
    });
  insertRecords(FileSystem::real(), t, rows);
  return t;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::int64_t> idsOf(const TableLocation& t) {
  std::vector<std::int64_t> out;
  TableReader reader(FileSystem::real(), t.dbPath());
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    out.push_back(decodeInteger(reader.header().fields[0], r));
  });
  return out;
}

TEST(PrimaryIndexRebuild, KeepsADataFileInKeyOrderByteForByte) {
  kalvon::test::TempDir dir;
  std::vector<int> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(i * 3);
  TableLocation t = tableOf(dir.path(), ids);
  setPrimaryKey(FileSystem::real(), t, {"id"});
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  const std::string px = readFile(dir.file("t.PX")), xg = readFile(dir.file("t.XG0"));
  const std::string db = readFile(t.dbPath());
  const ino_t inode = inodeOf(t.dbPath());
  for (const char* f : {"t.PX", "t.XG0", "t.YG0"}) fs::remove(dir.file(f));
  // The secondary index is described by its .X file; rebuild it first.
  setPrimaryKey(FileSystem::real(), t, {"id"});
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  EXPECT_EQ(readFile(t.dbPath()), db);
  EXPECT_EQ(inodeOf(t.dbPath()), inode) << "the data file was written again";
  EXPECT_EQ(readFile(dir.file("t.PX")), px);
  EXPECT_EQ(readFile(dir.file("t.XG0")), xg);
  EXPECT_TRUE(verifyTable(FileSystem::real(), t).empty());
}

TEST(PrimaryIndexRebuild, SortsRecordsOutOfOrderAndRefusesARepeatedKey) {
  kalvon::test::TempDir dir;
  TableLocation t = tableOf(dir.path(), {5, 1, 4, 2, 3});
  setPrimaryKey(FileSystem::real(), t, {"id"});
  EXPECT_EQ(idsOf(t), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(verifyTable(FileSystem::real(), t).empty());

  kalvon::test::TempDir dup;
  TableLocation d = tableOf(dup.path(), {1, 2, 3, 2});
  const std::string before = readFile(d.dbPath());
  try {
    setPrimaryKey(FileSystem::real(), d, {"id"});
    FAIL() << "a repeated key was accepted";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("Key violation in table t.DB"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(readFile(d.dbPath()), before);
  EXPECT_FALSE(fs::exists(dup.file("t.PX")));
}

}  // namespace

namespace {

// The real file system, counting the bytes read from the blocks of the
// .DB files (everything after their header).
class BlockReadCounter final : public ForwardingFileSystem {
 public:
  BlockReadCounter() : ForwardingFileSystem(FileSystem::real()) {}

  std::unique_ptr<ReadableFile> openRead(const std::string& path) override {
    auto file = ForwardingFileSystem::openRead(path);
    if (fs::path(path).extension() != ".DB") return file;
    return std::make_unique<Counted>(std::move(file), blockBytes);
  }

  std::atomic<std::uint64_t> blockBytes{0};

 private:
  class Counted final : public ReadableFile {
   public:
    Counted(std::unique_ptr<ReadableFile> file, std::atomic<std::uint64_t>& bytes)
        : file_(std::move(file)), bytes_(bytes) {}
    std::uint64_t size() const override { return file_->size(); }
    void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
      // The header is read at offset 0 (its fixed part, then all of it).
      if (offset > 0) bytes_ += n;
      file_->readAt(offset, buf, n);
    }
    const std::string& path() const override { return file_->path(); }
    void willNotNeed(std::uint64_t offset, std::size_t n) const override {
      file_->willNotNeed(offset, n);
    }

   private:
    std::unique_ptr<ReadableFile> file_;
    std::atomic<std::uint64_t>& bytes_;
  };
};

// A keyed table t (id Long, the key; nev Alpha 10) of `n` records in key
// order over several blocks, with the secondary index nev, its .PX deleted.
TableLocation keyedTable(const std::string& dir, int n) {
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 10}};
  createTable(FileSystem::real(), dir, "t", fields, 0, TableSettings{});
  TableLocation t = *locateTable(FileSystem::real(), dir, "t");
  std::vector<RecordFiller> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back([i](const TableHeader& h, std::uint8_t* r) {
      encodeInteger(h.fields[0], i, r + h.fieldOffsets()[0]);
      encodeAlpha(h.fields[1], "n" + std::to_string(i % 97), r + h.fieldOffsets()[1]);
    });
  insertRecords(FileSystem::real(), t, rows);
  setPrimaryKey(FileSystem::real(), t, {"id"});
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  return t;
}

// Swaps records `i` and `i + 1` of the table, which share a block; returns
// that block's number.
std::uint64_t swapRecords(const TableLocation& t, std::size_t i) {
  const TableHeader h = TableReader(FileSystem::real(), t.dbPath()).header();
  const std::size_t perBlock = h.recordsPerBlock();
  std::string bytes = readFile(t.dbPath());
  const std::size_t block = i / perBlock;
  const std::size_t size = h.recordSize;
  const std::size_t first =
      h.headerSize + block * h.blockSize() + kDataBlockHeadSize + (i % perBlock) * size;
  const std::string a = bytes.substr(first, size);
  bytes.replace(first, size, bytes.substr(first + size, size));
  bytes.replace(first + size, size, a);
  kalvon::test::writeFile(t.dbPath(), bytes);
  return block + 1;
}

// The blocks of the .DB that the rebuild of a table out of key order reads:
// those up to the one holding its first record out of order, then every
// block once by the sort; the outcome is the table of before the swap. On
// the engine's threads (a read ahead, the indexes fed on side threads) the
// read ahead may have taken one block more.
TEST(IndexInPlace, StopsAtTheFirstRecordOutOfKeyOrderAndHandsTheTableToTheSort) {
  struct Case {
    const char* name;
    bool threads;
    bool lastBlock;  // the records out of order: in the last block, else the first two
  };
  for (const Case& c :
       {Case{"first two, no threads", false, false},
        Case{"in the last block, no threads", false, true}, Case{"first two, threads", true, false},
        Case{"in the last block, threads", true, true}}) {
    SCOPED_TRACE(c.name);
    kalvon::test::TempDir dir;
    const TableLocation t = keyedTable(dir.path(), 3000);
    const std::map<std::string, std::string> sorted = folderSnapshot(dir.path());
    const TableHeader h = TableReader(FileSystem::real(), t.dbPath()).header();
    const std::uint64_t blocks = h.fileBlocks;
    ASSERT_GT(blocks, 5u);
    const std::uint64_t outOfOrder = swapRecords(t, c.lastBlock ? h.numRecords - 2 : 0);
    fs::remove(dir.file("t.PX"));

    // One block a read, so that the bytes read tell the blocks visited.
    EngineTuning tuning = c.threads ? kalvon::test::threadsFromTheFirstBlock() : engineTuning();
    tuning.readWindow = tuning.readWindowMost = h.blockSize();
    ScopedEngineTuning scoped(tuning);
    BlockReadCounter counter;
    rebuildIndexes(counter, t, listSecondaryIndexes(counter, t), false);

    const std::uint64_t read = counter.blockBytes.load() / h.blockSize();
    EXPECT_EQ(counter.blockBytes.load() % h.blockSize(), 0u);
    if (c.threads) {
      EXPECT_GE(read, outOfOrder + blocks);
      EXPECT_LE(read, std::min(outOfOrder + 1, blocks) + blocks);
    } else {
      EXPECT_EQ(read, outOfOrder + blocks);
    }
    EXPECT_EQ(folderSnapshot(dir.path()), sorted);
    EXPECT_TRUE(verifyTable(FileSystem::real(), t).empty());
  }
}

}  // namespace
