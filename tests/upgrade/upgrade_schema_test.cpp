// The version change on real folders of tables: an older database brought up
// to the current layout, a current one left alone, an empty folder, names in
// capitals, the width of munkalap.tipus, failures of the field phase and of a
// lookup table's rows, and the plan of statements.
#include <gtest/gtest.h>

#include "upgrade/UpgradeSchema.h"

#ifdef KALVON_HAVE_PXLIB
// paradox.h (pxlib) declares C functions without extern "C" guards.
extern "C" {
#include <paradox.h>
}
#endif

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "app/WindowTexts.h"
#include "paradox/format/CodePage.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/FaultyFileSystem.h"
#include "support/Files.h"
#include "support/LockHolder.h"
#include "support/RecordingHost.h"
#include "support/TempDir.h"
#include "upgrade/Schema.h"

namespace fs = std::filesystem;
using kalvon::kMissingDatabaseFolderText;
using kalvon::db::DatabaseSession;
using kalvon::test::folderSnapshot;
using kalvon::test::RecordingHost;
using kalvon::test::TempDir;
using namespace kalvon::upgrade;

namespace {

// Runs the statements in order over a connection of its own, each as the whole text of one query.
// The connection is closed before returning, so a later run or folder snapshot starts with no
// session of the fixture still open. A statement that throws ends the test that called it.
void execute(const std::string& dir, const std::vector<std::string>& statements) {
  kalvon::db::Database db;
  db.Params = kalvon::db::ConnectionParams(dir);
  db.Open();
  kalvon::db::Query q(db);
  for (const auto& s : statements) {
    q.SQL = {s};
    q.ExecSQL();
  }
  db.Close();
}

#ifdef KALVON_HAVE_PXLIB
// The values of one field, read with pxlib, as UTF-8.
std::vector<std::string> column(const std::string& dbFile, const std::string& field) {
  // A failed open is recorded as a test failure and gives an empty list, so a caller that expects
  // no values still fails.
  std::vector<std::string> values;
  pxdoc_t* doc = PX_new();
  if (PX_open_file(doc, dbFile.c_str()) < 0) {
    ADD_FAILURE() << "pxlib cannot open " << dbFile;
    PX_delete(doc);
    return values;
  }
  // Set before any record is read: the expected values in the tests are UTF-8 literals, and the
  // accented ones would not compare equal in the table's own code page.
  PX_set_targetencoding(doc, "UTF-8");
  // A record is one flat run of bytes, so the field starts at the sum of the lengths of the fields
  // before it. The loop stops at the match, before that field's own length is added.
  int offset = 0;
  int index = -1;
  pxfield_t* fields = PX_get_fields(doc);
  for (int i = 0; i < PX_get_num_fields(doc); ++i) {
    if (field == fields[i].px_fname) {
      index = i;
      break;
    }
    offset += fields[i].px_flen;
  }
  // This check does not end the function. The index >= 0 condition in the loop below keeps a
  // missing field from being used as an index.
  EXPECT_GE(index, 0) << field << " not in " << dbFile;
  std::vector<char> record(PX_get_recordsize(doc));
  for (int r = 0; index >= 0 && r < PX_get_num_records(doc); ++r) {
    if (!PX_get_record(doc, r, record.data())) {
      ADD_FAILURE() << "record " << r;
      break;
    }
    char* value = nullptr;
    // Only a positive result carries a value. The text is allocated by the pxlib document, so it
    // is copied into the vector and then released with the document's own free function.
    if (PX_get_data_alpha(doc, record.data() + offset, fields[index].px_flen, &value) > 0) {
      values.emplace_back(value);
      doc->free(doc, value);
    } else {
      // A NULL field becomes an empty string instead of being skipped, so there is one entry for
      // each record read and positions match the row order.
      values.emplace_back();
    }
  }
  PX_close(doc);
  PX_delete(doc);
  return values;
}
#else
// Where pxlib is missing (a Windows build), the values of one alpha field as
// this engine reads them, as UTF-8.
std::vector<std::string> column(const std::string& dbFile, const std::string& field) {
  std::vector<std::string> values;
  paradox::TableReader reader(paradox::FileSystem::real(), dbFile);
  const paradox::TableHeader& h = reader.header();
  const auto offsets = h.fieldOffsets();
  // The field count stands for "not found", since no valid index can reach it.
  std::size_t index = h.fields.size();
  for (std::size_t i = 0; i < h.fields.size(); ++i)
    if (h.fields[i].name == field) index = i;
  EXPECT_LT(index, h.fields.size()) << field << " not in " << dbFile;
  // EXPECT_LT only records the failure; without this return the lambda would index past the end of
  // the fields.
  if (index == h.fields.size()) return values;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    values.push_back(
        paradox::decodeText(paradox::alphaBytes(h.fields[index], r + offsets[index]), h.codePage));
  });
  return values;
}
#endif

// The names come back as an ordered list, and the callers compare whole vectors. A new field in
// the wrong place therefore fails a test just as a missing one does.
std::vector<std::string> fieldNames(const std::string& dir, const std::string& table) {
  kalvon::db::Database db;
  db.Params = kalvon::db::ConnectionParams(dir);
  db.Open();
  kalvon::db::Table t(db);
  t.SetTableName(table);
  std::vector<std::string> names;
  t.GetFieldNames(names);
  return names;
}

// Gives the width of a CHAR field as the engine reports it once the table is open, so a widening
// is checked on the stored table and not on the statement that asked for it.
int charSize(const std::string& dir, const std::string& table, const std::string& field) {
  kalvon::db::Database db;
  db.Params = kalvon::db::ConnectionParams(dir);
  db.Open();
  kalvon::db::Table t(db);
  t.SetTableName(table);
  t.Open();
  return t.FieldByName(field).Size;
}

// ugyfel and ugyfel_k are the tables the upgrade alters but does not create: a run without ugyfel
// throws. Tests that need a run to reach its end must therefore set up both. The one row shows
// that data survives the added fields.
const std::vector<std::string> kUgyfel = {
    "CREATE TABLE ugyfel (ugyfel INT, ugyfel_nev CHAR(40), keretszam CHAR(20), "
    "PRIMARY KEY (ugyfel));",
    "INSERT INTO ugyfel VALUES (1,'Kovács Éva','K-12');"};
const std::vector<std::string> kUgyfelK = {
    "CREATE TABLE ugyfel_k (ugyfel INT, kulcs INT, sph CHAR(10), PRIMARY KEY (ugyfel,kulcs));"};

// An older database: ugyfel lacks szuldatum and keret, ugyfel_k its three
// fields, munkalap has a short tipus and no storno, ugyfel_szemuveg no
// lencsetipus; the lookup tables exist but are empty; ugyfel_sz_egyeb,
// keretmarka and lencsemarka are missing.
void makeOlderDatabase(const std::string& dir, int tipusSize = 30) {
  // All statements are gathered into one list, so the whole fixture is made over a single
  // connection.
  std::vector<std::string> s = kUgyfel;
  s.insert(s.end(), kUgyfelK.begin(), kUgyfelK.end());
  s.push_back("CREATE TABLE munkalap (munkalap INT, ugyfel INT, tipus CHAR(" +
              std::to_string(tipusSize) + "), megj CHAR(255), PRIMARY KEY (munkalap));");
  // The three rows cover a short accented value, a NULL and a longer text of 19 characters.
  // Widening tipus rewrites the table, and each kind must come through unchanged.
  s.push_back("INSERT INTO munkalap VALUES (1,1,'Bifokális','első');");
  s.push_back("INSERT INTO munkalap VALUES (2,1,NULL,NULL);");
  s.push_back("INSERT INTO munkalap VALUES (3,1,'Multifokális lencse',NULL);");
  s.push_back(
      "CREATE TABLE ugyfel_szemuveg (ugyfel INT, szemuveg CHAR(50), "
      "PRIMARY KEY (ugyfel,szemuveg));");
  s.push_back(
      "CREATE TABLE mlaptipus (mlaptipus INT, mlaptipus_nev CHAR(50), "
      "PRIMARY KEY (mlaptipus));");
  s.push_back("CREATE TABLE statusz (statusz INT, statusz_nev CHAR(50), PRIMARY KEY (statusz));");
  execute(dir, s);
}

// The log of a run that finds nothing to report.
std::vector<std::string> quietRunLog() {
  // The whole log is compared, so both counts and order matter: 7 steps for the tables, the status
  // text, then 9 steps for the fields. That makes 16 steps against a maximum of 17 before the
  // closing message resets the position and the status line.
  std::vector<std::string> log = {"folder", "max:17"};
  for (int i = 0; i < 7; ++i) log.push_back("step");
  log.push_back("status:Mezők ellenőrzése");
  for (int i = 0; i < 9; ++i) log.push_back("step");
  log.push_back("info:Verzióváltás kész");
  log.push_back("position:0");
  log.push_back("status:");
  return log;
}

// For runs that are expected to return: it also checks that the session's database is closed
// afterwards. Tests where UpgradeSchema throws build their own host and session, because the
// database is still open then and they need to look at it.
RecordingHost upgrade(const std::string& dir) {
  RecordingHost host(dir);
  DatabaseSession session(host, kMissingDatabaseFolderText);
  UpgradeSchema(session);
  EXPECT_FALSE(session.Db1.Connected());
  return host;
}

TEST(UpgradeSchema, OlderDatabaseIsBroughtUpToDateAndASecondRunChangesNothing) {
  TempDir dir;
  makeOlderDatabase(dir.path());

  // The first run changes several tables, yet its log equals that of a run with nothing to do:
  // successful changes are not reported one by one.
  EXPECT_EQ(upgrade(dir.path()).log(), quietRunLog());

  EXPECT_EQ(fieldNames(dir.path(), "munkalap.DB"),
            (std::vector<std::string>{"munkalap", "ugyfel", "tipus", "megj", "storno"}));
  EXPECT_EQ(charSize(dir.path(), "munkalap.DB", "tipus"), 50);
  EXPECT_EQ(column(dir.file("munkalap.DB"), "tipus"),
            (std::vector<std::string>{"Bifokális", "", "Multifokális lencse"}));
  EXPECT_EQ(column(dir.file("munkalap.DB"), "megj"), (std::vector<std::string>{"első", "", ""}));
  // Adding storno also fills it with N in the rows that were already there, which the plan shows
  // as a separate UPDATE.
  EXPECT_EQ(column(dir.file("munkalap.DB"), "storno"), (std::vector<std::string>{"N", "N", "N"}));
  EXPECT_EQ(fieldNames(dir.path(), "ugyfel_szemuveg.DB"),
            (std::vector<std::string>{"ugyfel", "szemuveg", "lencsetipus"}));
  EXPECT_EQ(fieldNames(dir.path(), "ugyfel.DB"),
            (std::vector<std::string>{"ugyfel", "ugyfel_nev", "keretszam", "szuldatum", "keret"}));
  EXPECT_EQ(column(dir.file("ugyfel.DB"), "keretszam"), std::vector<std::string>{"K-12"});
  EXPECT_EQ(fieldNames(dir.path(), "ugyfel_k.DB"),
            (std::vector<std::string>{"ugyfel", "kulcs", "sph", "ax", "bc", "dia"}));
  // Existing lookup tables get no rows; the missing tables are created.
  EXPECT_TRUE(column(dir.file("mlaptipus.DB"), "mlaptipus_nev").empty());
  EXPECT_TRUE(column(dir.file("statusz.DB"), "statusz_nev").empty());
  for (const auto* t : {"ugyfel_sz_egyeb.DB", "keretmarka.DB", "lencsemarka.DB"}) {
    EXPECT_TRUE(fs::exists(dir.file(t))) << t;
  }

  // Taken after the first run, so any difference found below comes from the second run alone.
  const auto before = folderSnapshot(dir.path());
  EXPECT_EQ(upgrade(dir.path()).log(), quietRunLog());
  EXPECT_EQ(folderSnapshot(dir.path()), before);
}

TEST(UpgradeSchema, TipusIsWidenedOnlyWhenShorterThanFifty) {
  // The sizes sit on both sides of the limit: 49 becomes 50, while 50 and 60 stay as they are. The
  // expected width is therefore max(size, 50), and a wider column is never narrowed.
  for (int size : {49, 50, 60}) {
    SCOPED_TRACE(size);
    TempDir dir;
    makeOlderDatabase(dir.path(), size);
    upgrade(dir.path());  // the first run adds the missing fields
    // Covers the whole folder, not just munkalap. It has to follow the first run, which adds
    // storno and other fields even when tipus is already wide enough.
    const auto munkalap = folderSnapshot(dir.path());
    EXPECT_EQ(charSize(dir.path(), "munkalap.DB", "tipus"), std::max(size, 50));
    EXPECT_EQ(column(dir.file("munkalap.DB"), "tipus"),
              (std::vector<std::string>{"Bifokális", "", "Multifokális lencse"}));
    if (size >= 50) {
      // Left alone: a second run does not touch the table either.
      upgrade(dir.path());
      EXPECT_EQ(folderSnapshot(dir.path()), munkalap);
    }
  }
}

TEST(UpgradeSchema, EmptyFolderGetsTheSevenTablesThenStopsAtTheMissingUgyfel) {
  TempDir dir;
  RecordingHost host(dir.path());
  DatabaseSession session(host, kMissingDatabaseFolderText);
  EXPECT_THROW(UpgradeSchema(session), kalvon::db::EDatabaseError);

  // The exception leaves the connection open, so the test closes it itself before reading the
  // tables through other connections.
  EXPECT_TRUE(session.Db1.Connected());
  // Seven steps belong to the tables and three to the field phase, which has nine in a full run;
  // the status text below confirms that the field phase had begun.
  EXPECT_EQ(host.stepsSinceMax(), 10);
  EXPECT_EQ(host.status(), "Mezők ellenőrzése");
  EXPECT_TRUE(host.infos().empty());
  EXPECT_TRUE(host.errors().empty());
  session.Db1.Close();

  // Lookup tables created by the run get their rows, unlike the empty ones already present in the
  // older database, which stay empty.
  EXPECT_EQ(column(dir.file("mlaptipus.DB"), "mlaptipus_nev"),
            (std::vector<std::string>{"Szemüveg - távol", "Szemüveg - közel", "Szemüveg - Egyéb",
                                      "Kontaktlencse"}));
  EXPECT_EQ(column(dir.file("statusz.DB"), "statusz_nev"),
            (std::vector<std::string>{"Beérkezett", "Elkészült", "Ügyfél elvitte"}));
  EXPECT_EQ(charSize(dir.path(), "munkalap.DB", "tipus"), 50);
  for (const auto& t : schemaTables()) {
    EXPECT_EQ(fieldNames(dir.path(), t.name + ".DB").size(), t.fields.size()) << t.name;
  }
}

TEST(UpgradeSchema, TablesStoredInCapitalsArePresent) {
  TempDir dir;
  makeOlderDatabase(dir.path());
  upgrade(dir.path());
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    // A match at position 0 means "starts with", and the dot limits it to these two tables' files.
    // Once renamed, a file no longer matches the lower-case prefix, so it cannot be picked up
    // twice if the iteration meets it again.
    if (name.rfind("mlaptipus.", 0) == 0 || name.rfind("keretmarka.", 0) == 0) {
      std::string upper = name;
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      fs::rename(e.path(), dir.file(upper));
    }
  }
  const auto before = folderSnapshot(dir.path());
  // If the capitals were not recognised, the run would create the tables again under lower-case
  // names, and the snapshot would differ.
  EXPECT_EQ(upgrade(dir.path()).log(), quietRunLog());
  EXPECT_EQ(folderSnapshot(dir.path()), before);
}

TEST(UpgradeSchema, FailedFieldChangesAreListedInOneBoxAndTheOthersStillRun) {
  TempDir dir;
  makeOlderDatabase(dir.path());
  kalvon::test::LockHolder holder(dir.file("ugyfel_k.DB"), /*shared=*/true);
  // Without the lock the changes would succeed and the checks below would fail for a misleading
  // reason.
  ASSERT_TRUE(holder.locked());

  const RecordingHost host = upgrade(dir.path());

  const auto log = host.log();
  // Guards the indexing below: with fewer than four entries, log.size() - 4 would wrap round to a
  // huge unsigned value.
  ASSERT_GE(log.size(), 4u);
  // The log ends with the error box, the closing message, position:0 and the empty status, so the
  // message is third from the end and the box fourth. The run still reports that it is done.
  EXPECT_EQ(log[log.size() - 3], "info:Verzióváltás kész");
  const std::string& box = log[log.size() - 4];
  EXPECT_EQ(box.rfind("error:A verzióváltás következő lépései nem sikerültek:", 0), 0u) << box;
  EXPECT_EQ(host.errors().size(), 1u);
  // Each failure takes its own line in the box: the line break, the statement, then a colon and
  // the reason. The reason's wording is not checked.
  for (const auto* s : {"\r\nALTER TABLE ugyfel_k ADD ax CHAR(10);: ",
                        "\r\nALTER TABLE ugyfel_k ADD bc CHAR(10);: ",
                        "\r\nALTER TABLE ugyfel_k ADD dia CHAR(10);: "}) {
    EXPECT_NE(box.find(s), std::string::npos) << s;
  }
  // Changes before the locked table went through.
  EXPECT_EQ(fieldNames(dir.path(), "ugyfel.DB").size(), 5u);
  EXPECT_EQ(column(dir.file("munkalap.DB"), "storno"), (std::vector<std::string>{"N", "N", "N"}));
}

// The tables' changes are made side by side, each ending when it ends; the
// box still lists the failures in the order of the steps.
TEST(UpgradeSchema, FailuresAreListedInTheOrderOfTheSteps) {
  TempDir dir;
  makeOlderDatabase(dir.path());
  // The locked tables come first and last among the three checked here: ugyfel_szemuveg is changed
  // before ugyfel, and ugyfel_k after it.
  kalvon::test::LockHolder ugyfelK(dir.file("ugyfel_k.DB"), /*shared=*/true);
  kalvon::test::LockHolder szemuveg(dir.file("ugyfel_szemuveg.DB"), /*shared=*/true);
  ASSERT_TRUE(ugyfelK.locked() && szemuveg.locked());

  const RecordingHost host = upgrade(dir.path());

  ASSERT_EQ(host.errors().size(), 1u);
  const std::string box = host.errors()[0];
  std::vector<std::size_t> at;
  for (const char* s :
       {"ALTER TABLE ugyfel_szemuveg ADD lencsetipus", "ALTER TABLE ugyfel_k ADD ax",
        "ALTER TABLE ugyfel_k ADD bc", "ALTER TABLE ugyfel_k ADD dia"}) {
    // The leading line break makes the match start at an entry of the list, not somewhere inside a
    // reason text.
    at.push_back(box.find(std::string("\r\n") + s));
    EXPECT_NE(at.back(), std::string::npos) << s << " in " << box;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << box;
  // The tables between them were changed.
  EXPECT_EQ(fieldNames(dir.path(), "ugyfel.DB").size(), 5u);
  EXPECT_EQ(column(dir.file("munkalap.DB"), "storno"), (std::vector<std::string>{"N", "N", "N"}));
}

TEST(UpgradeSchema, LookupTableThatCannotBeFilledIsRemovedAndMadeWholeNextTime) {
  TempDir dir;
  execute(dir.path(), kUgyfel);
  execute(dir.path(), kUgyfelK);
  // The table's first rewrite after its CREATE TABLE, the one that adds its
  // rows, cannot make its new data file.
  kalvon::test::FaultyFileSystem failing(paradox::FileSystem::real());
  // The #2 selects the second creation of this temporary file. The first belongs to CREATE TABLE,
  // so the fault strikes when the table already exists but has no rows.
  failing.failAtPoint("create mlaptipus.DB.~kt #2", kalvon::test::Fault::DiskFull);
  RecordingHost host(dir.path());
  DatabaseSession session(host, kMissingDatabaseFolderText);
  // Set before the run opens the database. Only this session sees the faults; the later upgrade
  // and the column reads use the real files.
  session.Db1.SetFileSystem(failing);

  EXPECT_THROW(UpgradeSchema(session), kalvon::db::EDatabaseError);
  // Shows that the exception came with the planned fault; without it, an unrelated early error
  // would also satisfy EXPECT_THROW.
  EXPECT_TRUE(failing.fired());
  session.Db1.Close();
  // No file of the table may remain. An empty mlaptipus left behind would count as present on the
  // next run, and existing lookup tables are not given rows.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename().string().rfind("mlaptipus", 0), 0u) << e.path();
  }
  EXPECT_FALSE(fs::exists(dir.file("statusz.DB")));  // the procedure ended there

  EXPECT_EQ(upgrade(dir.path()).errors(), std::vector<std::string>{});
  // Only the number of rows matters here: column gives one entry per record, and four is the full
  // set of lookup rows.
  EXPECT_EQ(column(dir.file("mlaptipus.DB"), "mlaptipus").size(), 4u);
  EXPECT_EQ(column(dir.file("statusz.DB"), "statusz_nev").size(), 3u);
}

// Another version change is creating a lookup table (it holds the table's
// marker): this run stops there with a message that says so, and a later
// run, once the other has let go, completes the folder.
TEST(UpgradeSchema, LookupTableAnotherRunIsCreatingStopsTheRunWithThatReason) {
  TempDir dir;
  execute(dir.path(), kUgyfel);
  execute(dir.path(), kUgyfelK);
  kalvon::test::writeFile(dir.file("mlaptipus.~up"), "");
  {
    // The lock lives until the end of this block, so it is released before the second upgrade
    // below.
    auto held =
        paradox::FileSystem::real().lock(dir.file("mlaptipus.~up"), paradox::LockMode::Exclusive);
    RecordingHost host(dir.path());
    DatabaseSession session(host, kMissingDatabaseFolderText);
    // A try block instead of EXPECT_THROW, because both the message and the error kind are
    // examined. FAIL returns from the test and throws nothing, so the handler does not catch it.
    try {
      UpgradeSchema(session);
      FAIL() << "the run went through";
    } catch (const kalvon::db::EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("another version change is creating it"),
                std::string::npos)
          << e.what();
      EXPECT_EQ(paradox::errorKindOf(e), paradox::ErrorKind::InUse);
    }
    // The stopped run must leave the other run's marker alone and must not have started on the
    // table.
    EXPECT_TRUE(fs::exists(dir.file("mlaptipus.~up")));
    EXPECT_FALSE(fs::exists(dir.file("mlaptipus.DB")));
  }
  EXPECT_EQ(upgrade(dir.path()).errors(), std::vector<std::string>{});
  EXPECT_EQ(column(dir.file("mlaptipus.DB"), "mlaptipus").size(), 4u);
  // The later run also clears away the marker, although it found the file already there.
  EXPECT_FALSE(fs::exists(dir.file("mlaptipus.~up")));
}

// A marker no run holds, left beside a lookup table in some state: the table
// is made again only when it holds a leading part of the fixed rows and
// nothing else; a table with anything else is the shop's and stays as it is.
// The marker is gone after the run either way.
struct LeftoverCase {
  const char* what;
  const char* table;
  // Makes the table before the run (nothing: the table is missing); gets the
  // table's fixed rows' statements.
  std::function<std::vector<std::string>(std::vector<std::string> rows)> statements;
  bool kept;                       // the table's files stay byte for byte
  std::vector<std::string> names;  // the _nev values after the run; empty: the fixed ones
};

const TableDefinition& definitionOf(const std::string& table) {
  for (const auto& t : schemaTables())
    if (t.name == table) return t;
  throw std::runtime_error("no table " + table);
}

std::vector<std::string> withCreate(const std::string& table, std::vector<std::string> rows) {
  rows.insert(rows.begin(), kalvon::upgrade::OneLine(definitionOf(table).createLines()));
  return rows;
}

const LeftoverCase kLeftovers[] = {
    {"the table missing", "mlaptipus", [](auto) { return std::vector<std::string>{}; }, false, {}},
    {"the table empty", "statusz", [](auto) { return withCreate("statusz", {}); }, false, {}},
    {"a leading part of the rows",
     "mlaptipus",
     [](auto rows) {
       rows.resize(2);
       return withCreate("mlaptipus", rows);
     },
     false,
     {}},
    {"every fixed row", "statusz", [](auto rows) { return withCreate("statusz", rows); }, true, {}},
    {"a row of the shop's after the fixed ones",
     "mlaptipus",
     [](auto rows) {
       rows.push_back("INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (4,'Napszemüveg');");
       return withCreate("mlaptipus", rows);
     },
     true,
     {"Szemüveg - távol", "Szemüveg - közel", "Szemüveg - Egyéb", "Kontaktlencse", "Napszemüveg"}},
    {"the shop's row alone",
     "statusz",
     [](auto) {
       return withCreate("statusz",
                         {"INSERT INTO statusz (statusz,statusz_nev) VALUES (0,'Megrendelve');"});
     },
     true,
     {"Megrendelve"}},
    {"a fixed row the shop changed",
     "statusz",
     [](auto rows) {
       rows[1] = "INSERT INTO statusz (statusz,statusz_nev) VALUES (1,'Kész');";
       return withCreate("statusz", rows);
     },
     true,
     {"Beérkezett", "Kész", "Ügyfél elvitte"}},
};

void PrintTo(const LeftoverCase& c, std::ostream* os) {
  *os << c.table << ", " << c.what;
}

class LeftoverMarker : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverMarker, RemakesOnlyALeadingPartOfTheFixedRowsAndGoes) {
  const LeftoverCase& c = GetParam();
  TempDir dir;
  execute(dir.path(), kUgyfel);
  execute(dir.path(), kUgyfelK);
  const TableDefinition& t = definitionOf(c.table);
  execute(dir.path(), c.statements(t.lookupStatements()));
  kalvon::test::writeFile(dir.file(std::string(c.table) + ".~up"), "");
  const auto before = folderSnapshot(dir.path());

  EXPECT_EQ(upgrade(dir.path()).errors(), std::vector<std::string>{});

  EXPECT_FALSE(fs::exists(dir.file(std::string(c.table) + ".~up")));
  std::vector<std::string> expected = c.names;
  if (expected.empty())
    for (const auto& row : t.lookupRows) expected.push_back(row.name);
  EXPECT_EQ(column(dir.file(std::string(c.table) + ".DB"), std::string(c.table) + "_nev"),
            expected);
  if (c.kept) {
    const auto after = folderSnapshot(dir.path());
    for (const auto& [name, bytes] : before) {
      if (fs::path(name).stem() != c.table || name.find(".~up") != std::string::npos) continue;
      auto it = after.find(name);
      EXPECT_TRUE(it != after.end() && it->second == bytes) << name << " was changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(UpgradeSchema, LeftoverMarker, ::testing::ValuesIn(kLeftovers),
                         [](const ::testing::TestParamInfo<LeftoverCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// A CREATE TABLE of a lookup table that fails leaves no marker behind: the
// run that wrote it ends, and nothing it made stands for a later run to
// take for its own.
TEST(UpgradeSchema, LookupTableWhoseCreateFailsLeavesNoMarker) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&, kalvon::test::FaultyFileSystem&)> arm;
  } cases[] = {
      {"a folder named statusz.DB",
       [](const TempDir& dir, auto&) { fs::create_directory(dir.file("statusz.DB")); }},
      {"the disk full for its data file",
       [](const TempDir&, kalvon::test::FaultyFileSystem& failing) {
         failing.failAtPoint("create statusz.DB.~kt #1", kalvon::test::Fault::DiskFull);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    execute(dir.path(), kUgyfel);
    execute(dir.path(), kUgyfelK);
    kalvon::test::FaultyFileSystem failing(paradox::FileSystem::real());
    c.arm(dir, failing);
    RecordingHost host(dir.path());
    DatabaseSession session(host, kMissingDatabaseFolderText);
    session.Db1.SetFileSystem(failing);

    EXPECT_THROW(UpgradeSchema(session), kalvon::db::EDatabaseError);
    session.Db1.Close();
    EXPECT_FALSE(fs::exists(dir.file("statusz.~up")));
    EXPECT_EQ(column(dir.file("mlaptipus.DB"), "mlaptipus").size(), 4u);  // made before it
    EXPECT_FALSE(fs::exists(dir.file("munkalap.DB")));  // the procedure ended there
  }
}

// A lookup table left with its marker and a leading part of its fixed rows
// is removed and made again, unless one of its files is read-only: then it
// is left whole and the run says so.
TEST(UpgradeSchema, ReadOnlyLookupTableIsNeverRemoved) {
  TempDir dir;
  execute(dir.path(), kUgyfel);
  execute(dir.path(), kUgyfelK);
  auto rows = definitionOf("mlaptipus").lookupStatements();
  rows.resize(2);
  execute(dir.path(), withCreate("mlaptipus", rows));
  kalvon::test::writeFile(dir.file("mlaptipus.~up"), "");
  fs::permissions(dir.file("mlaptipus.DB"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = kalvon::test::readFile(dir.file("mlaptipus.DB"));

  RecordingHost host(dir.path());
  DatabaseSession session(host, kMissingDatabaseFolderText);
  try {
    UpgradeSchema(session);
    FAIL() << "the run went through";
  } catch (const kalvon::db::EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("mlaptipus.DB") + ": the file is read-only"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(paradox::errorKindOf(e), paradox::ErrorKind::ReadOnly);
  }
  session.Db1.Close();
  EXPECT_EQ(kalvon::test::readFile(dir.file("mlaptipus.DB")), before);
  EXPECT_TRUE(fs::exists(dir.file("mlaptipus.PX")));
}

TEST(UpgradeSchema, PlanListsTheStatementsAndChangesNothing) {
  TempDir dir;
  makeOlderDatabase(dir.path());
  const auto before = folderSnapshot(dir.path());
  RecordingHost host(dir.path());
  DatabaseSession session(host, kMissingDatabaseFolderText);
  std::vector<std::string> seen;

  const auto plan = PlanUpgrade(session, [&](const std::string& s) { seen.push_back(s); });

  ASSERT_TRUE(plan.has_value());
  const std::vector<std::string> expected = {
      "CREATE TABLE ugyfel_sz_egyeb(  ugyfel INT,  kulcs INT,  oldal CHAR(5),  sph CHAR(10),  "
      "cyl CHAR(10),  ax CHAR(10),  prism CHAR(10),  pd CHAR(10), PRIMARY KEY (ugyfel,kulcs));",
      "CREATE TABLE keretmarka(  keretmarka INT,  keretmarka_nev CHAR(25), "
      "PRIMARY KEY (keretmarka));",
      "CREATE TABLE lencsemarka(  lencsemarka INT,  lencsemarka_nev CHAR(25), "
      "PRIMARY KEY (lencsemarka));",
      "ALTER TABLE munkalap ALTER COLUMN tipus CHAR(50);",
      "ALTER TABLE munkalap ADD storno CHAR(1);",
      "UPDATE munkalap SET storno='N';",
      "ALTER TABLE ugyfel_szemuveg ADD lencsetipus CHAR(50);",
      "ALTER TABLE ugyfel ADD szuldatum CHAR(10);",
      "ALTER TABLE ugyfel ADD keret CHAR(20);",
      "ALTER TABLE ugyfel_k ADD ax CHAR(10);",
      "ALTER TABLE ugyfel_k ADD bc CHAR(10);",
      "ALTER TABLE ugyfel_k ADD dia CHAR(10);",
  };
  EXPECT_EQ(*plan, expected);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(session.Db1.Connected());
  EXPECT_EQ(host.log(), std::vector<std::string>{"folder"});
  EXPECT_EQ(folderSnapshot(dir.path()), before);
}

TEST(UpgradeSchema, PlanForAFolderWithoutTablesCreatesAllAndWidensTheNewTipus) {
  TempDir dir;
  execute(dir.path(), kUgyfel);
  execute(dir.path(), kUgyfelK);
  RecordingHost host(dir.path());
  DatabaseSession session(host, kMissingDatabaseFolderText);
  const auto plan = PlanUpgrade(session);
  ASSERT_TRUE(plan.has_value());

  std::vector<std::string> expected;
  for (const auto& t : schemaTables()) {
    expected.push_back(OneLine(t.createLines()));
    for (const auto& insert : t.lookupStatements()) expected.push_back(insert);
  }
  expected.push_back("ALTER TABLE munkalap ALTER COLUMN tipus CHAR(50);");
  for (const auto* s :
       {"ALTER TABLE ugyfel ADD szuldatum CHAR(10);", "ALTER TABLE ugyfel ADD keret CHAR(20);",
        "ALTER TABLE ugyfel_k ADD ax CHAR(10);", "ALTER TABLE ugyfel_k ADD bc CHAR(10);",
        "ALTER TABLE ugyfel_k ADD dia CHAR(10);"}) {
    expected.push_back(s);
  }
  EXPECT_EQ(*plan, expected);
  EXPECT_EQ(folderSnapshot(dir.path()).size(), 4u);  // ugyfel and ugyfel_k, .DB and .PX
}

TEST(UpgradeSchema, MissingFolderStopsBeforeAnything) {
  TempDir dir;
  RecordingHost host(dir.file("nincs"));
  DatabaseSession session(host, kMissingDatabaseFolderText);
  // A missing folder is reported through the host and the call returns normally, in contrast to a
  // missing table, which throws.
  UpgradeSchema(session);
  EXPECT_EQ(host.log(), (std::vector<std::string>{"folder", "error:Nem létező adatbázis mappa."}));
  // No value at all means that no plan could be made, which a caller can tell apart from an empty
  // plan with nothing to change.
  EXPECT_FALSE(PlanUpgrade(session).has_value());
}

// While the shop's program holds one of its engine's folder-wide files,
// the version change (and its plan) stops at the folder check with the one
// box naming it, and nothing changes; left stale, the files stop nothing.
TEST(UpgradeSchema, ShopProgramHoldingItsLockFileStopsTheRunBeforeAnything) {
  TempDir dir;
  makeOlderDatabase(dir.path());
  for (const HoldBy by : {HoldBy::Flock, HoldBy::RecordLock}) {
    for (const char* name : {"PDOXUSRS.LCK", "PARADOX.LCK", "PDOXUSRS.NET"}) {
      SCOPED_TRACE(name);
      kalvon::test::writeFile(dir.file(name), "lock");
      const auto before = folderSnapshot(dir.path());
      {
        kalvon::test::EngineFileHolder holder(dir.file(name), by);
        ASSERT_TRUE(holder.held());
        const std::string box =
            "error:A Kalvon program egy másik számítógépen még használja az "
            "adatbázist:\r\n" +
            paradox::pathInFolder(dir.path(), name) +
            "\r\nZárja be a Kalvon programot minden számítógépen, majd "
            "próbálja újra.";
        EXPECT_EQ(upgrade(dir.path()).log(), (std::vector<std::string>{"folder", box}));
        RecordingHost host(dir.path());
        DatabaseSession session(host, kMissingDatabaseFolderText);
        EXPECT_FALSE(PlanUpgrade(session).has_value());
        EXPECT_EQ(host.log(), (std::vector<std::string>{"folder", box}));
      }
      EXPECT_EQ(folderSnapshot(dir.path()), before);
    }
  }
  EXPECT_EQ(upgrade(dir.path()).log(), quietRunLog());
  EXPECT_EQ(charSize(dir.path(), "munkalap.DB", "tipus"), 50);
}

}  // namespace
