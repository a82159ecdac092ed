// tables, fields, dump and sql: looking into a database folder and changing
// it one statement at a time. Each opens the folder through db::Database
// first, so a replacement a crash left unfinished is finished or discarded
// before a table is read.
#include <iostream>
#include <memory>

#include "cli/Command.h"
#include "db/Database.h"
#include "paradox/format/CodePage.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Blob.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace kalvon::cli {

namespace {

paradox::FileSystem& fs() {
  return paradox::FileSystem::real();
}

bool folderExists(const std::string& dir) {
  return fs().isDirectory(dir);
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Opens DIR through `db` and names TABLE in `table`; prints the problem and
// returns false when either is missing.
bool resolve(const std::vector<std::string>& args, db::Database& db, db::Table& table,
             int& status) {
  if (!folderExists(args[0])) {
    status = usageError("folder not found: " + args[0]);
    return false;
  }
  openDatabase(db, args[0]);
  if (!db.TableExists(args[1])) {
    status = usageError("table not found: " + args[1] + " in " + args[0]);
    return false;
  }
  table.SetTableName(args[1]);
  return true;
}

int tables(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("usage: tables DIR");
  if (!folderExists(args[0])) return usageError("folder not found: " + args[0]);
  db::Database db;
  openDatabase(db, args[0]);
  std::vector<std::string> names;
  db.GetTableNames(names);
  for (const auto& t : names) std::cout << t << "\n";
  return kExitOk;
}

int fields(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("usage: fields DIR TABLE");
  db::Database db;
  db::Table table(db);
  int status = 0;
  if (!resolve(args, db, table, status)) return status;
  std::vector<db::Field> list;
  table.GetFields(list);
  for (const auto& f : list)
    std::cout << f.FieldName << '\t' << paradox::typeName(f.DataType) << '\t' << f.Size << "\n";
  return kExitOk;
}

int dump(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("usage: dump DIR TABLE");
  db::Database db;
  db::Table table(db);
  int status = 0;
  if (!resolve(args, db, table, status)) return status;
  const paradox::TableLocation t = table.Location();
  paradox::TableReader reader(db.Fs(), t.dbPath());
  const auto& h = reader.header();
  // Text in a code page that cannot be read at all is said once, not for
  // every field of every record.
  for (const auto& f : h.fields) {
    if ((f.type == paradox::FieldType::Alpha || f.type == paradox::FieldType::Memo) &&
        !paradox::isReadableCodePage(h.codePage))
      throw paradox::EDBEngineError(
          t.dbName + ": code page " + std::to_string(h.codePage) + " is not supported",
          paradox::ErrorKind::Unsupported);
  }
  std::unique_ptr<paradox::BlobFile> blobs;
  if (auto mb = paradox::findFile(db.Fs(), t.dir, t.base + ".MB"))
    blobs = std::make_unique<paradox::BlobFile>(db.Fs(), t.dir + "/" + *mb);
  std::string line;
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    if (i) line += ',';
    line += csvField(paradox::decodeName(h.fields[i].name, h.codePage));
  }
  std::cout << line << "\n";
  const auto offsets = h.fieldOffsets();
  // A field that cannot be read is left empty and named on standard error;
  // the other fields and records are still written, and the exit status
  // tells that something was left out.
  std::uint64_t record = 0;
  bool fieldLeftOut = false;
  reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
    ++record;
    line.clear();
    for (std::size_t i = 0; i < h.fields.size(); ++i) {
      if (i) line += ',';
      try {
        line +=
            csvField(paradox::formatField(h.fields[i], rec + offsets[i], h.codePage, blobs.get()));
      } catch (const paradox::EDatabaseError& e) {
        std::cout.flush();
        std::cerr << t.dbName << ": record " << record << ", field "
                  << paradox::decodeName(h.fields[i].name, h.codePage) << ": " << e.what() << "\n";
        fieldLeftOut = true;
      }
    }
    // An empty line would be no record at all to a CSV reader.
    if (line.empty()) line = "\"\"";
    line += '\n';
    std::cout << line;
  });
  return fieldLeftOut ? kExitFailed : kExitOk;
}

int sql(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("usage: sql DIR STATEMENT");
  if (!folderExists(args[0])) return usageError("folder not found: " + args[0]);
  db::Database db;
  if (!openDatabaseToChange(db, args[0])) return kExitFailed;
  db::Query q(db);
  q.SQL = {args[1]};
  q.ExecSQL();
  db.Close();
  return kExitOk;
}

CommandRegistrar tablesCmd({"tables", "tables DIR", "the folder's tables, one a line", tables});
CommandRegistrar fieldsCmd({"fields", "fields DIR TABLE", "each field: name, TAB, type, TAB, size",
                            fields});
CommandRegistrar dumpCmd({"dump", "dump DIR TABLE", "the records as CSV (UTF-8)", dump});
CommandRegistrar sqlCmd({"sql", "sql DIR STATEMENT", "executes one local-SQL statement", sql});

}  // namespace
}  // namespace kalvon::cli
