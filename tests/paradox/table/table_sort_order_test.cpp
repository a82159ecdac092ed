// The walk over a table's records in key order (KeyOrderWalk): each step
// from one record to the next is what the records' whole sort keys say.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/format/Header.h"
#include "paradox/format/LanguageDriver.h"
#include "paradox/table/TableSortOrder.h"
#include "paradox/table/Value.h"

namespace paradox {
namespace {

// For every two of `records`, the walk's step from the one to the other is
// what their sort keys say, and a record after itself repeats.
void expectStepsAsSortKeysOrder(const TableHeader& h,
                                const std::vector<std::vector<std::uint8_t>>& records) {
  for (const auto& a : records)
    for (const auto& b : records) {
      const int c = primaryKeyOf(h, a.data()).compare(primaryKeyOf(h, b.data()));
      const KeyStep expected = c < 0    ? KeyStep::Rising
                               : c == 0 ? KeyStep::Repeated
                                        : KeyStep::Falling;
      KeyOrderWalk walk(h);
      ASSERT_EQ(walk.next(a.data()), KeyStep::Rising);
      EXPECT_EQ(walk.next(b.data()), expected);
      EXPECT_EQ(walk.next(b.data()), KeyStep::Repeated);
    }
}

// The walk over a table's records tells each step as the records' whole
// sort keys compare: on keys whose fields tie, whose text differs only in
// case or accents, or only after a NUL, with the text field first or last.
TEST(KeyOrderWalk, StepsAgreeWithTheRecordsSortKeys) {
  const TableSettings hu = settingsForLanguageDriver("Pdox ANSI Hun. DC");
  const std::vector<std::string> texts = {
      encodeText("a", 1250),  encodeText("A", 1250),  encodeText("á", 1250), encodeText("ab", 1250),
      std::string("a\0x", 3), std::string("a\0y", 3), encodeText("b", 1250), ""};
  for (const bool textFirst : {false, true}) {
    SCOPED_TRACE(textFirst ? "text first" : "number first");
    const FieldDesc number{"n", FieldType::Long, 4}, text{"t", FieldType::Alpha, 6};
    std::vector<FieldDesc> fields =
        textFirst ? std::vector<FieldDesc>{text, number} : std::vector<FieldDesc>{number, text};
    fields.push_back({"v", FieldType::Alpha, 3});  // not in the key
    const TableHeader h =
        newTableHeader("t.DB", fields, 2, hu.codePage, hu.sortOrder, hu.sortOrderName);
    const auto off = h.fieldOffsets();
    const std::size_t ti = textFirst ? 0 : 1, ni = textFirst ? 1 : 0;
    std::vector<std::vector<std::uint8_t>> records;
    for (int n : {1, 2})
      for (const std::string& t : texts) {
        std::vector<std::uint8_t> r(h.recordSize, 0);
        encodeInteger(h.fields[ni], n, r.data() + off[ni]);
        std::memcpy(r.data() + off[ti], t.data(), t.size());
        r[off[2]] = static_cast<std::uint8_t>('0' + n);
        records.push_back(r);
      }
    expectStepsAsSortKeysOrder(h, records);
  }
}

// Keys without text (a Long and a Short, negative values among them) step
// as their records' sort keys order them, also when the first field ties.
TEST(KeyOrderWalk, StepsOfKeysWithoutText) {
  const std::vector<FieldDesc> fields = {
      {"n", FieldType::Long, 4}, {"s", FieldType::Short, 2}, {"v", FieldType::Alpha, 3}};
  const TableHeader h = newTableHeader("t.DB", fields, 2, 1250, 0, "ascii");
  const auto off = h.fieldOffsets();
  std::vector<std::vector<std::uint8_t>> records;
  for (int n : {-7, -1, 0, 1, 300000})
    for (int v : {-5, 0, 3}) {
      std::vector<std::uint8_t> r(h.recordSize, 0);
      encodeInteger(h.fields[0], n, r.data() + off[0]);
      encodeInteger(h.fields[1], v, r.data() + off[1]);
      r[off[2]] = static_cast<std::uint8_t>('a' + (n + v) % 7);
      records.push_back(r);
    }
  expectStepsAsSortKeysOrder(h, records);
}

}  // namespace
}  // namespace paradox
