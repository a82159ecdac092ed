// The index of an emptied table, as the original engine leaves it (.PX and
// .Y files of hr-personal): no index record, levels 0 or 1, and no block or
// one that holds no record. Such a file reads as an index of nothing; what
// only looks like one (records left in it, a count, a deeper tree) is still
// refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "paradox/index/IndexTree.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "support/TempDir.h"

using namespace paradox;

namespace {

// A one-block .PX over a Long key, as written for one data block.
std::vector<std::uint8_t> oneBlockIndex(const kalvon::test::TempDir& dir) {
  IndexTreeLayout layout;
  layout.keyFields = {{FieldType::Long, 4}};
  layout.tableName = "t.PX";
  std::string key(4, '\0');
  key[0] = '\x80';
  key[3] = '\x01';
  {
    auto out = FileSystem::real().create(dir.file("t.PX"));
    writeIndexTree(*out, layout, {{key, 1, 3}});
    out->close();
  }
  auto in = FileSystem::real().openRead(dir.file("t.PX"));
  std::vector<std::uint8_t> bytes(in->size());
  in->readAt(0, bytes.data(), bytes.size());
  return bytes;
}

TEST(EmptiedIndex, ReadsAsAnIndexOfNothingOnlyWhenItHoldsNothing) {
  constexpr std::size_t kHeader = 0x800;
  const auto emptyRoot = [](std::vector<std::uint8_t>& f) {
    putLe16(&f[kHeader + 4], static_cast<std::uint16_t>(-static_cast<int>(le16(&f[0]))));
  };
  const auto noRecords = [](std::vector<std::uint8_t>& f) { putLe32(&f[0x06], 0); };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* refusal;  // nullptr: read as empty
  };
  const Case cases[] = {
      {"levels 0, one empty block",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 0;
         emptyRoot(f);
       },
       nullptr},
      {"levels 1, one empty block",
       [&](auto& f) {
         noRecords(f);
         emptyRoot(f);
       },
       nullptr},
      {"no block, the root still 1",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 0;
         for (std::size_t at : {0x0A, 0x0C, 0x0E, 0x10}) putLe16(&f[at], 0);
         f.resize(kHeader);
       },
       nullptr},
      {"levels 0 but the block holds its record",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 0;
       },
       "index levels (0)"},
      {"an empty block but the header counts a record",
       [&](auto& f) {
         f[0x20] = 0;
         emptyRoot(f);
       },
       "index levels (0)"},
      {"an empty block under a deeper tree",
       [&](auto& f) {
         noRecords(f);
         f[0x20] = 2;
         emptyRoot(f);
       },
       "holds no record"},
  };
  kalvon::test::TempDir dir;
  const std::vector<std::uint8_t> written = oneBlockIndex(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = written;
    c.change(bytes);
    {
      auto out = FileSystem::real().create(dir.file(std::string(c.what) + ".PX"));
      out->append(bytes.data(), bytes.size());
      out->close();
    }
    auto in = FileSystem::real().openRead(dir.file(std::string(c.what) + ".PX"));
    std::vector<IndexBlockEntry> level1 = {{"old", 9, 9}};
    try {
      const IndexTreeInfo info = readIndexTree(*in, &level1, 5);
      EXPECT_EQ(c.refusal, nullptr) << "read as an index of " << info.indexedRecords << " records";
      EXPECT_TRUE(level1.empty());
      EXPECT_EQ(info.indexedRecords, 0u);
    } catch (const EDBEngineError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), paradox::ErrorKind::Damaged);
    }
  }
}

}  // namespace
