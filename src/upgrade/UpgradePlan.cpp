// MakePlan: the reads of the version change, made in its order, and the
// steps that follow from them (see UpgradePlan.h).
#include "upgrade/UpgradePlan.h"

#include <algorithm>
#include <set>
#include <utility>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "upgrade/NameList.h"
#include "upgrade/TableChanges.h"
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
                         [&](const std::string& u) { return paradox::equalsIgnoreCase(u, t); });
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
        if (!read(
                a.table, [&] { size = openAndSize(s_); },
                [openAndSize](db::DatabaseSession& s) { openAndSize(s); }))
          return std::move(plan_);
        s_.Tbl.Close();
      }
      if (size < a.size) {
        db::LayoutChange change{a.table, {{a.field, a.size}}, {}, {}};
        addChange(a.table, WideningStatement(a.table, a.field, a.size), std::move(change));
      }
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
      addChange(a.table, a.addStatement(), {a.table, {}, {{a.field, a.size}}, {}});
      // The fill stands alone: it runs also when adding the field failed.
      if (!a.fillText.empty())
        addChange(a.table, a.fillStatement(), {a.table, {}, {}, {{a.field, a.fillText}}});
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
    paradox::FileSystem& fs = s_.Db1.Fs();
    const std::string marker = LookupMarkerPath(s_.DatabaseDir, t.name);
    try {
      if (!fs.exists(marker) || fs.isInUse(marker)) return Leftover::None;
      const auto table = paradox::locateTable(fs, s_.DatabaseDir, t.name);
      if (!table) return Leftover::NoTable;
      return heldRows(fs, *table, t) < t.lookupRows.size() ? Leftover::Unfinished : Leftover::Kept;
    } catch (const std::exception&) {
      return Leftover::None;  // cannot tell: the table and the marker stay as they are
    }
  }

  // How many of the fixed rows the table holds when it holds a leading part
  // of them and nothing else (its fields, key and files as CREATE TABLE and
  // the rows' INSERT statements make them); more than there are otherwise.
  static std::size_t heldRows(paradox::FileSystem& fs, const paradox::TableLocation& table,
                              const TableDefinition& t) {
    const std::size_t other = t.lookupRows.size() + 1;
    for (const auto& name : paradox::familyFiles(fs, table.dir, table.base)) {
      const std::string ext = paradox::upperAscii(name.substr(name.rfind('.') + 1));
      if (ext != "DB" && ext != "PX") return other;  // an index or a file the shop added
    }
    paradox::TableReader reader(fs, table.dbPath());
    const paradox::TableHeader& h = reader.header();
    if (h.fields.size() != 2 || h.keyFields != 1 || h.numRecords > t.lookupRows.size() ||
        !paradox::equalsIgnoreCase(h.fields[0].name, t.fields[0].name) ||
        !paradox::equalsIgnoreCase(h.fields[1].name, t.fields[1].name) ||
        h.fields[0].type != paradox::FieldType::Long ||
        h.fields[1].type != paradox::FieldType::Alpha ||
        h.fields[1].length() != t.charSize(t.fields[1].name))
      return other;
    const auto records = reader.readAll();
    if (records.size() > t.lookupRows.size()) return other;
    const std::size_t nameAt = static_cast<std::size_t>(h.fields[0].length());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::uint8_t* r = records[i].data();
      const LookupRow& row = t.lookupRows[i];
      if (paradox::isNullField(h.fields[0], r) || paradox::isNullField(h.fields[1], r + nameAt) ||
          paradox::decodeInteger(h.fields[0], r) != row.number ||
          paradox::alphaBytes(h.fields[1], r + nameAt) != paradox::encodeText(row.name, h.codePage))
        return other;
    }
    return records.size();
  }

  db::DatabaseSession& s_;
  Plan plan_;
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
  return paradox::pathInFolder(dir, table + ".~up");
}

}  // namespace kalvon::upgrade
