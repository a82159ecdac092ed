// The independent reader the engine's tables are compared with (pxlib):
// it reads a real table of the original engine, fields and records.
#include <gtest/gtest.h>

#include <string>

#include "support/PxlibReader.h"
#include "support/TempDir.h"

namespace {

#ifdef KALVON_HAVE_PXLIB
std::string fixture(const std::string& rel) {
  return kalvon::test::fixturesDir() + "/" + rel;
}

TEST(PxlibReader, ReadsARealTable) {
  KALVON_REQUIRE_FIXTURES();
  kalvon::test::PxlibTable t(fixture("db/AREACODES.DB"), "UTF-8");
  ASSERT_EQ(t.fields().size(), 3u);
  EXPECT_EQ(t.fields()[0].name, "AC");
  EXPECT_EQ(t.fields()[0].type, 1);
  EXPECT_EQ(t.fields()[0].length, 5);
  const auto rows = t.records();
  ASSERT_EQ(rows.size(), 370u);
  EXPECT_EQ(rows[0][0].str(), "201");
  EXPECT_EQ(t.header().primaryKeyFields, 1);
}
#endif

}  // namespace
