// repair DIR [TABLE]: saves every readable record of a table whose data file
// is damaged into a new, healthy table, after copying the damaged files into
// DIR/javitas-<local time>/ (see paradox/Repair.h). Without TABLE, every
// table whose records verify finds damaged is repaired. The folder is opened
// through db::Database first, so a replacement a crash left unfinished is
// finished or discarded before anything is read.
//
// The report goes to standard output, one line per finding and the totals;
// errors go to standard error. Exit status: 0 when every record was saved as
// it was, 1 when something could not be (the report's lines say what) or a
// repair failed, 2 for bad arguments or a missing folder or table.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "db/Database.h"
#include "maintenance/RebuildList.h"
#include "paradox/format/Header.h"
#include "paradox/format/LanguageDriver.h"
#include "paradox/index/IndexDef.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/Repair.h"
#include "paradox/rewrite/RepairWitness.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "upgrade/Schema.h"

namespace kalvon::cli {

namespace {

// The local time as YYYYMMDD-HHMMSS, the name of the backup folder.
std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// The layout this program knows of a shop table `name` (the tables the
// version change creates), as a structure to read the table under.
// Whether the table's header, fields included, can be read.
bool headerReads(paradox::FileSystem& fs, const std::string& dbPath) {
  try {
    (void)paradox::TableReader(fs, dbPath).header();
    return true;
  } catch (const paradox::EDatabaseError&) {
    return false;
  }
}

std::optional<paradox::BorrowedStructure> shopLayout(const std::string& name) {
  std::string base = name;
  if (base.size() > 3 && paradox::equalsIgnoreCase(base.substr(base.size() - 3), ".DB"))
    base.resize(base.size() - 3);
  for (const auto& t : kalvon::upgrade::schemaTables()) {
    if (!paradox::equalsIgnoreCase(t.name, base)) continue;
    std::vector<paradox::FieldDesc> fields;
    for (const auto& f : t.fields) {
      using paradox::FieldType;
      if (f.type == "INT")
        fields.push_back({f.name, FieldType::Long, 4});
      else if (f.type == "DATE")
        fields.push_back({f.name, FieldType::Date, 4});
      else if (f.type == "FLOAT")
        fields.push_back({f.name, FieldType::Number, 8});
      else if (f.type.rfind("CHAR(", 0) == 0)
        fields.push_back({f.name, FieldType::Alpha,
                          paradox::descriptorSize(FieldType::Alpha, std::stoi(f.type.substr(5)))});
      else
        return std::nullopt;
    }
    // As the version change leaves it: fields widened or added.
    for (const auto& a : kalvon::upgrade::fieldAdditions()) {
      if (a.table != t.name) continue;
      const auto size = paradox::descriptorSize(paradox::FieldType::Alpha, a.size);
      auto it = std::find_if(fields.begin(), fields.end(),
                             [&](const paradox::FieldDesc& f) { return f.name == a.field; });
      if (it == fields.end())
        fields.push_back({a.field, paradox::FieldType::Alpha, size});
      else if (it->type == paradox::FieldType::Alpha && it->descSize < size)
        it->descSize = size;
    }
    const paradox::TableSettings shop;
    return paradox::BorrowedStructure{
        paradox::newTableHeader(t.name + ".DB", fields,
                                static_cast<std::uint16_t>(t.keyFields.size()), shop.codePage,
                                shop.sortOrder, shop.sortOrderName),
        "the layout this program knows of the shop's " + t.name + " table"};
  }
  return std::nullopt;
}

int repair(const std::vector<std::string>& given) {
  std::vector<std::string> args;
  std::string structureFrom;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::string& a = given[i];
    if (a == "--structure-from") {
      if (i + 1 >= given.size()) return usageError("repair: --structure-from needs a table");
      structureFrom = given[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("repair: unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty() || args.size() > 2)
    return usageError("usage: repair DIR [TABLE] [--structure-from OTHER]");
  if (!structureFrom.empty() && args.size() != 2)
    return usageError("repair: --structure-from needs the TABLE it lends its structure to");
  const std::string& dir = args[0];
  if (!paradox::FileSystem::real().isDirectory(dir)) return usageError("folder not found: " + dir);
  db::Database db;
  if (!openDatabaseToChange(db, dir)) return kExitFailed;

  std::vector<std::string> names;
  if (args.size() == 2) {
    if (!db.TableExists(args[1])) return usageError("table not found: " + args[1] + " in " + dir);
    names.push_back(args[1]);
  } else {
    // The tables verify says a repair mends: damaged records, a header
    // whose fields cannot be read, an index whose .X header is lost; other
    // damage to an index alone is maintain's or reindex's to mend.
    std::vector<std::string> all;
    db.GetTableNames(all);
    for (const auto& name : all) {
      const auto t = paradox::locateTable(db.Fs(), db.Path(), name);
      if (!t) continue;
      for (const auto& p : paradox::tableProblems(db.Fs(), *t)) {
        if (!p.inData) continue;
        names.push_back(name);
        break;
      }
    }
    if (names.empty()) {
      std::cout << "No table in " << dir << " has damaged records\n";
      return kExitOk;
    }
  }

  const std::string stamp = localStamp();
  // The shop's own tables: their secondary indexes as the maintenance run
  // builds them, for an index whose .X header is lost.
  std::vector<paradox::KnownIndex> known;
  for (const auto& row : kalvon::maintenance::rebuildList())
    for (const auto& s : row.secondaries)
      known.push_back({row.tableFile, s.Name, paradox::indexFieldNames(s.Fields),
                       (s.Options & paradox::ixCaseInsensitive) != 0});
  // The structure a table whose header's fields cannot be read is read
  // under: a healthy table in DIR, or the path of one.
  std::optional<paradox::BorrowedStructure> structure;
  if (!structureFrom.empty()) {
    const auto other = paradox::locateTable(db.Fs(), dir, structureFrom);
    const std::string path = other ? other->dbPath() : structureFrom;
    try {
      structure = paradox::BorrowedStructure{paradox::TableReader(db.Fs(), path).header(),
                                             other ? other->dbName : path};
    } catch (const paradox::EDatabaseError& e) {
      std::cerr << "The structure of " << structureFrom << " cannot be read: " << e.what() << "\n";
      return kExitFailed;
    }
  }
  int status = kExitOk;
  for (const auto& name : names) {
    db::Table table(db);
    table.SetTableName(name);
    // A file of the table itself is the better witness: its index files'
    // headers, where they describe every field its header lost, before the
    // layout this program knows.
    auto borrowed = structure;
    if (!borrowed) borrowed = paradox::structureFromIndexes(db.Fs(), table.Location());
    if (!borrowed) borrowed = shopLayout(name);
    try {
      const paradox::RepairReport report =
          paradox::repairTable(db.Fs(), table.Location(), {stamp, {}, {}, known, borrowed});
      for (const auto& line : report.lines()) std::cout << line << "\n";
      std::cout.flush();
      if (report.lostSomething()) status = kExitFailed;
    } catch (const paradox::EDatabaseError& e) {
      std::cout.flush();
      std::cerr << e.what() << "\n";
      // A header whose fields cannot be read, with no structure to borrow:
      // the one way on is a healthy table of the same layout.
      if (!borrowed && paradox::errorKindOf(e) == paradox::ErrorKind::Damaged &&
          !headerReads(db.Fs(), table.Location().dbPath()))
        std::cerr << "To read its records under the fields of a healthy table of the same "
                     "layout: kalvon-upd-cli repair "
                  << dir << " " << name << " --structure-from OTHER\n";
      status = kExitFailed;
    }
  }
  return status;
}

CommandRegistrar repairCmd({"repair", "repair DIR [TABLE] [--structure-from OTHER]",
                            "saves the readable records of a damaged table into a new one, the "
                            "damaged files copied to DIR/javitas-<time>; without TABLE, every "
                            "table verify finds damaged; OTHER, a healthy table in DIR or the "
                            "path of a .DB, lends its structure to a TABLE whose header's "
                            "fields cannot be read",
                            repair});

}  // namespace
}  // namespace kalvon::cli
