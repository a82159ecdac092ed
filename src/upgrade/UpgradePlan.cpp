// MakePlan: the reads of the version change, made in its order, and the
// steps that follow from them (see UpgradePlan.h).
#include "upgrade/UpgradePlan.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "db/LookupTable.h"
#include "db/Names.h"
#include "db/TableFiles.h"
#include "upgrade/NameList.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::upgrade {
namespace {

constexpr int kProgressMax = 17;
constexpr std::size_t kTablesStepped = 6;  // no step after the seventh look-up
const char* const kCheckingFields = "Mezők ellenőrzése";

class Planner {
 public:
  explicit Planner(db::DatabaseSession& s) : s_(s) {}

  Plan make() {
    s_.Tbl.SetExclusive(true);  // the table is closed right after connecting
    add(Step::Kind::SetProgressMax).progressMax = kProgressMax;

    // A lookup table a stopped run left half made is removed first, and
    // then counts as missing: it is created again with all its rows. The
    // marker of one that stays goes.
    std::vector<std::string> unfinished;
    for (const auto& t : schemaTables()) {
      switch (leftover(t)) {
        case Leftover::None:
          break;
        case Leftover::Unfinished:
          unfinished.push_back(t.name);
          add(Step::Kind::RemoveUnfinished).table = t.name;
          break;
        case Leftover::NoTable:
        case Leftover::Kept:
          add(Step::Kind::RemoveMarker).table = t.name;
          break;
      }
    }

    std::vector<std::string> tables;
    if (!read(
            "", [&] { tables = tableNames(s_); }, [](db::DatabaseSession& s) { tableNames(s); }))
      return std::move(plan_);
    std::erase_if(tables, [&](const std::string& t) {
      return std::any_of(unfinished.begin(), unfinished.end(),
                         [&](const std::string& u) { return db::equalsIgnoreCase(u, t); });
    });
    UpperCaseNames(tables);
    add(Step::Kind::StepProgress);

    const auto& schema = schemaTables();
    for (std::size_t i = 0; i < schema.size(); ++i) {
      if (!ContainsName(tables, schema[i].name)) {
        Step& create = add(Step::Kind::CreateTable);
        create.table = schema[i].name;
        create.definition = &schema[i];
      }
      if (i < kTablesStepped) add(Step::Kind::StepProgress);
    }

    add(Step::Kind::SetStatus).text = kCheckingFields;
    add(Step::Kind::StepProgress);

    for (const auto& a : fieldAdditions()) {
      if (a.rule != FieldRule::WidenWhenShorter) continue;
      int size = 0;
      if (const TableDefinition* t = plan_.created(a.table)) {
        size = t->charSize(a.field);
      } else {
        // munkalap opened exclusively, as the procedure opens it: another
        // program holding it, or a missing field, ends the procedure here.
        auto openAndSize = [table = a.table, field = a.field](db::DatabaseSession& s) {
          s.Tbl.SetTableName(table + ".DB");
          s.Tbl.Open();
          return s.Tbl.FieldByName(field).Size;
        };
        // The field list read with it serves the field phase's look-up: the
        // plan changes nothing in between.
        if (!read(
                a.table,
                [&] {
                  size = openAndSize(s_);
                  s_.Tbl.GetFieldNames(fieldsRead_[a.table]);
                },
                [openAndSize](db::DatabaseSession& s) { openAndSize(s); }))
          return std::move(plan_);
        s_.Tbl.Close();
      }
      if (size < a.size)
        addChange(a.table, a.widenStatement(), db::LayoutChange().widenAlpha(a.field, a.size));
    }

    std::string current;
    std::vector<std::string> names;
    for (const auto& a : fieldAdditions()) {
      if (a.rule != FieldRule::AddWhenMissing) continue;
      if (a.table != current) {
        current = a.table;
        if (!fieldNames(a.table, names)) return std::move(plan_);
      }
      add(Step::Kind::StepProgress);
      if (ContainsName(names, a.field)) continue;
      addChange(a.table, a.addStatement(), db::LayoutChange().addAlpha(a.field, a.size));
      // The fill stands alone: it runs also when adding the field failed.
      if (!a.fillText.empty())
        addChange(a.table, a.fillStatement(), db::LayoutChange().setText(a.field, a.fillText));
    }
    return std::move(plan_);
  }

 private:
  static std::vector<std::string> tableNames(db::DatabaseSession& s) {
    std::vector<std::string> tables;
    s.Db1.GetTableNames(tables);
    return tables;
  }

  Step& add(Step::Kind kind) {
    plan_.steps.emplace_back();
    plan_.steps.back().kind = kind;
    return plan_.steps.back();
  }

  void addChange(const std::string& table, std::string statement, db::LayoutChange change) {
    Step& step = add(Step::Kind::ChangeTable);
    step.table = table;
    step.text = std::move(statement);
    step.change = std::move(change);
  }

  // Makes a read of the procedure. When it fails, the plan ends with it:
  // a Check step that makes it again, and false.
  bool read(const std::string& table, const std::function<void()>& now,
            std::function<void(db::DatabaseSession&)> again) {
    try {
      now();
      return true;
    } catch (const std::exception&) {
      Step& check = add(Step::Kind::Check);
      check.table = table;
      check.read = std::move(again);
      check.failure = std::current_exception();
      if (s_.Tbl.Active()) s_.Tbl.Close();
      return false;
    }
  }

  // The field names of a table, upper-cased; false when the read failed.
  bool fieldNames(const std::string& table, std::vector<std::string>& names) {
    names.clear();
    if (const TableDefinition* t = plan_.created(table)) {
      for (const auto& f : t->fields) names.push_back(f.name);
    } else if (const auto known = fieldsRead_.find(table); known != fieldsRead_.end()) {
      names = known->second;
    } else {
      auto list = [table](db::DatabaseSession& s) {
        std::vector<std::string> l;
        s.Tbl.SetTableName(table + ".DB");
        s.Tbl.GetFieldNames(l);
        return l;
      };
      if (!read(
              table, [&] { names = list(s_); }, [list](db::DatabaseSession& s) { list(s); }))
        return false;
    }
    UpperCaseNames(names);
    return true;
  }

  // What a marker no running version change holds (the run creating a
  // table keeps its marker locked until the last row is in) says of its
  // table, judged by what the table holds now: a run stopped before the
  // CREATE TABLE, or after it but before the last row, left at most a
  // leading part of the fixed rows. A table that holds anything else has
  // been worked on since and is the shop's.
  enum class Leftover {
    None,        // no marker, or one another run holds, or one that cannot be judged
    NoTable,     // the marker alone: it goes, the table is created as missing
    Unfinished,  // a leading part of the fixed rows: removed and created again whole
    Kept,        // every fixed row, or anything else: the table stays, the marker goes
  };

  Leftover leftover(const TableDefinition& t) {
    if (t.lookupRows.empty()) return Leftover::None;
    const std::string marker = LookupMarkerPath(s_.DatabaseDir, t.name);
    try {
      if (!db::MarkerPresent(s_.Db1, marker) || db::MarkerHeldElsewhere(s_.Db1, marker))
        return Leftover::None;
      if (!s_.Db1.TableExists(t.name)) return Leftover::NoTable;
      const db::LookupLayout layout{t.fields[0].name, t.fields[1].name,
                                    t.charSize(t.fields[1].name)};
      std::vector<db::LookupRecord> rows;
      for (const auto& row : t.lookupRows) rows.push_back({row.number, row.name});
      const auto held = db::LeadingLookupRows(s_.Db1, t.name, layout, rows);
      return held && *held < rows.size() ? Leftover::Unfinished : Leftover::Kept;
    } catch (const std::exception&) {
      return Leftover::None;  // cannot tell: the table and the marker stay as they are
    }
  }

  db::DatabaseSession& s_;
  Plan plan_;
  std::map<std::string, std::vector<std::string>> fieldsRead_;  // of tables read open
};

}  // namespace

std::vector<std::string> Plan::statements() const {
  std::vector<std::string> out;
  for (const auto& step : steps) {
    if (step.kind == Step::Kind::CreateTable) {
      out.push_back(OneLine(step.definition->createLines()));
      for (const auto& insert : step.definition->lookupStatements()) out.push_back(insert);
    } else if (step.kind == Step::Kind::ChangeTable) {
      out.push_back(step.text);
    }
  }
  return out;
}

const TableDefinition* Plan::created(const std::string& table) const {
  for (const auto& step : steps)
    if (step.kind == Step::Kind::CreateTable && step.table == table) return step.definition;
  return nullptr;
}

bool Plan::endsInFailure() const {
  return !steps.empty() && steps.back().kind == Step::Kind::Check;
}

Plan MakePlan(db::DatabaseSession& s) {
  return Planner(s).make();
}

std::string LookupMarkerPath(const std::string& dir, const std::string& table) {
  return db::pathInFolder(dir, table + ".~up");
}

}  // namespace kalvon::upgrade
