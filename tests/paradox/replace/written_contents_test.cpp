// Tests of following a new file's contents as it is written: the journal a
// commit writes records, for every new file, exactly what a fresh read of
// the file gives, whatever the writes were (appends of odd sizes, patches
// of the header, of a chunk in the middle, across chunks, a file of several
// chunks, an empty one), and the commit reads back no new file, only the
// chunks patched after they were hashed; a file whose writes cannot be
// followed is read back whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/replace/ReplacementJournal.h"
#include "paradox/replace/ReplacementNames.h"
#include "support/Files.h"
#include "support/RecordingFileSystem.h"
#include "support/TempDir.h"

namespace {

using kalvon::test::RecordingFileSystem;
using paradox::FileReplacement;
using paradox::FileSystem;
using paradox::kContentChunk;

// Bytes that differ from chunk to chunk and word to word.
std::string bytesOf(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Write {
  std::optional<std::uint64_t> at;  // none: append
  std::size_t n;
};

struct Case {
  const char* what;
  std::vector<Write> writes;
  std::uint64_t readAtCommit;  // bytes of the new file the commit reads back
};

constexpr std::uint64_t C = kContentChunk;

std::vector<Case> cases() {
  return {
      {"empty", {}, 0},
      {"one append", {{{}, 11}}, 0},
      {"appends of odd sizes across chunks",
       {{{}, 1}, {{}, 7}, {{}, C - 5}, {{}, 3}, {{}, 2 * C + 13}, {{}, 9}},
       0},
      {"exactly two chunks", {{{}, C}, {{}, C}}, 0},
      {"header patched after the blocks", {{{}, 3 * C + 100}, {0, 2048}, {5, 3}}, 0},
      {"small file patched at its start and end", {{{}, 5007}, {0, 7}, {5000, 7}}, 0},
      {"the last chunk patched while partial", {{{}, 2 * C + 300}, {2 * C + 10, 200}}, 0},
      {"a middle chunk patched", {{{}, 4 * C + 1}, {2 * C + 77, 5}, {0, 16}}, C},
      {"a patch across chunk boundaries",
       {{{}, 4 * C}, {C - 3, 6}, {2 * C - 1, C + 2}},
       3 * C},  // chunks 1, 2 and 3; chunk 0 stays in memory
      {"a patch, then more appends", {{{}, C + 10}, {C + 5, 5}, {{}, 3 * C}}, 0},
      {"a write past the end", {{{}, 100}, {150, 10}}, 160},
      {"a chunk patched twice", {{{}, 3 * C}, {C + 1, 1}, {C + 2, 1}, {1, 1}}, C},
  };
}

// Every case as the new .DB of a table: the journal records what a fresh
// read of each file gives, and the commit reads back only the chunks it
// could not follow.
TEST(WrittenContentsTest, TheJournalRecordsWhatAFreshReadOfEachNewFileGives) {
  unsigned seed = 1;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    kalvon::test::TempDir dir;
    kalvon::test::writeFile(dir.file("ugyfel.DB"), "old data");
    kalvon::test::writeFile(dir.file("ugyfel.PX"), "old primary");
    RecordingFileSystem fs;
    std::string tempPath;
    {
      FileReplacement r(fs, dir.path(), "ugyfel");
      auto db = r.create("ugyfel.DB");
      tempPath = db->path();
      std::uint64_t size = 0;
      for (const Write& w : c.writes) {
        const std::string bytes = bytesOf(w.n, seed++);
        if (w.at) {
          db->writeAt(*w.at, bytes.data(), bytes.size());
          size = std::max<std::uint64_t>(size, *w.at + w.n);
        } else {
          db->append(bytes.data(), bytes.size());
          size += w.n;
        }
      }
      // A second new file, written whole at once, beside it.
      auto px = r.create("ugyfel.PX");
      px->append("new primary", 11);
      fs.forgetReads();
      r.commit();
    }
    EXPECT_EQ(fs.bytesRead(tempPath), c.readAtCommit);
    const std::optional<paradox::ReplacementJournal> j = fs.journal();
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->hashing, paradox::ContentHashing::Chunked);
    ASSERT_EQ(j->renames.size(), 2u);
    for (const auto& rename : j->renames) {
      const std::string now = kalvon::test::readFile(dir.file(rename.fin));
      const paradox::FileContents fresh{true, now.size(),
                                        paradox::chunkedContentHash(now.data(), now.size())};
      EXPECT_EQ(rename.written, fresh) << rename.fin;
    }
  }
}

// A write that fails may have left part of its bytes: that file is read
// back whole, and the journal still records what it holds.
class FailingOnce final : public paradox::WritableFile {
 public:
  explicit FailingOnce(std::unique_ptr<paradox::WritableFile> f) : f_(std::move(f)) {}
  void append(const void* data, std::size_t n) override {
    if (!failed_ && n > 4) {
      failed_ = true;
      f_->append(data, 4);  // torn: part of the bytes reached the file
      throw paradox::EDBEngineError(f_->path() + ": disk full", paradox::ErrorKind::DiskFull);
    }
    f_->append(data, n);
  }
  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    f_->writeAt(offset, data, n);
  }
  void sync() override { f_->sync(); }
  void close() override { f_->close(); }
  const std::string& path() const override { return f_->path(); }

 private:
  std::unique_ptr<paradox::WritableFile> f_;
  bool failed_ = false;
};

class TornFirstAppend final : public paradox::ForwardingFileSystem {
 public:
  TornFirstAppend() : ForwardingFileSystem(FileSystem::real()) {}
  std::unique_ptr<paradox::WritableFile> create(const std::string& path) override {
    auto f = target().create(path);
    if (path.find(".DB.~kt") == std::string::npos) return f;
    return std::make_unique<FailingOnce>(std::move(f));
  }
};

TEST(WrittenContentsTest, AFileWhoseWriteFailedIsReadBackWhole) {
  kalvon::test::TempDir dir;
  kalvon::test::writeFile(dir.file("ugyfel.DB"), "old data");
  TornFirstAppend torn;
  RecordingFileSystem fs(torn);
  std::string tempPath;
  {
    FileReplacement r(fs, dir.path(), "ugyfel");
    auto db = r.create("ugyfel.DB");
    tempPath = db->path();
    EXPECT_THROW(db->append("new data", 8), paradox::EDBEngineError);
    db->append(" and more", 9);  // a caller that carries on regardless
    r.commit();
  }
  const std::string now = kalvon::test::readFile(dir.file("ugyfel.DB"));
  EXPECT_EQ(now, "new  and more");
  EXPECT_EQ(fs.bytesRead(tempPath), now.size());
  const std::optional<paradox::ReplacementJournal> j = fs.journal();
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->renames.size(), 1u);
  EXPECT_EQ(j->renames[0].written,
            (paradox::FileContents{true, now.size(),
                                   paradox::chunkedContentHash(now.data(), now.size())}));
}

}  // namespace
