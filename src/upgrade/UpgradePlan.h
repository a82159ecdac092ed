// The version change as a plan: the ordered list of its steps, read from
// the folder as it stands, before anything changes.
//
// The procedure walks seven tables to create and four tables whose fields
// it checks, stepping the progress bar between them. Everything it decides
// follows from reads: the folder's table list, the declared size of
// munkalap.tipus (with munkalap opened exclusively) and the field lists of
// munkalap, ugyfel_szemuveg, ugyfel and ugyfel_k; a table this run creates
// is answered from the current layout instead. MakePlan() makes those reads
// in the procedure's order and writes down what the procedure would do
// after each. A read that fails ends the procedure there: the plan then
// ends with that read (a Check step) and holds nothing after it, so that
// whoever carries it out changes no table the procedure would not reach.
//
// Each change has one shape from here to the engine: a CREATE TABLE with
// its lookup rows, or a db::LayoutChange (a field widened, a field added,
// a field set to a text in every row), each with the statement that names
// it in a dry run and in the box of failed steps.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "db/DatabaseSession.h"
#include "upgrade/Schema.h"

namespace kalvon::upgrade {

struct Step {
  enum class Kind {
    SetProgressMax,    // the bar's maximum (17)
    RemoveUnfinished,  // a lookup table a stopped run left half made: its files and marker go
    RemoveMarker,      // a stopped run's marker beside a table that stays, or none
    StepProgress,      // one step of the bar
    SetStatus,         // the status line ("Mezők ellenőrzése")
    CreateTable,       // CREATE TABLE, then its lookup rows; a failure ends the procedure
    ChangeTable,       // a change of the field phase; its failure is noted and the walk goes on
    Check,             // a read that failed while planning: it ends the procedure
  };
  Kind kind = Kind::StepProgress;
  std::string
      table;  // RemoveUnfinished, RemoveMarker, CreateTable, ChangeTable, Check (when one is read)
  std::string text;                             // SetStatus: the text; ChangeTable: its statement
  int progressMax = 0;                          // SetProgressMax
  const TableDefinition* definition = nullptr;  // CreateTable
  db::LayoutChange change;                      // ChangeTable
  // Check: the read, made again where the step stands (it may leave the
  // table object open, as the procedure does), and what it threw while
  // planning, thrown when it no longer fails.
  std::function<void(db::DatabaseSession&)> read;
  std::exception_ptr failure;
};

struct Plan {
  std::vector<Step> steps;

  // The statements of the steps, one line each, in order: what a dry run
  // prints.
  std::vector<std::string> statements() const;
  // Whether a read failed while planning (the last step is that Check).
  bool endsInFailure() const;
  // The definition of a table the plan creates, else null.
  const TableDefinition* created(const std::string& table) const;
};

// Reads the folder of the session's open connection and makes the plan.
// Changes nothing; the table object is closed afterwards.
Plan MakePlan(db::DatabaseSession& s);

// The marker that stands in the folder while a lookup table is created, until
// its last row is in: DIR/<table>.~up.
std::string LookupMarkerPath(const std::string& dir, const std::string& table);

}  // namespace kalvon::upgrade
