// sqlite_peer: the same shop database in SQLite, so that bench/run can set
// our index rebuild and version change beside what SQLite takes for the same
// work on the same rows.
//
//   sqlite_peer load PARADOX_DIR SQLITE_FILE
//       copies every table of the folder into a new SQLite file: the same
//       fields (INT, CHAR(n), DATE, FLOAT as in the shop's CREATE TABLE
//       statements), the same primary key and the same secondary indexes,
//       read from the tables' .X files (COLLATE NOCASE on the text fields of
//       a case-insensitive index), in 64 KiB pages. Not meant to be timed.
//   sqlite_peer reindex SQLITE_FILE
//       REINDEX of each table of the maintenance run's list, one statement
//       (and one commit) per table, as the maintenance run commits per table.
//   sqlite_peer upgrade SQLITE_FILE
//       the version change the SQLite way, in one transaction: the missing
//       tables of the current layout are created (with their lookup rows),
//       and every table that gains or widens a field is rebuilt as SQLite's
//       documentation prescribes for a change ALTER TABLE cannot make:
//       CREATE TABLE of the new layout, INSERT ... SELECT, its indexes
//       created again on the new table; once every table is copied, DROP
//       TABLE of the old ones and ALTER TABLE ... RENAME of the new ones.
//   sqlite_peer tables maintain|upgrade
//       the base names of the tables the maintenance run rebuilds, or of
//       those the version change rewrites (gains or widens a field on), one
//       a line; bench/run copies their files for its floor measurement.
//
// Each command prints its own wall time on standard error; bench/run
// measures the process from outside (wall, CPU, peak memory).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "maintenance/RebuildList.h"
#include "paradox/format/CodePage.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "upgrade/Schema.h"

namespace {

using paradox::FieldDesc;
using paradox::FieldType;

// A thin owner of a connection that throws on every failure.
class Db {
 public:
  explicit Db(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path + ": " + msg);
    }
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw std::runtime_error("SQLite: " + msg + " in: " + sql);
    }
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error("SQLite: " + std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    return st;
  }
  // The rows of a query, every column as text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* st = prepare(sql);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

std::string quoted(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string textLiteral(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    q += c;
    if (c == '\'') q += c;
  }
  q += '\'';
  return q;
}

std::string sqlType(const FieldDesc& f) {
  switch (f.type) {
    case FieldType::Alpha:
      return "CHAR(" + std::to_string(f.descSize) + ")";
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::AutoInc:
      return "INT";
    case FieldType::Date:
      return "DATE";
    case FieldType::Number:
    case FieldType::Currency:
      return "FLOAT";
    case FieldType::Logical:
      return "BOOLEAN";
    default:
      return "BLOB";
  }
}

void bindField(sqlite3_stmt* st, int col, const FieldDesc& f, const std::uint8_t* p,
               std::uint16_t codePage) {
  if (paradox::isNullField(f, p)) {
    sqlite3_bind_null(st, col);
    return;
  }
  switch (f.type) {
    case FieldType::Alpha: {
      const std::string text = paradox::decodeText(paradox::alphaBytes(f, p), codePage);
      sqlite3_bind_text(st, col, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      return;
    }
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::AutoInc:
    case FieldType::Logical:
      sqlite3_bind_int64(st, col, paradox::decodeInteger(f, p));
      return;
    case FieldType::Date: {
      int y = 0, m = 0, d = 0;
      paradox::dateFromDays(static_cast<std::int32_t>(paradox::decodeInteger(f, p)), y, m, d);
      char buf[16];
      const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
      sqlite3_bind_text(st, col, buf, n, SQLITE_TRANSIENT);
      return;
    }
    case FieldType::Number:
    case FieldType::Currency:
      sqlite3_bind_double(st, col, paradox::decodeDouble(p));
      return;
    default:
      sqlite3_bind_blob(st, col, p, f.length(), SQLITE_TRANSIENT);
      return;
  }
}

// Copies one Paradox table, then creates its secondary indexes.
void loadTable(Db& db, const paradox::TableLocation& loc) {
  auto& fs = paradox::FileSystem::real();
  paradox::TableReader reader(fs, loc.dbPath());
  const paradox::TableHeader& h = reader.header();
  const std::string table = quoted(loc.base);
  std::string create = "CREATE TABLE " + table + " (";
  std::string insert = "INSERT INTO " + table + " VALUES (";
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    create += i ? ", " : "";
    create += quoted(h.fields[i].name) + " " + sqlType(h.fields[i]);
    insert += i ? ",?" : "?";
  }
  if (h.keyFields > 0) {
    create += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < h.keyFields; ++i) {
      create += i ? "," : "";
      create += quoted(h.fields[i].name);
    }
    create += ")";
  }
  db.exec(create + ")");
  sqlite3_stmt* st = db.prepare(insert + ")");
  const auto offsets = h.fieldOffsets();
  reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
    for (std::size_t i = 0; i < h.fields.size(); ++i)
      bindField(st, static_cast<int>(i + 1), h.fields[i], rec + offsets[i], h.codePage);
    if (sqlite3_step(st) != SQLITE_DONE)
      throw std::runtime_error("SQLite: " + std::string(sqlite3_errmsg(db.handle())) +
                               " while loading " + loc.dbName);
    sqlite3_reset(st);
  });
  sqlite3_finalize(st);

  for (const auto& ix : paradox::listSecondaryIndexes(fs, loc)) {
    std::string name =
        ix.def.name.empty() ? loc.base + "_x" + std::to_string(ix.slot) : ix.def.name;
    std::string sql = "CREATE INDEX " + quoted(name) + " ON " + table + " (";
    for (std::size_t i = 0; i < ix.def.fieldNumbers.size(); ++i) {
      const FieldDesc& f = h.fields.at(static_cast<std::size_t>(ix.def.fieldNumbers[i] - 1));
      sql += i ? ", " : "";
      sql += quoted(f.name);
      if (ix.def.caseInsensitive && f.type == FieldType::Alpha) sql += " COLLATE NOCASE";
      if (ix.def.descending) sql += " DESC";
    }
    db.exec(sql + ")");
  }
}

int load(const std::string& dir, const std::string& file) {
  auto& fs = paradox::FileSystem::real();
  std::remove(file.c_str());
  Db db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Large pages: a sixteenth of the system calls of the default 4 KiB ones
  // for the same bytes (see bench/README.md, "The SQLite peer").
  db.exec("PRAGMA page_size=65536; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  std::uint64_t tables = 0;
  for (const auto& name : paradox::listTables(fs, dir)) {
    auto loc = paradox::locateTable(fs, dir, name);
    if (!loc) continue;
    loadTable(db, *loc);
    ++tables;
  }
  db.exec("COMMIT; PRAGMA journal_mode=DELETE");
  std::cerr << "loaded " << tables << " tables into " << file << "\n";
  return 0;
}

// The base names of the maintenance run's tables.
std::vector<std::string> rebuildTables() {
  std::vector<std::string> out;
  for (const auto& row : kalvon::maintenance::rebuildList())
    out.push_back(paradox::stripDbExtension(row.tableFile));
  return out;
}

bool hasTable(Db& db, const std::string& name) {
  return !db.rows("SELECT 1 FROM sqlite_schema WHERE type='table' AND name=" +
                  [&] {
                    std::string s = "'";
                    for (char c : name) s += c == '\'' ? std::string("''") : std::string(1, c);
                    return s + "' COLLATE NOCASE";
                  }())
              .empty();
}

int reindex(const std::string& file) {
  Db db(file);
  for (const auto& t : rebuildTables())
    if (hasTable(db, t)) db.exec("REINDEX " + quoted(t));
  return 0;
}

struct Column {
  std::string name, type;
  int pk = 0;  // place in the primary key, 0 when not a key field
};

std::vector<Column> columnsOf(Db& db, const std::string& table) {
  std::vector<Column> out;
  for (auto& r : db.rows("PRAGMA table_info(" + quoted(table) + ")"))
    out.push_back({r[1], r[2], std::stoi(r[5])});
  return out;
}

bool sameName(const std::string& a, const std::string& b) {
  return paradox::equalsIgnoreCase(a, b);
}

// The first half of the rebuild of one table to `columns` (the old ones,
// widened, then the added ones); `fill` gives the value of an added column
// for the rows present (empty: NULL). The rows are copied into TABLE_new
// (keyed by the same fields and, like the old table, WITHOUT ROWID when the
// old one is) and the table's indexes are made again on it, after the old
// indexes are dropped so that the new ones can take their names. The old
// table is dropped and the new one renamed by finishRebuild(), after every
// table is copied: the pages a DROP frees would otherwise be taken by the
// next copy, and the rollback journal would have to save their old content
// first (see bench/README.md, "The SQLite peer").
void copyIntoNewLayout(Db& db, const std::string& table, const std::vector<Column>& oldColumns,
                       const std::vector<Column>& columns,
                       const std::map<std::string, std::string>& fill) {
  const auto indexes = db.rows(
      "SELECT name, sql FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL AND tbl_name=" +
      textLiteral(table));
  const auto oldSql =
      db.rows("SELECT sql FROM sqlite_schema WHERE type='table' AND name=" + textLiteral(table));
  const bool withoutRowid =
      !oldSql.empty() && oldSql[0][0].find("WITHOUT ROWID") != std::string::npos;
  const std::string fresh = table + "_new";
  std::string create = "CREATE TABLE " + quoted(fresh) + " (";
  std::vector<std::pair<int, std::string>> key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    create += i ? ", " : "";
    create += quoted(columns[i].name) + " " + columns[i].type;
    if (columns[i].pk) key.emplace_back(columns[i].pk, columns[i].name);
  }
  std::sort(key.begin(), key.end());
  if (!key.empty()) {
    create += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < key.size(); ++i) {
      create += i ? "," : "";
      create += quoted(key[i].second);
    }
    create += ")";
  }
  db.exec(create + (withoutRowid && !key.empty() ? ") WITHOUT ROWID" : ")"));
  std::string into, select;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const bool old = i < oldColumns.size();
    auto f = fill.find(columns[i].name);
    if (!old && f == fill.end()) continue;
    into += (into.empty() ? "" : ", ") + quoted(columns[i].name);
    select +=
        (select.empty() ? "" : ", ") + (old ? quoted(columns[i].name) : "'" + f->second + "'");
  }
  db.exec("INSERT INTO " + quoted(fresh) + " (" + into + ") SELECT " + select + " FROM " +
          quoted(table));
  // The index statements as the load wrote them: CREATE INDEX "x" ON "t" (...).
  const std::string on = " ON " + quoted(table) + " (";
  for (const auto& ix : indexes) {
    std::string sql = ix[1];
    const auto at = sql.find(on);
    if (at == std::string::npos) throw std::runtime_error("cannot move index: " + sql);
    sql.replace(at, on.size(), " ON " + quoted(fresh) + " (");
    db.exec("DROP INDEX " + quoted(ix[0]));
    db.exec(sql);
  }
}

void finishRebuild(Db& db, const std::string& table) {
  db.exec("DROP TABLE " + quoted(table));
  db.exec("ALTER TABLE " + quoted(table + "_new") + " RENAME TO " + quoted(table));
}

int upgrade(const std::string& file) {
  Db db(file);
  db.exec("BEGIN");
  for (const auto& t : kalvon::upgrade::schemaTables()) {
    if (hasTable(db, t.name)) continue;
    std::string create;
    for (const auto& line : t.createLines()) create += line + "\n";
    db.exec(create);
    for (const auto& row : t.lookupStatements()) db.exec(row);
  }
  // The field additions, gathered per table in the order they first appear.
  std::vector<std::string> order, rebuilt;
  for (const auto& a : kalvon::upgrade::fieldAdditions())
    if (std::find(order.begin(), order.end(), a.table) == order.end()) order.push_back(a.table);
  for (const auto& table : order) {
    const std::vector<Column> oldColumns = columnsOf(db, table);
    if (oldColumns.empty()) throw std::runtime_error("no table " + table + " in " + file);
    std::vector<Column> columns = oldColumns;
    std::map<std::string, std::string> fill;
    bool changed = false;
    for (const auto& a : kalvon::upgrade::fieldAdditions()) {
      if (a.table != table) continue;
      const std::string type = "CHAR(" + std::to_string(a.size) + ")";
      auto it = std::find_if(columns.begin(), columns.end(),
                             [&](const Column& c) { return sameName(c.name, a.field); });
      if (a.rule == kalvon::upgrade::FieldRule::WidenWhenShorter) {
        if (it == columns.end()) continue;
        int size = 0;
        std::sscanf(it->type.c_str(), "CHAR(%d)", &size);
        if (size >= a.size) continue;
        it->type = type;
        changed = true;
      } else if (it == columns.end()) {
        columns.push_back({a.field, type, 0});
        if (!a.fillText.empty()) fill[a.field] = a.fillText;
        changed = true;
      }
    }
    if (!changed) continue;
    copyIntoNewLayout(db, table, oldColumns, columns, fill);
    rebuilt.push_back(table);
  }
  for (const auto& table : rebuilt) finishRebuild(db, table);
  db.exec("COMMIT");
  return 0;
}

int tables(const std::string& which) {
  std::vector<std::string> names;
  if (which == "maintain") {
    names = rebuildTables();
  } else if (which == "upgrade") {
    for (const auto& a : kalvon::upgrade::fieldAdditions())
      if (std::find(names.begin(), names.end(), a.table) == names.end()) names.push_back(a.table);
  } else {
    throw std::runtime_error("tables takes maintain or upgrade");
  }
  for (const auto& n : names) std::cout << n << "\n";
  return 0;
}

int usage() {
  std::cerr << "usage: sqlite_peer load PARADOX_DIR SQLITE_FILE\n"
               "       sqlite_peer reindex SQLITE_FILE\n"
               "       sqlite_peer upgrade SQLITE_FILE\n"
               "       sqlite_peer tables maintain|upgrade\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  try {
    if (args.size() == 3 && args[0] == "load")
      rc = load(args[1], args[2]);
    else if (args.size() == 2 && args[0] == "reindex")
      rc = reindex(args[1]);
    else if (args.size() == 2 && args[0] == "upgrade")
      rc = upgrade(args[1]);
    else if (args.size() == 2 && args[0] == "tables")
      return tables(args[1]);
    else
      return usage();
  } catch (const std::exception& e) {
    std::cerr << "sqlite_peer: " << e.what() << "\n";
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cerr << args[0] << ": " << took.count() << " s\n";
  return rc;
}
