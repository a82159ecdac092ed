// The version change: its plan (UpgradePlan.h) carried out step by step.
//
// The steps run in the plan's order. A CREATE TABLE and its lookup rows,
// and a read that failed while planning, end the procedure when they fail;
// each change of the field phase is protected on its own: its failure is
// noted, listed in one box at the end, and the walk goes on.
//
// A table's changes of the field phase are made in one rewrite, at its
// first change: each change alone would rewrite the whole table and its
// indexes again. When that rewrite fails before its commit point, the
// table is as it was and its changes are made one by one at their own
// steps, each failure told with its own statement. The rewrites of the
// tables that exist before the run are prepared ahead, from the walk's
// first one on, only as far as the disk has room for all of them not yet
// taken (db::LayoutChangesAhead), so that a run that fits one rewrite after
// another fits with threads too; each is committed only when the walk
// reaches its table, so a step that ends the
// procedure leaves every later table untouched, as a walk that prepared
// nothing ahead would. Without threads to spare, each is prepared where it
// is committed.
//
// A lookup table is created whole or not at all, even when the program is
// killed between its CREATE TABLE and its last row, or a row's rewrite fails
// after its commit point (the rewrite is then finished when the folder is
// opened next): a marker file "<table>.~up" stands in the folder from before
// the table is created until its last row is in, and goes with the run that
// wrote it when its CREATE TABLE fails. A run that finds a marker no other
// run holds removes the table and the marker first only when the table holds
// a leading part of the fixed rows and nothing else: the table then counts as
// missing and is created again with all its rows. Beside a table that holds
// anything else (the shop's rows since), or none, only the marker goes.
//
// The run holds the folder's claim (db/OperationClaim.h) from before it
// reads the folder to its end: a version change or a maintenance started
// meanwhile refuses at once, as this one does beside a running one.
#include "upgrade/UpgradeSchema.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "db/OperationClaim.h"
#include "db/TableFiles.h"
#include "host/ProgressForwarding.h"
#include "upgrade/UpgradePlan.h"

namespace kalvon::upgrade {
namespace {

using Failures = std::vector<std::pair<std::string, std::string>>;

class Walk {
 public:
  Walk(db::DatabaseSession& s, const Plan& plan) : s_(s), host_(s.Host()), plan_(plan) {}

  void run() {
    prepareAhead();
    for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
      const Step& step = plan_.steps[i];
      switch (step.kind) {
        case Step::Kind::SetProgressMax:
          host_.setProgressMax(step.progressMax);
          break;
        case Step::Kind::RemoveUnfinished:
          db::RemoveTableFiles(s_.Db1, step.table);
          removeMarker(step.table);
          break;
        case Step::Kind::RemoveMarker:
          removeMarker(step.table);
          break;
        case Step::Kind::StepProgress:
          host_.stepProgress();
          break;
        case Step::Kind::SetStatus:
          host_.setStatus(step.text, false);
          break;
        case Step::Kind::CreateTable:
          create(*step.definition);
          break;
        case Step::Kind::ChangeTable:
          change(i);
          break;
        case Step::Kind::Check:
          step.read(s_);
          std::rethrow_exception(step.failure);  // it failed while planning
      }
    }
    ahead_.reset();
    s_.Db1.Close();
    if (!failures_.empty()) host_.showError(FailedStepsMessage(failures_), BoxOwner::MainWindow);
    host_.showInfo("Verzióváltás kész");
    host_.setProgressPosition(0);
    host_.setStatus("", false);
  }

 private:
  // How far a table's changes of the field phase are.
  enum class Progress {
    Pending,   // not yet tried
    Made,      // all made in one rewrite (or to be finished when the folder opens next)
    OneByOne,  // the rewrite of them all failed: each is made at its own step
  };
  struct TableChanges {
    db::LayoutChange all;                  // every change of the table, in step order
    std::vector<std::string> statements;   // theirs
    std::optional<std::size_t> aheadSlot;  // its rewrite prepared ahead
    Progress progress = Progress::Pending;
  };

  // Every table's changes, joined; those of tables that exist now (not
  // created by this run) go to be prepared ahead, in the walk's order.
  void prepareAhead() {
    std::vector<std::pair<std::string, db::LayoutChange>> ahead;
    std::vector<std::string> order;
    for (const auto& step : plan_.steps) {
      if (step.kind != Step::Kind::ChangeTable) continue;
      auto [it, fresh] = tables_.try_emplace(step.table);
      TableChanges& t = it->second;
      if (fresh) order.push_back(step.table);
      t.all.append(step.change);
      t.statements.push_back(step.text);
    }
    for (const auto& table : order) {
      if (plan_.created(table)) continue;  // it does not exist yet
      TableChanges& t = tables_.at(table);
      t.aheadSlot = ahead.size();
      ahead.emplace_back(table, t.all);
    }
    if (!ahead.empty()) ahead_ = std::make_unique<db::LayoutChangesAhead>(s_.Db1, ahead);
  }

  // A change of the field phase; see the file comment.
  void change(std::size_t index) {
    const Step& step = plan_.steps[index];
    TableChanges& t = tables_.at(step.table);
    if (t.progress == Progress::Pending) {
      t.progress = Progress::Made;
      try {
        if (t.aheadSlot)
          ahead_->Take(*t.aheadSlot)->commit();
        else
          db::ChangeLayout(s_.Db1, step.table, t.all);
      } catch (const db::EUnfinishedReplacement& e) {
        // The changes are in and are finished when the folder is opened
        // next; made one by one they would only be reported as present.
        failures_.emplace_back(OneLine(t.statements), e.what());
      } catch (const std::exception&) {
        t.progress = Progress::OneByOne;
      }
    }
    if (t.progress == Progress::Made) return;
    try {
      db::ChangeLayout(s_.Db1, step.table, step.change);
    } catch (const std::exception& e) {
      failures_.emplace_back(step.text, db::errorMessageOf(e));
    }
  }

  void removeMarker(const std::string& table) {
    markerLock_.reset();
    db::RemoveMarker(s_.Db1, LookupMarkerPath(s_.DatabaseDir, table));
  }

  // Writes the marker, flushed, and holds it. When that fails, what it made
  // of the marker goes again.
  void writeMarker(const std::string& table) {
    const std::string marker = LookupMarkerPath(s_.DatabaseDir, table);
    // A marker that another run holds: that run is creating the table now.
    if (db::MarkerPresent(s_.Db1, marker) && db::MarkerHeldElsewhere(s_.Db1, marker)) {
      throw db::EDBEngineError("Cannot create table " + table + " in " + s_.DatabaseDir +
                                   ": another version change is creating it right now",
                               db::ErrorKind::InUse);
    }
    try {
      markerLock_ = db::WriteMarker(s_.Db1, marker);
    } catch (const std::exception& e) {
      withoutMarker(table, e);
      throw;
    }
  }

  // Removes the marker of a run that ends with `failure` before its table
  // exists; a removal that fails too is told with it.
  void withoutMarker(const std::string& table, const std::exception& failure) {
    try {
      removeMarker(table);
    } catch (const std::exception& removal) {
      throw db::EDBEngineError(std::string(failure.what()) + "; removing the marker " +
                                   LookupMarkerPath(s_.DatabaseDir, table) +
                                   " failed too: " + removal.what(),
                               db::errorKindOf(failure));
    }
  }

  void create(const TableDefinition& t) {
    const bool lookup = !t.lookupRows.empty();
    if (lookup) writeMarker(t.name);
    s_.Qry.SQL = t.createLines();
    try {
      s_.Qry.ExecSQL();
    } catch (const db::EUnfinishedReplacement&) {
      // The empty table is finished when the folder is opened next; its
      // marker stays, so that the next run fills it.
      markerLock_.reset();
      throw;
    } catch (const std::exception& e) {
      // No table was made: the marker goes with this run.
      if (lookup) withoutMarker(t.name, e);
      throw;
    }
    try {
      // The rows of a lookup table are added in one change.
      if (lookup) s_.Qry.ExecInserts(t.lookupStatements());
    } catch (const std::exception& e) {
      // A later run finds no table and starts again, instead of finding one
      // with rows missing. When a row's rewrite is still pending, the marker
      // stays: the next run removes what the rewrite leaves.
      try {
        db::RemoveTableFiles(s_.Db1, t.name);
        if (db::RewritePending(s_.Db1, t.name))
          markerLock_.reset();
        else
          removeMarker(t.name);
      } catch (const std::exception& removal) {
        throw db::EDBEngineError(std::string(e.what()) + "; removing the unfinished table " +
                                     t.name + " failed too: " + removal.what(),
                                 db::errorKindOf(e));
      }
      throw;
    }
    if (lookup) removeMarker(t.name);
  }

  db::DatabaseSession& s_;
  OperationHost& host_;
  const Plan& plan_;
  std::map<std::string, TableChanges> tables_;
  std::unique_ptr<db::LayoutChangesAhead> ahead_;
  Failures failures_;
  std::unique_ptr<db::FileLock> markerLock_;  // while a lookup table is being created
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
  db::OperationClaim claim(s.Db1.Fs(), s.DatabaseDir, "the version change");
  ForwardWorkProgress forward(s.Db1.OnProgress, s.Host());
  const Plan plan = MakePlan(s);
  Walk(s, plan).run();
  claim.release();
}

std::optional<std::vector<std::string>> PlanUpgrade(
    db::DatabaseSession& s, const std::function<void(const std::string&)>& onStatement) {
  if (!s.ConnectDatabase()) return std::nullopt;
  const Plan plan = MakePlan(s);
  std::vector<std::string> statements = plan.statements();
  if (onStatement)
    for (const auto& statement : statements) onStatement(statement);
  if (plan.endsInFailure()) std::rethrow_exception(plan.steps.back().failure);
  s.Db1.Close();
  return statements;
}

}  // namespace kalvon::upgrade
