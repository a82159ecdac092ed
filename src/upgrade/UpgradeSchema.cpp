// The version change procedure. The same walk serves the real run and the
// plan: a Step object either executes a statement or only records it, and in
// a plan the tables the run would have created are answered from the layout
// instead of the folder.
//
// A lookup table is created whole or not at all, even when the program is
// killed between its CREATE TABLE and its last row, or a row's rewrite fails
// after its commit point (the rewrite is then finished when the folder is
// opened next): a marker file "<table>.~up" stands in the folder from before
// the table is created until its last row is in. A run that finds a marker
// removes the unfinished table and the marker first; the table then counts as
// missing and is created again with all its rows.
#include "upgrade/UpgradeSchema.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "operation/ProgressForwarding.h"
#include "paradox/FileReplacement.h"
#include "paradox/FileSystem.h"
#include "paradox/Folder.h"
#include "upgrade/NameList.h"
#include "upgrade/Schema.h"
#include "upgrade/TableChanges.h"

namespace kalvon::upgrade {
namespace {

constexpr int kProgressMax = 17;
constexpr std::size_t kTablesStepped = 6;  // no step after the seventh look-up

using Failures = std::vector<std::pair<std::string, std::string>>;

class Procedure {
 public:
  Procedure(db::DatabaseSession& s, bool planOnly,
            const std::function<void(const std::string&)>& onStatement)
      : s_(s), host_(s.Host()), planOnly_(planOnly), onStatement_(onStatement) {}

  void run() {
    s_.Tbl.SetExclusive(true);  // the table is closed right after connecting
    if (!planOnly_) host_.setProgressMax(kProgressMax);

    const std::vector<std::string> unfinished = unfinishedLookupTables();
    if (!planOnly_) {
      for (const auto& table : unfinished) removeUnfinished(table);
    }
    std::vector<std::string> tables;
    s_.Db1.GetTableNames(tables);
    if (planOnly_) {
      // The run would remove these first and create them again.
      std::erase_if(tables, [&](const std::string& t) {
        return std::any_of(unfinished.begin(), unfinished.end(),
                           [&](const std::string& u) { return paradox::equalsIgnoreCase(u, t); });
      });
    }
    UpperCaseNames(tables);
    step();

    const auto& schema = schemaTables();
    for (std::size_t i = 0; i < schema.size(); ++i) {
      if (!ContainsName(tables, schema[i].name)) create(schema[i]);
      if (i < kTablesStepped) step();
    }

    if (!planOnly_) host_.setStatus("Mezők ellenőrzése", false);
    step();
    if (!planOnly_) changeAhead();

    for (const auto& a : fieldAdditions()) {
      if (a.rule == FieldRule::WidenWhenShorter) checkWidth(a);
    }
    checkFields();

    s_.Db1.Close();
    if (planOnly_) return;
    if (!failures_.empty()) host_.showError(FailedStepsMessage(failures_), BoxOwner::MainWindow);
    host_.showInfo("Verzióváltás kész");
    host_.setProgressPosition(0);
    host_.setStatus("", false);
  }

  std::vector<std::string> planned;

 private:
  void step() {
    if (!planOnly_) host_.stepProgress();
  }

  const TableDefinition* createdInThisRun(const std::string& table) const {
    if (!created_.count(table)) return nullptr;
    for (const auto& t : schemaTables()) {
      if (t.name == table) return &t;
    }
    return nullptr;
  }

  // Executes (or, in a plan, records) one statement; failures propagate.
  void execute(const std::vector<std::string>& lines) {
    if (planOnly_) {
      planned.push_back(OneLine(lines));
      if (onStatement_) onStatement_(planned.back());
      return;
    }
    s_.Qry.SQL = lines;
    s_.Qry.ExecSQL();
  }

  // The rows of a lookup table, added in one change (in a plan, each
  // statement is recorded).
  void executeInserts(const std::vector<std::string>& statements) {
    if (planOnly_) {
      for (const auto& insert : statements) execute({insert});
      return;
    }
    if (!statements.empty()) s_.Qry.ExecInserts(statements);
  }

  // A field-phase change: its failure is noted and the procedure goes on.
  void guarded(const std::string& description, const std::function<void()>& change) {
    try {
      change();
    } catch (const std::exception& e) {
      failures_.emplace_back(description, e.what());
    }
  }

  std::string markerPath(const std::string& table) const {
    return s_.DatabaseDir + "/" + table + ".~up";
  }

  // The lookup tables a run left unfinished: those with a marker that no
  // running version change holds (the run creating a table keeps its marker
  // locked until the last row is in).
  std::vector<std::string> unfinishedLookupTables() {
    std::vector<std::string> out;
    for (const auto& t : schemaTables()) {
      if (t.lookupRows.empty() || !s_.Db1.Fs().exists(markerPath(t.name))) continue;
      bool inUse = true;
      try {
        inUse = s_.Db1.Fs().isInUse(markerPath(t.name));
      } catch (const std::exception&) {
        // Cannot tell: leave the table as it is.
      }
      if (!inUse) out.push_back(t.name);
    }
    return out;
  }

  void removeMarker(const std::string& table) {
    markerLock_.reset();
    paradox::FileSystem& fs = s_.Db1.Fs();
    if (fs.exists(markerPath(table))) fs.remove(markerPath(table));
    fs.syncDir(s_.DatabaseDir);
  }

  void removeUnfinished(const std::string& table) {
    RemoveTableFiles(s_, s_.DatabaseDir, table);
    removeMarker(table);
  }

  void writeMarker(const std::string& table) {
    paradox::FileSystem& fs = s_.Db1.Fs();
    // A marker that another run holds: that run is creating the table now.
    if (fs.exists(markerPath(table)) && fs.isInUse(markerPath(table))) {
      throw db::EDBEngineError("Cannot create table " + table + " in " + s_.DatabaseDir +
                               ": another version change is creating it right now");
    }
    auto marker = fs.create(markerPath(table));
    marker->sync();
    marker->close();
    markerLock_ = fs.lock(markerPath(table), paradox::LockMode::Exclusive);
    fs.syncDir(s_.DatabaseDir);
  }

  // Whether a rewrite of the table is still pending in the folder (its
  // journal or temporary files), to be finished when the folder opens next.
  bool rewritePending(const std::string& table) {
    for (const auto& e : s_.Db1.Fs().list(s_.DatabaseDir))
      if (paradox::isReplacementFileOf(e.name, table)) return true;
    return false;
  }

  void create(const TableDefinition& t) {
    const bool lookup = !t.lookupRows.empty();
    if (lookup && !planOnly_) writeMarker(t.name);
    execute(t.createLines());
    created_.insert(t.name);
    try {
      executeInserts(t.lookupStatements());
    } catch (const std::exception& e) {
      // A later run finds no table and starts again, instead of finding one
      // with rows missing. When a row's rewrite is still pending, the marker
      // stays: the next run removes what the rewrite leaves.
      try {
        RemoveTableFiles(s_, s_.DatabaseDir, t.name);
        if (rewritePending(t.name))
          markerLock_.reset();
        else
          removeMarker(t.name);
      } catch (const std::exception& removal) {
        throw db::EDBEngineError(std::string(e.what()) + "; removing the unfinished table " +
                                 t.name + " failed too: " + removal.what());
      }
      throw;
    }
    if (lookup && !planOnly_) removeMarker(t.name);
  }

  void checkWidth(const FieldAddition& a) {
    if (const db::LayoutChange* made = planOnly_ ? nullptr : changedAhead(a.table)) {
      if (widens(*made, a.field)) tellChangedAhead(a.table);
      return;
    }
    int size = 0;
    if (const TableDefinition* t = createdInThisRun(a.table); t && planOnly_) {
      size = t->charSize(a.field);
    } else {
      s_.Tbl.SetTableName(a.table + ".DB");
      s_.Tbl.Open();
      size = s_.Tbl.FieldByName(a.field).Size;
    }
    if (size < a.size) {
      if (s_.Tbl.Active()) s_.Tbl.Close();
      const std::string statement = WideningStatement(a.table, a.field, a.size);
      if (planOnly_) {
        execute({statement});
      } else {
        guarded(statement, [&] { WidenCharField(s_, a.table, a.field, a.size); });
      }
    }
    if (s_.Tbl.Active()) s_.Tbl.Close();
  }

  // What of a table's field-phase changes are still to make, as one
  // rewrite: nullopt when there are none, or when the table cannot be read
  // (its changes are then made one by one and each failure told on its own).
  std::optional<db::LayoutChange> combinedChange(const std::string& table) {
    db::LayoutChange change{table, {}, {}};
    try {
      std::vector<std::string> names;
      s_.Tbl.SetTableName(table + ".DB");
      s_.Tbl.Open();
      for (const auto& a : fieldAdditions()) {
        if (a.table != table) continue;
        if (a.rule == FieldRule::WidenWhenShorter) {
          if (s_.Tbl.FieldByName(a.field).Size < a.size) change.widen.emplace_back(a.field, a.size);
        } else {
          if (names.empty()) {
            s_.Tbl.GetFieldNames(names);
            UpperCaseNames(names);
          }
          if (!ContainsName(names, a.field)) change.add.push_back({a.field, a.size, a.fillText});
        }
      }
      s_.Tbl.Close();
    } catch (const std::exception&) {
      if (s_.Tbl.Active()) s_.Tbl.Close();
      return std::nullopt;
    }
    if (change.widen.empty() && change.add.empty()) return std::nullopt;
    return change;
  }

  // Every table the field phase changes is changed in one rewrite (each
  // change alone would rewrite the whole table and its indexes again)
  // before the walk reaches it, side by side with the others. The walk
  // takes each one's outcome at the place where its change used to be
  // made, so that it reports as before. A failed rewrite leaves the table as
  // it was, and the walk then makes its changes one by one.
  void changeAhead() {
    std::vector<db::LayoutChange> changes;
    std::set<std::string> seen;
    for (const auto& a : fieldAdditions()) {
      if (!seen.insert(a.table).second) continue;
      if (auto change = combinedChange(a.table)) changes.push_back(std::move(*change));
    }
    if (changes.empty()) return;
    const std::vector<std::exception_ptr> outcomes = db::ChangeLayouts(s_.Db1, changes);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      Ahead a{std::move(changes[i]), true, {}};
      if (outcomes[i]) {
        try {
          std::rethrow_exception(outcomes[i]);
        } catch (const paradox::EUnfinishedReplacement& e) {
          // The changes are in and will be finished when the folder is
          // opened next; trying them one by one would only report them as
          // present.
          a.unfinished = e.what();
        } catch (const std::exception&) {
          a.in = false;
        }
      }
      const std::string table = a.change.table;
      ahead_[table] = std::move(a);
    }
  }

  // The table's changes made ahead, when they are in (or finished when the
  // folder is opened next): the walk then neither reads nor changes it.
  const db::LayoutChange* changedAhead(const std::string& table) const {
    const auto it = ahead_.find(table);
    return it != ahead_.end() && it->second.in ? &it->second.change : nullptr;
  }

  static bool widens(const db::LayoutChange& change, const std::string& field) {
    return std::any_of(change.widen.begin(), change.widen.end(),
                       [&](const auto& w) { return w.first == field; });
  }
  static bool adds(const db::LayoutChange& change, const std::string& field) {
    return std::any_of(change.add.begin(), change.add.end(),
                       [&](const auto& f) { return f.name == field; });
  }

  // At the first step of a table changed ahead that the walk reaches: a
  // rewrite that is finished only when the folder is opened next is told
  // there, with the statements it stands for.
  void tellChangedAhead(const std::string& table) {
    Ahead& a = ahead_.at(table);
    if (!a.unfinished.empty()) {
      std::string statements;
      auto append = [&](const std::string& statement) {
        if (statement.empty()) return;
        if (!statements.empty()) statements += ' ';
        statements += statement;
      };
      for (const auto& [field, size] : a.change.widen)
        append(WideningStatement(table, field, size));
      for (const auto& f : fieldAdditions()) {
        if (f.table != table || f.rule != FieldRule::AddWhenMissing || !adds(a.change, f.field))
          continue;
        append(f.addStatement());
        append(f.fillStatement());
      }
      failures_.emplace_back(statements, a.unfinished);
      a.unfinished.clear();
    }
  }

  std::vector<std::string> fieldNames(const std::string& table) {
    std::vector<std::string> names;
    if (const TableDefinition* t = createdInThisRun(table); t && planOnly_) {
      for (const auto& f : t->fields) names.push_back(f.name);
    } else {
      s_.Tbl.SetTableName(table + ".DB");
      s_.Tbl.GetFieldNames(names);
    }
    UpperCaseNames(names);
    return names;
  }

  void checkFields() {
    const auto& additions = fieldAdditions();
    std::string currentTable;
    std::vector<std::string> names;
    for (const auto& a : additions) {
      if (a.rule != FieldRule::AddWhenMissing) continue;
      const db::LayoutChange* made = planOnly_ ? nullptr : changedAhead(a.table);
      if (a.table != currentTable) {
        currentTable = a.table;
        names = made ? std::vector<std::string>{} : fieldNames(a.table);
      }
      step();
      if (made) {
        if (adds(*made, a.field)) tellChangedAhead(a.table);
        continue;
      }
      if (ContainsName(names, a.field)) continue;
      for (const auto& statement : {a.addStatement(), a.fillStatement()}) {
        if (statement.empty()) continue;
        // Each change stands alone: the fill runs even when adding failed.
        guarded(statement, [&] { execute({statement}); });
      }
    }
  }

  db::DatabaseSession& s_;
  OperationHost& host_;
  const bool planOnly_;
  const std::function<void(const std::string&)> onStatement_;
  std::set<std::string> created_;
  struct Ahead {
    db::LayoutChange change;
    bool in = true;          // made, or finished when the folder is opened next
    std::string unfinished;  // then why only then, until the walk tells it
  };
  std::map<std::string, Ahead> ahead_;  // each table's changes, made before the walk
  Failures failures_;
  std::unique_ptr<paradox::FileLock> markerLock_;  // while a lookup table is being created
};

}  // namespace

std::string OneLine(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " ") + line;
  return text;
}

std::string FailedStepsMessage(const std::vector<std::pair<std::string, std::string>>& failures) {
  std::string text = "A verzióváltás következő lépései nem sikerültek:";
  for (const auto& [statement, message] : failures) text += "\r\n" + statement + ": " + message;
  return text;
}

void UpgradeSchema(db::DatabaseSession& s) {
  if (!s.ConnectDatabase()) return;
  ForwardWorkProgress forward(s.Db1.OnProgress, s.Host());
  Procedure(s, false, {}).run();
}

std::optional<std::vector<std::string>> PlanUpgrade(
    db::DatabaseSession& s, const std::function<void(const std::string&)>& onStatement) {
  if (!s.ConnectDatabase()) return std::nullopt;
  Procedure procedure(s, true, onStatement);
  procedure.run();
  return std::move(procedure.planned);
}

}  // namespace kalvon::upgrade
