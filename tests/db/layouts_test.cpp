// Layout changes of several tables prepared ahead: each table gets its own
// outcome, a refused table stops only itself, nothing is committed before
// it is taken, and the progress reported sums the tables. Both ways of
// running them are covered: side by side on the engine's threads, and one
// after another, each prepared as it is taken (no threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/Database.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace kalvon::db {
namespace {

// Tables a (120 records), b (60) and c (30), each keyed on id with a name.
void makeTables(const std::string& dir) {
  Database db;
  db.Params = ConnectionParams(dir);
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

TEST(LayoutChangesAhead, EachTableHasItsOwnOutcomeAndTheProgressSumsThem) {
  for (const bool sideBySide : {true, false}) {
    SCOPED_TRACE(sideBySide ? "side by side" : "one after another");
    paradox::ScopedThreadBudget threads(sideBySide ? paradox::threadBudget() : 0);
    test::TempDir dir;
    makeTables(dir.path());

    Database db;
    db.Params = ConnectionParams(dir.path());
    db.Open();
    struct Report {
      std::string what;
      std::uint64_t done, total;
    };
    std::vector<Report> reports;
    db.OnProgress = [&](const std::string& what, std::uint64_t done, std::uint64_t total) {
      reports.push_back({what, done, total});
    };
    const LayoutChange aChange = LayoutChange()
                                     .widenAlpha("nev", 30)
                                     .addAlpha("storno", 1)
                                     .addAlpha("megj", 5)
                                     .setText("storno", "N");
    const std::string before = test::readFile(dir.file("b.DB"));
    const std::string aBefore = test::readFile(dir.file("a.DB"));
    {
      // Another program has b open.
      auto held = paradox::FileSystem::real().lock(dir.file("b.DB"), paradox::LockMode::Shared);
      LayoutChangesAhead ahead(db, {{"c", LayoutChange().widenAlpha("nev", 20)},
                                    {"b", LayoutChange().addAlpha("uj", 1).setText("uj", "N")},
                                    {"a", aChange}});
      ahead.Take(0)->commit();
      try {
        ahead.Take(1);
        ADD_FAILURE() << "b was changed while another program had it open";
      } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("in use by another program"), std::string::npos)
            << e.what();
        EXPECT_EQ(paradox::errorKindOf(e), paradox::ErrorKind::InUse);
      }
      // a, prepared and taken but never committed, stays as it was. Taking
      // it also waits for its preparation, so the last report sums every
      // table whatever the order the threads finished in.
      ahead.Take(2);
    }
    EXPECT_EQ(test::readFile(dir.file("b.DB")), before);
    EXPECT_EQ(test::readFile(dir.file("a.DB")), aBefore);
    EXPECT_EQ(test::folderSnapshot(dir.path()).size(), 6u) << "temporary files left";
    {
      LayoutChangesAhead ahead(db, {{"a", aChange}});
      ahead.Take(0)->commit();
    }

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

    // Each report counts the records of every table of its batch so far, in
    // either way of running; the first batch ends with c's and a's (b was
    // refused before it read any).
    ASSERT_FALSE(reports.empty());
    for (const Report& r : reports) EXPECT_LE(r.done, r.total);
    const auto most = std::max_element(reports.begin(), reports.end(),
                                       [](auto& x, auto& y) { return x.done < y.done; });
    EXPECT_EQ(most->done, 150u);
    EXPECT_EQ(most->what, "c.DB, b.DB, a.DB");
  }
}

}  // namespace
}  // namespace kalvon::db
