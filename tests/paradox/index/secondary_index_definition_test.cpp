// The definition of a secondary index as its .X header stores it: read
// from the original engine's files, written and read back with the
// table's key length, and hostile headers refused with clean errors.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "paradox/index/IndexTree.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/IndexFiles.h"
#include "support/PxlibReader.h"  // declarations only; calls need KALVON_HAVE_PXLIB
#include "support/TempDir.h"

namespace paradox {
namespace {

using kalvon::test::TempDir;
using namespace indextest;

TEST(SecondaryIndexFile, DefinitionsOfRealFiles) {
  KALVON_REQUIRE_FIXTURES();
  for (const SecondaryFixture& fx : kSecondaryFixtures) {
    SCOPED_TRACE(fx.x);
    // No key length is passed here, so the definition has to come out of the .X bytes alone.
    const SecondaryIndexDef d = readSecondaryIndexDef(MemReadable(fx.x, slurp(fixture(fx.x))));
    EXPECT_EQ(d.name, fx.def.name);
    EXPECT_EQ(d.fieldNumbers, fx.def.fieldNumbers);
    EXPECT_EQ(d.composite, fx.def.composite);
    EXPECT_EQ(d.maintained, fx.def.maintained);
    EXPECT_EQ(d.caseInsensitive, fx.def.caseInsensitive);
    // The expected definitions are not consulted for these two flags: every fixture must read back
    // as neither descending nor unique.
    EXPECT_FALSE(d.descending);
    EXPECT_FALSE(d.unique);
  }
}

// The field numbers of an .X file list the indexed fields' numbers in the
// table, then positions in the file; only the table's key length tells
// where one list ends when an indexed field sits at its own position.
TEST(SecondaryIndexFile, DefinitionReadsBackWithTheTablesKeyLength) {
  // One index on a table whose key is the first `keyFields` fields; 0 means a table without a key.
  struct Case {
    std::vector<int> fields;
    int keyFields;
  };
  // In {3, 2} field 2 stands second, at its own position, and in {4, 2, 3} both 2 and 3 do, so the
  // number alone could be an indexed field or a position. {2, 3} has no such overlap, and {2, 1}
  // covers a table without a key.
  const Case cases[] = {{{3, 2}, 1}, {{2, 3}, 1}, {{2}, 1},   {{4, 2, 3}, 1},
                        {{3}, 2},    {{3, 4}, 2}, {{2, 1}, 0}};
  for (const Case& c : cases) {
    SecondaryIndexTable table;
    table.fields = {{"id", {FieldType::Long, 4}},
                    {"nev", {FieldType::Alpha, 12}},
                    {"varos", {FieldType::Alpha, 10}},
                    {"irsz", {FieldType::Alpha, 4}}};
    table.keyFieldCount = c.keyFields;
    table.baseName = "ugyfel";
    SecondaryIndexDef def{"ix", c.fields, true, true, true, false, false};
    MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
    // No records are passed, since only the header's definition is under test; both files stay in
    // memory.
    writeSecondaryIndex(FileSystem::real(), x, y, table, def, 0, {}, SortOrder::hungarian());
    // The key length must be the one the table was written with, because it decides where the
    // indexed fields' list ends.
    const SecondaryIndexDef back =
        readSecondaryIndexDef(MemReadable("ugyfel.XG0", x.bytes), c.keyFields);
    EXPECT_EQ(back.fieldNumbers, c.fields) << "key fields: " << c.keyFields;
  }
}

TEST(SecondaryIndexFile, HostileHeadersGiveCleanErrors) {
  const SmallTable t({{1, "a"}, {2, "b"}}, 10);
  MemWritable x("ugyfel.XG0"), y("ugyfel.YG0");
  // A valid .X file comes first, so that each case below differs from a readable one by a single
  // kind of damage.
  writeSecondaryIndex(FileSystem::real(), x, y, t.table,
                      {"idx_nev", {2}, true, true, true, false, false}, 0, t.records,
                      SortOrder::hungarian());
  // The sum is 403. The "names without end" case fills from there up to 0x800, 1645 bytes of 'A',
  // which leaves no zero byte in that range to end a name.
  const std::size_t namesAt = 0x78 + 6 + 4 + 12 + 261;
  // `message` is a piece of the expected error text, not all of it. `kind` defaults to Damaged, so
  // only the case that expects Unsupported spells it out.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* message;
    paradox::ErrorKind kind = paradox::ErrorKind::Damaged;
  };
  // The two cuts reach different checks: 0x60 bytes are too few to read the header at all, while
  // 0x700 bytes still hold its size, which then exceeds the file.
  const Case cases[] = {
      {"truncated", [](auto& f) { f.resize(0x60); }, "too short"},
      {"header beyond the file", [](auto& f) { f.resize(0x700); }, "header size"},
      {"a .PX", [](auto& f) { f[4] = 1; }, "file type"},
      {"field counts disagree", [](auto& f) { putLe16(&f[0x23], 1); }, "field counts"},
      {"too many fields", [](auto& f) { putLe16(&f[0x21], 900); }, "field counts"},
      {"no block number field", [](auto& f) { f[0x78 + 4] = 1; }, "block number"},
      {"names without end",
       [=](auto& f) { std::fill(f.begin() + namesAt, f.begin() + 0x800, 'A'); }, "ends inside"},
      {"format 3", [](auto& f) { f[0x39] = 3; }, "format 3", paradox::ErrorKind::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy; otherwise the resize of one case would carry over into the
    // next.
    std::vector<std::uint8_t> bytes = x.bytes;
    c.damage(bytes);
    try {
      // Reached without a throw, the next line records the failure and the loop goes on. An
      // exception of another type is not caught here and fails the whole test.
      readSecondaryIndexDef(MemReadable("/db/evil.XG0", bytes));
      ADD_FAILURE() << "no error";
    } catch (const EDBEngineError& e) {
      // The error must name the file it was given, so that a user with many indexes can tell which
      // one is bad.
      EXPECT_NE(std::string(e.what()).find("/db/evil.XG0"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

}  // namespace
}  // namespace paradox
