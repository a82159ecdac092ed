// reindex over every real table of ../shared/fixtures/paradox-world, as its
// owner committed it: every table's indexes are rebuilt without its records
// being rewritten, except the one table in a sort order this engine has no
// tables for (country, intl850, keyed on a name), whose index is refused and
// left as it is; afterwards every table verifies clean, each rebuilt index
// file is the original's byte for byte where the original was built fresh
// and kept up to date, and pxlib reads every index file written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "paradox/format/TableFileNames.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "support/PxlibReader.h"  // declarations only; calls need KALVON_HAVE_PXLIB
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint16_t at16(const std::string& f, std::size_t off) {
  return le16(reinterpret_cast<const std::uint8_t*>(f.data() + off));
}

bool isIndexFile(const std::string& name) {
  const std::string ext = name.substr(name.rfind('.') + 1);
  return equalsIgnoreCase(ext, "PX") || isSecondaryIndexExtension(ext);
}

// Offsets of an index file's header that differ from the original for
// reasons docs/index-format.md gives: the sequence number and the change
// counters, the engine's memory addresses, the unexplained 0x49, the .X
// update time and the name of the file the original was first written under.
bool explainedHeaderByte(const std::string& f, std::size_t off, bool xFile) {
  const std::size_t nf = at16(f, 0x21);
  const std::size_t names = (xFile ? 0x78 : 0x58) + 2 * nf;
  const std::size_t nameEnd =
      names + 4 + (xFile ? 4 * nf : 0) + (static_cast<std::uint8_t>(f[0x39]) >= 0x0C ? 261 : 79);
  return (off >= 0x12 && off < 0x14) || (off >= 0x16 && off < 0x1E) ||
         (off >= 0x2C && off < 0x38) || (off >= 0x49 && off < 0x4D) ||
         (xFile && off >= 0x60 && off < 0x64) || (off >= names && off < nameEnd);
}

// The first difference between a rebuilt index file and the original, or
// "" when none: explained header bytes aside, and the bytes after the last
// record of each block, where the original leaves what its memory held
// (records it moved or deleted). With `hintsStale`, the block number ending
// each .X record is no part of the comparison either.
std::string firstDifference(const std::string& original, const std::string& rebuilt, bool xFile,
                            bool hintsStale) {
  if (original.size() != rebuilt.size())
    return "size " + std::to_string(rebuilt.size()) + ", the original's " +
           std::to_string(original.size());
  const std::size_t headerSize = at16(original, 2);
  const std::size_t recordSize = at16(original, 0);
  const std::size_t blockSize = static_cast<std::uint8_t>(original[5]) * 1024u;
  for (std::size_t i = 0; i < headerSize; ++i)
    if (original[i] != rebuilt[i] && !explainedHeaderByte(original, i, xFile))
      return "header byte 0x" + [](std::size_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%zx", v);
        return std::string(b);
      }(i);
  for (std::size_t b = headerSize; b + 6 <= original.size(); b += blockSize) {
    if (original.compare(b, 6, rebuilt, b, 6) != 0)
      return "the links of block " + std::to_string((b - headerSize) / blockSize + 1);
    const auto last = static_cast<std::int16_t>(at16(original, b + 4));
    for (long r = 0; r <= last; r += static_cast<long>(recordSize)) {
      const std::size_t from = b + 6 + static_cast<std::size_t>(r);
      const std::size_t length = recordSize - (xFile && hintsStale ? 2 : 0);
      if (original.compare(from, length, rebuilt, from, length) != 0)
        return "record " + std::to_string(r / static_cast<long>(recordSize) + 1) + " of block " +
               std::to_string((b - headerSize) / blockSize + 1);
    }
  }
  return "";
}

#ifdef KALVON_HAVE_PXLIB
// The records of an index tree file as a reader walking its chain finds
// them: from the header's first block, each block's records.
std::vector<std::string> recordsOnChain(const std::string& f) {
  const std::size_t recordSize = at16(f, 0), headerSize = at16(f, 2);
  const std::size_t blockSize = static_cast<std::uint8_t>(f[5]) * 1024u;
  std::vector<std::string> out;
  std::set<std::uint16_t> seen;
  for (std::uint16_t b = at16(f, 0x0E); b != 0 && seen.insert(b).second;) {
    const std::size_t at = headerSize + (b - 1u) * blockSize;
    const auto last = static_cast<std::int16_t>(at16(f, at + 4));
    for (long r = 0; r <= last; r += static_cast<long>(recordSize))
      out.push_back(f.substr(at + 6 + static_cast<std::size_t>(r), recordSize - 6));
    b = at16(f, at);
  }
  return out;
}
#endif

TEST(WorldReindex, EveryTableIsRebuiltAsTheOriginalBuiltIt) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  const fs::path originals = kalvon::test::worldFixturesDir();
  kalvon::test::TempDir dir;
  fs::copy(originals, dir.path(), fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);

  // Tables whose original index files are not what a fresh build writes,
  // and why (docs/index-format.md).
  const std::map<std::string, std::string> notFresh = {
      {"events", "an index not brought up to date: 16 of 23 records"},
      {"BDESDD", "grown by inserts: blocks not packed full, hints stale"},
      {"avoir_a", "the index of an emptied table: one block holding no record"},
      {"avoir_c", "the index of an emptied table: one block holding no record"},
      {"avoir_s", "the index of an emptied table: one block holding no record"},
      {"passe", "the index of an emptied table: one block holding no record"},
  };
  // Tables whose .X records carry block numbers the original did not bring
  // up to date when a later insert moved the record on.
  const std::set<std::string> staleHints = {"Ligne_Devis", "Ligne_Fact", "Produtos"};

  int tables = 0, compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_directory()) continue;
    const std::string folder = e.path().string();
    for (const std::string& name : listTables(FileSystem::real(), folder)) {
      SCOPED_TRACE(name);
      ++tables;
      const TableLocation t = *locateTable(FileSystem::real(), folder, name);
      const fs::path original = originals / fs::relative(e.path(), dir.path());
      const ReindexResult result = reindexTable(FileSystem::real(), t);
      if (name == "country") {
        // intl850, keyed on its Name field: the .PX is refused, as it is.
        ASSERT_EQ(result.refused.size(), 1u) << ::testing::PrintToString(result.refused);
        EXPECT_NE(result.refused[0].find("'intl850'"), std::string::npos) << result.refused[0];
        EXPECT_NE(result.refused[0].find("Name"), std::string::npos) << result.refused[0];
      } else {
        EXPECT_EQ(result.refused, std::vector<std::string>{});
      }
      // The records stay where they are: no table is rewritten.
      EXPECT_EQ(bytesOf(t.dbPath()), bytesOf(original / t.dbName)) << t.dbName;
      EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});

      for (const std::string& file : familyFiles(FileSystem::real(), folder, name)) {
        if (!isIndexFile(file)) continue;
        SCOPED_TRACE(file);
        const std::string rebuilt = bytesOf(fs::path(folder) / file);
        const std::string ext = file.substr(file.rfind('.') + 1);
        const bool xFile = ext[0] == 'X' || ext[0] == 'x';
#ifdef KALVON_HAVE_PXLIB
        // pxlib finds the records of every tree file written, walking its
        // chain (it crashes on an index without records, and warns on an
        // .X holding none, the original's as ours).
        // An .X reads as the data file it is laid out as, every record.
        const std::uint32_t records =
            le32(reinterpret_cast<const std::uint8_t*>(rebuilt.data() + 6));
        if (!xFile && records > 0) {
          const auto px = kalvon::test::readPxlibPrimaryIndex(folder + "/" + file);
          const auto expected = recordsOnChain(rebuilt);
          ASSERT_EQ(px.size(), expected.size());
          for (std::size_t i = 0; i < px.size(); ++i) EXPECT_EQ(px[i].key, expected[i]) << i;
        } else if (xFile && records > 0) {
          EXPECT_EQ(kalvon::test::PxlibTable(folder + "/" + file).records().size(), records);
        }
#endif
        if (notFresh.count(name)) continue;
        ++compared;
        EXPECT_EQ(
            firstDifference(bytesOf(original / file), rebuilt, xFile, staleHints.count(name) > 0),
            "");
      }
    }
  }
  EXPECT_EQ(tables, 77);
  EXPECT_GE(compared, 290);
}

// A table whose header names a free block (Ligne_Fact: block 2 of 4, off
// the chain; Etat_Facture: block 1) keeps its records and indexes through a
// rewrite that packs its blocks one after the other; the rewritten header
// then names no free block, else the original engine would hand out a
// block that holds records.
TEST(WorldReindex, ARewriteLeavesNoFreeBlockNamed) {
  KALVON_REQUIRE_WORLD_FIXTURES();
  const std::string folder =
      kalvon::test::worldFixturesDir() +
      "/delphi-pascal-archive+market-monitoring-and-billing/Market_monitoring_and_billing/BDE_FACT";
  for (const char* name : {"Ligne_Fact", "Etat_Facture"}) {
    SCOPED_TRACE(name);
    kalvon::test::TempDir dir;
    for (const std::string& file : familyFiles(FileSystem::real(), folder, name)) {
      fs::copy_file(folder + "/" + file, dir.file(file));
      fs::permissions(dir.file(file), fs::perms::owner_write, fs::perm_options::add);
    }
    const TableLocation t = *locateTable(FileSystem::real(), dir.path(), name);
    ASSERT_NE(at16(bytesOf(t.dbPath()), 0x4D), 0u);
    const auto records = TableReader(FileSystem::real(), t.dbPath()).readAll();
    addFields(FileSystem::real(), t, {{"megj", FieldType::Alpha, 10}});
    const std::string db = bytesOf(t.dbPath());
    EXPECT_EQ(at16(db, 0x4D), 0u);
    EXPECT_EQ(at16(db, 0x0A), at16(db, 0x0C));
    const TableReader reader(FileSystem::real(), t.dbPath());
    EXPECT_EQ(reader.readAll().size(), records.size());
    EXPECT_EQ(verifyTable(FileSystem::real(), t), std::vector<std::string>{});
#ifdef KALVON_HAVE_PXLIB
    kalvon::test::PxlibTable px(t.dbPath());
    EXPECT_EQ(px.records().size(), records.size());
#endif
  }
}

}  // namespace
