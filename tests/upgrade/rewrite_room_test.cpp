// The room the version change's rewrites are said to take at most
// (paradox::layoutChangeRoom), against what each one takes on a disk that
// counts it (QuotaFileSystem): the most its new and scratch files take at
// once, from an old demo database's tables, with sorts in memory and with
// every sort spilling. A rewrite goes ahead of the walk only where the disk
// has that room, so a bound below the real need would let the threads take
// room the plain run needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "demo/DemoDatabase.h"
#include "paradox/format/Header.h"
#include "paradox/index/SortOptions.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "support/QuotaFileSystem.h"
#include "support/TempDir.h"
#include "upgrade/Schema.h"

namespace kalvon::upgrade {
namespace {

// The changes the version change makes to `table` of this folder, in one.
paradox::LayoutChange changesOf(paradox::FileSystem& fs, const paradox::TableLocation& t) {
  const paradox::TableHeader h = paradox::TableReader(fs, t.dbPath()).header();
  paradox::LayoutChange change;
  for (const auto& a : fieldAdditions()) {
    if (a.table != t.base) continue;
    if (a.rule == FieldRule::WidenWhenShorter) {
      change.widen.push_back({a.field, a.size});
      continue;
    }
    if (h.fieldIndex(a.field) >= 0) continue;
    paradox::FieldDesc d;
    d.name = a.field;
    d.type = paradox::FieldType::Alpha;
    d.descSize = paradox::descriptorSize(paradox::FieldType::Alpha, a.size);
    change.add.push_back(d);
    if (!a.fillText.empty()) change.set.push_back({a.field, a.fillText});
  }
  return change;
}

TEST(RewriteRoom, CoversWhatEachRewriteTakes) {
  for (const std::uint64_t clients : {40u, 700u}) {
    for (const std::size_t sortMemory : {paradox::kDefaultSortMemoryBudget, std::size_t{256}}) {
      test::TempDir dir;
      DemoOptions options;
      options.clients = clients;
      options.layout = DemoLayout::Old;
      createDemoDatabase(dir.path(), options);
      for (const char* table : {"munkalap", "ugyfel_szemuveg", "ugyfel", "ugyfel_k"}) {
        SCOPED_TRACE(std::string(table) + ", " + std::to_string(clients) + " clients, sorts in " +
                     std::to_string(sortMemory) + " bytes");
        paradox::FileSystem& real = paradox::FileSystem::real();
        const auto t = paradox::locateTable(real, dir.path(), table);
        ASSERT_TRUE(t.has_value());
        const paradox::LayoutChange change = changesOf(real, *t);
        const std::uint64_t room = paradox::layoutChangeRoom(real, *t, change);

        test::QuotaFileSystem counted(real, dir.path(), UINT64_MAX);
        const std::uint64_t before = counted.live();
        paradox::SortOptions sort;
        sort.memoryBudget = sortMemory;
        paradox::prepareLayoutChange(counted, *t, change, {}, sort)->commit();
        EXPECT_GT(counted.peak(), before);
        EXPECT_LE(counted.peak() - before, room);
      }
    }
  }
}

// Counts the listings of folders and the opens of each file for reading.
class CountingFileSystem final : public paradox::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::vector<paradox::DirEntry> list(const std::string& dir) override {
    ++listings;
    return ForwardingFileSystem::list(dir);
  }
  std::unique_ptr<paradox::ReadableFile> openRead(const std::string& path) override {
    ++opens[path.substr(path.find_last_of('/') + 1)];
    return ForwardingFileSystem::openRead(path);
  }
  int listings = 0;
  std::map<std::string, int> opens;
};

// On a network share every listing and every open is a round trip: the
// room is found from one listing of the folder and one open of each of the
// table's files it looks at, whatever the table's indexes.
TEST(RewriteRoom, ListsTheFolderOnceAndOpensEachFileOnce) {
  test::TempDir dir;
  DemoOptions options;
  options.clients = 40;
  options.layout = DemoLayout::Old;
  createDemoDatabase(dir.path(), options);
  for (const char* table : {"munkalap", "ugyfel"}) {
    SCOPED_TRACE(table);
    paradox::FileSystem& real = paradox::FileSystem::real();
    const auto t = paradox::locateTable(real, dir.path(), table);
    ASSERT_TRUE(t.has_value());
    const paradox::LayoutChange change = changesOf(real, *t);
    CountingFileSystem counted(real);
    const std::uint64_t room = paradox::layoutChangeRoom(counted, *t, change);
    EXPECT_EQ(room, paradox::layoutChangeRoom(real, *t, change));
    EXPECT_EQ(counted.listings, 1);
    EXPECT_EQ(counted.opens[t->dbName], 1);
    EXPECT_GT(counted.opens.size(), 1u);  // the .PX at least
    for (const auto& [name, n] : counted.opens) EXPECT_EQ(n, 1) << name;
  }
}

}  // namespace
}  // namespace kalvon::upgrade
