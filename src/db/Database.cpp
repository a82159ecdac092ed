// The connection, table and query objects over the table engine.
#include "db/Database.h"

#include <algorithm>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/Reindex.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/rewrite/RewritesAhead.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/sql/SqlExecutor.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"

namespace kalvon::db {

Database::Database() : fs_(&paradox::FileSystem::real()) {}
Database::~Database() = default;

std::string Database::Param(const std::string& name) const {
  const std::string want = paradox::upperAscii(name);
  for (const auto& line : Params) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && paradox::upperAscii(line.substr(0, eq)) == want)
      return line.substr(eq + 1);
  }
  return {};
}

std::string Database::Path() const {
  const std::string typed = Param("PATH");
  return typed.size() > 1 ? paradox::withoutTrailingSeparator(typed) : typed;
}

std::vector<std::string> ConnectionParams(const std::string& folder) {
  return {"PATH=" + folder, "DEFAULT DRIVER=PARADOX", "ENABLE BCD=FALSE",
          "LANGDRIVER=Pdox ANSI Hun. DC"};
}

void Database::Open() {
  if (connected_) return;
  const std::string path = Path();
  if (path.empty()) throw EDBEngineError("The connection names no folder (PATH)", ErrorKind::Other);
  if (!fs_->isDirectory(path))
    throw EDBEngineError("Database folder " + path + " does not exist", ErrorKind::Missing);
  const std::string driver = Param("DEFAULT DRIVER");
  if (!driver.empty() && paradox::upperAscii(driver) != "PARADOX")
    throw EDBEngineError("Driver " + driver + " is not supported", ErrorKind::Unsupported);
  paradox::settingsForLanguageDriver(Param("LANGDRIVER"));  // refuses an unknown driver
  paradox::recoverFolder(*fs_, path);
  connected_ = true;
}

void Database::Close() {
  if (!connected_) return;
  for (auto& c : clients_) c.second();
  connected_ = false;
}

void Database::registerClient(const void* owner, std::function<void()> onClose) {
  clients_.emplace_back(owner, std::move(onClose));
}

void Database::unregisterClient(const void* owner) {
  std::erase_if(clients_, [owner](const auto& c) { return c.first == owner; });
}

void Database::GetTableNames(std::vector<std::string>& list) {
  if (!connected_) throw EDBEngineError("The database is not open", ErrorKind::Other);
  list = paradox::listTables(*fs_, Path());
}

bool Database::TableExists(const std::string& name) {
  if (!connected_) throw EDBEngineError("The database is not open", ErrorKind::Other);
  return paradox::locateTable(*fs_, Path(), name).has_value();
}

// ---------------------------------------------------------------------------

struct Table::OpenState {
  std::unique_ptr<paradox::FileLock> lock;
  std::vector<Field> fields;
};

Table::Table(Database& db) : db_(db) {
  db_.registerClient(this, [this] { open_.reset(); });
}

Table::~Table() {
  db_.unregisterClient(this);
}

void Table::SetTableName(const std::string& name) {
  if (open_)
    throw EDBEngineError("Cannot change the table name of an open table", ErrorKind::Other);
  tableName_ = name;
}

void Table::SetExclusive(bool exclusive) {
  if (open_) throw EDBEngineError("Cannot change Exclusive of an open table", ErrorKind::Other);
  exclusive_ = exclusive;
}

bool Table::Active() const {
  return open_ != nullptr;
}

namespace {
// The table `tableName`. Unless `asItStands`, a table whose interrupted
// rewrite was held back (another program changed it since) is refused: the
// files are left for the technician to settle. Reading it as it stands is
// only for checking it (verify).
paradox::TableLocation locate(Database& db, const std::string& tableName, bool asItStands = false) {
  if (!db.Connected()) throw EDBEngineError("The database is not open", ErrorKind::Other);
  if (tableName.empty()) throw EDBEngineError("No table name is set", ErrorKind::Other);
  auto t = paradox::locateTable(db.Fs(), db.Path(), tableName);
  if (!t)
    throw EDBEngineError("Table " + tableName + " does not exist in " + db.Path(),
                         ErrorKind::Missing);
  if (!asItStands) paradox::refuseHeldReplacement(db.Fs(), t->dir, t->base);
  return *t;
}

// The engine's progress inside table `t`, passed on as the connection's.
paradox::ProgressFn progressOf(Database& db, const paradox::TableLocation& t) {
  return [&db, name = t.dbName](std::uint64_t done, std::uint64_t total) {
    if (db.OnProgress) db.OnProgress(name, done, total);
  };
}

std::vector<Field> fieldsOf(const paradox::TableHeader& h) {
  std::vector<Field> out;
  for (const auto& f : h.fields)
    out.push_back({paradox::decodeName(f.name, h.codePage), f.type, paradox::declaredSize(f)});
  return out;
}
}  // namespace

void Table::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    open_.reset();
    return;
  }
  const paradox::TableLocation t = locate(db_, tableName_);
  auto state = std::make_unique<OpenState>();
  state->lock = db_.Fs().lock(
      t.dbPath(), exclusive_ ? paradox::LockMode::Exclusive : paradox::LockMode::Shared);
  paradox::TableReader reader(db_.Fs(), t.dbPath());
  state->fields = fieldsOf(reader.header());
  open_ = std::move(state);
}

const Field& Table::FieldByName(const std::string& name) const {
  if (!open_) throw EDBEngineError("Table " + tableName_ + " is not open", ErrorKind::Other);
  for (const auto& f : open_->fields)
    if (paradox::equalsIgnoreCase(f.FieldName, name)) return f;
  throw EDBEngineError("Field '" + name + "' not found in table " + tableName_, ErrorKind::Missing);
}

void Table::GetFieldNames(std::vector<std::string>& list) {
  std::vector<std::string> names;
  if (open_) {
    for (const auto& f : open_->fields) names.push_back(f.FieldName);
  } else {
    const paradox::TableLocation t = locate(db_, tableName_);
    paradox::TableReader reader(db_.Fs(), t.dbPath());
    for (const auto& f : fieldsOf(reader.header())) names.push_back(f.FieldName);
  }
  list = std::move(names);
}

void Table::GetFields(std::vector<Field>& list) {
  if (open_) {
    list = open_->fields;
    return;
  }
  const paradox::TableLocation t = locate(db_, tableName_);
  paradox::TableReader reader(db_.Fs(), t.dbPath());
  list = fieldsOf(reader.header());
}

paradox::TableLocation Table::Location() const {
  return locate(db_, tableName_);
}

paradox::ReindexResult Table::Reindex() {
  if (open_) throw EDBEngineError("Cannot rebuild the indexes of an open table", ErrorKind::Other);
  return paradox::reindexTable(db_.Fs(), locate(db_, tableName_));
}

std::vector<std::string> Table::Verify() {
  return paradox::verifyTable(db_.Fs(), locate(db_, tableName_, true));
}

void ChangeLayout(Database& db, const std::string& table, const LayoutChange& change) {
  const paradox::TableLocation t = locate(db, table + ".DB");
  paradox::changeLayout(db.Fs(), t, change, progressOf(db, t));
}

LayoutChangesAhead::LayoutChangesAhead(
    Database& db, const std::vector<std::pair<std::string, LayoutChange>>& changes) {
  if (!db.Connected()) throw EDBEngineError("The database is not open", ErrorKind::Other);
  std::vector<paradox::RewritesAhead::Job> jobs;
  for (const auto& tableChange : changes) {
    const LayoutChange& change = tableChange.second;
    paradox::RewritesAhead::Job job{tableChange.first + ".DB", UINT64_MAX, {}};
    try {
      job.room = paradox::layoutChangeRoom(db.Fs(), locate(db, job.what), change);
    } catch (const std::exception&) {
      // Its own preparation tells what is wrong with it; it goes ahead of none.
    }
    job.prepare = [&db, what = job.what, change](const paradox::ProgressFn& progress) {
      return paradox::prepareLayoutChange(db.Fs(), locate(db, what), change, progress);
    };
    jobs.push_back(std::move(job));
  }
  ahead_ = std::make_unique<paradox::RewritesAhead>(
      std::move(jobs),
      [&db](const std::string& what, std::uint64_t done, std::uint64_t total) {
        if (db.OnProgress) db.OnProgress(what, done, total);
      },
      [&db] { return db.Fs().freeSpace(db.Path()); });
}

LayoutChangesAhead::~LayoutChangesAhead() = default;

std::unique_ptr<paradox::PreparedRewrite> LayoutChangesAhead::Take(std::size_t i) {
  return ahead_->take(i);
}

// ---------------------------------------------------------------------------

Query::Query(Database& db) : db_(db) {}
Query::~Query() = default;

void Query::ExecSQL() {
  if (!db_.Connected()) throw EDBEngineError("The database is not open", ErrorKind::Other);
  std::string text;
  for (const auto& line : SQL) {
    text += line;
    text += "\r\n";
  }
  const auto settings = paradox::settingsForLanguageDriver(db_.Param("LANGDRIVER"));
  paradox::executeSql(db_.Fs(), db_.Path(), text, settings,
                      [this](std::uint64_t done, std::uint64_t total) {
                        if (db_.OnProgress) db_.OnProgress("SQL", done, total);
                      });
}

void Query::ExecInserts(const std::vector<std::string>& statements) {
  if (!db_.Connected()) throw EDBEngineError("The database is not open", ErrorKind::Other);
  paradox::executeInserts(db_.Fs(), db_.Path(), statements,
                          [this](std::uint64_t done, std::uint64_t total) {
                            if (db_.OnProgress) db_.OnProgress("SQL", done, total);
                          });
}

}  // namespace kalvon::db
