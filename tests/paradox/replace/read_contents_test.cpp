// Tests of taking an old file's contents from a rewrite's read of it: the
// contents recorded equal a fresh read of the file whatever the reads were
// (in file order in odd pieces, a header read in parts, reads again, jumps
// back and ahead, none at all), only the chunks not read whole are read
// again; and the commits of a layout change and of an index build over the
// blocks record the .DB they read without reading it a second time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paradox/platform/FileSystem.h"
#include "paradox/replace/ReadContents.h"
#include "paradox/replace/ReplacementJournal.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Value.h"
#include "support/Files.h"
#include "support/RecordingFileSystem.h"
#include "support/TempDir.h"

namespace {

using paradox::kContentChunk;
constexpr std::uint64_t C = kContentChunk;

// A file in memory that counts what is read from it.
class MemoryFile final : public paradox::ReadableFile {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
    ASSERT_LE(offset + n, bytes_.size());
    std::memcpy(buf, bytes_.data() + offset, n);
    read_ += n;
  }
  const std::string& path() const override { return path_; }
  std::uint64_t bytesRead() const { return read_; }

 private:
  std::string bytes_;
  std::string path_ = "memory";
  mutable std::uint64_t read_ = 0;
};

std::string bytesOf(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Case {
  const char* what;
  std::uint64_t size;
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;  // offset, length
  std::uint64_t readAgain;                                   // bytes contents() reads
};

std::vector<Case> cases() {
  const std::uint64_t big = 3 * C + 1001;
  return {
      {"an empty file", 0, {}, 0},
      {"nothing read", big, {}, big},
      {"read whole at once", big, {{0, big}}, 0},
      {"in file order, pieces of odd sizes",
       big,
       {{0, 1},
        {1, 119},
        {120, 2048 - 120},
        {2048, 4093},
        {2048 + 4093, C},
        {C + 6141, big - C - 6141}},
       0},
      {"a header read in parts with a gap", big, {{0, 120}, {2048, big - 2048}}, C},
      {"read again and overlapping",
       big,
       {{0, C + 5}, {3, 50}, {C, 2 * C}, {C + 100, big - C - 100}},
       0},
      {"a jump ahead inside a chunk",
       big,
       {{0, C + 10}, {C + 4096, C}, {2 * C + 4096, big - 2 * C - 4096}},
       C},  // chunk 1 lacks bytes; chunk 2 starts inside the second read
      {"a jump back to the start", big, {{0, C}, {0, big}}, 0},
      {"the chain ends early", big, {{0, 2 * C + 3}}, C + 1001},
      {"a small file read in two words split", 21, {{0, 3}, {3, 10}, {13, 8}}, 0},
  };
}

TEST(ReadContentsTest, RecordsWhatAFreshReadGivesAndReadsOnlyTheRest) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string bytes = bytesOf(static_cast<std::size_t>(c.size));
    paradox::ReadContents seen(c.size);
    for (const auto& [at, n] : c.reads) seen.read(at, bytes.data() + at, n);
    EXPECT_EQ(seen.bytesLeftToRead(), c.readAgain);
    const MemoryFile file(bytes);
    const std::optional<paradox::FileContents> got = seen.contents(file);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (paradox::FileContents{
                        true, c.size, paradox::chunkedContentHash(bytes.data(), bytes.size())}));
    EXPECT_EQ(file.bytesRead(), c.readAgain);
  }
}

TEST(ReadContentsTest, AFileOfAnotherSizeNowIsReadAgainWhole) {
  const std::string bytes = bytesOf(5000);
  paradox::ReadContents seen(bytes.size());
  seen.read(0, bytes.data(), bytes.size());
  EXPECT_FALSE(seen.contents(MemoryFile(bytes + "x")).has_value());
}

// A keyed table of a few megabytes, its records in key order, no index
// file beside it.
paradox::TableLocation bigTable(const std::string& dir) {
  using namespace paradox;
  const std::vector<FieldDesc> fields = {{"id", FieldType::Long, 4},
                                         {"nev", FieldType::Alpha, 200}};
  int i = 0;
  createTableWithRecords(
      FileSystem::real(), dir, "t", fields, 1, TableSettings{},
      [&](std::uint8_t* r) {
        if (i == 16000) return false;
        encodeInteger(fields[0], i + 1, r);
        encodeAlpha(fields[1], "nev " + std::to_string(i * 7919 % 16000), r + 4);
        ++i;
        return true;
      },
      16000);
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() != ".DB") std::filesystem::remove(e.path());
  return *locateTable(FileSystem::real(), dir, "t");
}

paradox::FileContents freshContents(const std::string& bytes) {
  return {true, bytes.size(), paradox::chunkedContentHash(bytes.data(), bytes.size())};
}

// The maintenance's build of a table's indexes over its blocks reads the
// .DB once: the commit, which leaves it, records it as a fresh read gives
// it without reading it again.
TEST(ReadContentsTest, AnIndexBuildInPlaceReadsTheDataOnce) {
  using namespace paradox;
  kalvon::test::TempDir dir;
  const TableLocation t = bigTable(dir.path());
  const std::string db = kalvon::test::readFile(t.dbPath());
  ASSERT_GT(db.size(), 3 * C);
  kalvon::test::RecordingFileSystem fs;
  buildIndexes(fs, t, IndexDef{"", "id", ixPrimary, ""}, {IndexDef{"nev", "nev", 0, ""}});
  EXPECT_LE(fs.bytesRead(t.dbPath()), db.size() + C);
  EXPECT_EQ(kalvon::test::readFile(t.dbPath()), db);  // left as it is
  const std::optional<ReplacementJournal> j = fs.journal();
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->sources.size(), 1u);
  EXPECT_EQ(j->sources[0].name, t.dbName);
  EXPECT_EQ(j->sources[0].found, freshContents(db));
}

// A table of a few megabytes: its layout change reads its .DB once, and the
// commit's journal records the old .DB as a fresh read gives it, reading
// again at most the chunk its header lies in.
TEST(ReadContentsTest, ALayoutChangeCommitsWithoutReadingTheOldDataAgain) {
  using namespace paradox;
  kalvon::test::TempDir dir;
  const TableLocation t = bigTable(dir.path());
  const std::string oldDb = kalvon::test::readFile(t.dbPath());
  ASSERT_GT(oldDb.size(), 3 * C);

  kalvon::test::RecordingFileSystem fs;
  auto prepared = prepareLayoutChange(fs, t, {{{"nev", 210}}, {}, {}});
  fs.forgetReads();
  prepared->commit();
  prepared.reset();
  EXPECT_LE(fs.bytesRead(t.dbPath()), C);
  const std::optional<ReplacementJournal> j = fs.journal();
  ASSERT_TRUE(j.has_value());
  bool found = false;
  for (const auto& r : j->renames) {
    if (r.fin != t.dbName) continue;
    found = true;
    EXPECT_EQ(r.finalBefore, freshContents(oldDb));
  }
  EXPECT_TRUE(found);
}

}  // namespace
