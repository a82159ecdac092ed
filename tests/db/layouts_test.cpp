// Layout changes of several tables in one call: each table gets its own
// outcome in the order asked, a refused table stops only itself, and the
// progress reported sums the tables. Both ways of running them are covered:
// side by side (the real file system) and one after another (a file system
// that keeps its calls on one thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/Database.h"
#include "paradox/FileSystem.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace kalvon::db {
namespace {

std::vector<std::string> paramsFor(const std::string& dir) {
  return {"PATH=" + dir, "DEFAULT DRIVER=PARADOX", "ENABLE BCD=FALSE",
          "LANGDRIVER=Pdox ANSI Hun. DC"};
}

// Tables a (120 records), b (60) and c (30), each keyed on id with a name.
void makeTables(const std::string& dir) {
  Database db;
  db.Params = paramsFor(dir);
  db.Open();
  Query q(db);
  for (const auto& [table, count] : {std::pair{"a", 120}, {"b", 60}, {"c", 30}}) {
    q.SQL = {std::string("CREATE TABLE ") + table + " (id INT, nev CHAR(10), PRIMARY KEY (id));"};
    q.ExecSQL();
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i)
      rows.push_back(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(i) +
                     ",'név " + std::to_string(i) + "');");
    q.ExecInserts(rows);
  }
}

std::string messageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

TEST(ChangeLayouts, EachTableHasItsOwnOutcomeAndTheProgressSumsThem) {
  for (const bool sideBySide : {true, false}) {
    SCOPED_TRACE(sideBySide ? "side by side" : "one after another");
    test::TempDir dir;
    makeTables(dir.path());
    test::FaultyFileSystem oneThread(paradox::FileSystem::real());
    ASSERT_TRUE(paradox::FileSystem::real().takesCallsFromAnyThread());
    ASSERT_FALSE(oneThread.takesCallsFromAnyThread());

    Database db;
    db.Params = paramsFor(dir.path());
    if (!sideBySide) db.SetFileSystem(oneThread);
    db.Open();
    struct Report {
      std::string what;
      std::uint64_t done, total;
    };
    std::vector<Report> reports;
    db.OnProgress = [&](const std::string& what, std::uint64_t done, std::uint64_t total) {
      reports.push_back({what, done, total});
    };
    const std::string before = test::readFile(dir.file("b.DB"));
    std::vector<std::exception_ptr> outcomes;
    {
      // Another program has b open.
      auto held = paradox::FileSystem::real().lock(dir.file("b.DB"), paradox::LockMode::Shared);
      outcomes = ChangeLayouts(db, {{"c", {{"nev", 20}}, {}},
                                    {"b", {}, {{"uj", 1, "N"}}},
                                    {"a", {{"nev", 30}}, {{"storno", 1, "N"}, {"megj", 5, ""}}}});
    }
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_FALSE(outcomes[0]);
    ASSERT_TRUE(outcomes[1]);
    EXPECT_NE(messageOf(outcomes[1]).find("in use by another program"), std::string::npos)
        << messageOf(outcomes[1]);
    EXPECT_FALSE(outcomes[2]) << messageOf(outcomes[2]);

    EXPECT_EQ(test::readFile(dir.file("b.DB")), before);
    Table t(db);
    std::vector<Field> fields;
    t.SetTableName("a.DB");
    t.GetFields(fields);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1].Size, 30);
    EXPECT_EQ(fields[2].FieldName, "storno");
    t.SetTableName("c.DB");
    t.GetFields(fields);
    EXPECT_EQ(fields[1].Size, 20);

    // Side by side, each report counts the records of every table so far;
    // one after another, each table reports its own.
    ASSERT_FALSE(reports.empty());
    for (const Report& r : reports) EXPECT_LE(r.done, r.total);
    const auto most = std::max_element(reports.begin(), reports.end(),
                                       [](auto& x, auto& y) { return x.done < y.done; });
    EXPECT_EQ(most->done, sideBySide ? 150u : 120u);
    if (sideBySide) {
      EXPECT_EQ(most->what, "c, b, a");
    }
  }
}

}  // namespace
}  // namespace kalvon::db
