// The index build over a table's blocks as they stand: a table found out of
// key order is left at its first record out of order and goes to the sort,
// which reads it once more; the sort's outcome is the table of before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/EngineThreads.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;
using kalvon::test::folderSnapshot;
using kalvon::test::readFile;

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
