// The version change ("Verzióváltás"): brings the database in the session's
// folder up to the current table layout: creates the missing tables (the two
// lookup tables with their rows), widens munkalap.tipus when it is too short
// and adds the missing fields.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/DatabaseSession.h"

namespace kalvon::upgrade {

// Runs the version change: its plan (UpgradePlan.h), then the plan's steps
// in order. Progress: maximum 17, sixteen steps. Creating a table or a
// lookup row, reading the table and field lists, or checking the size of
// munkalap.tipus ends the procedure with the engine's exception, the
// connection left open and no table after that step changed; a lookup table
// that was created in this run but could not be filled is removed again
// first, so the next run creates it whole (a marker file "<table>.~up" in
// the folder lets the next run remove it also when the program was killed
// before its last row, when it holds no more than a leading part of the fixed
// rows; a table with any other row is left as it is). The changes of the field phase are protected
// one by one; those that failed are listed in one error box before the closing box "Verzióváltás
// kész".
void UpgradeSchema(db::DatabaseSession& s);

// The statements of the plan UpgradeSchema would carry out on this
// database, in order, one line each (the line breaks inside a statement
// replaced by a blank); the database is not changed. Each statement is also
// handed to `onStatement`, so that a caller sees those planned before a read
// that ends the procedure (whose error then propagates as in UpgradeSchema).
// Nothing when the folder is missing (after the connection's own box). The
// connection is closed at the end.
std::optional<std::vector<std::string>> PlanUpgrade(
    db::DatabaseSession& s, const std::function<void(const std::string&)>& onStatement = {});

// The statement as one line: its lines joined by a blank.
std::string OneLine(const std::vector<std::string>& lines);

// The text of the box that lists the field-phase statements that failed;
// each entry is the statement (one line) and the engine's message.
std::string FailedStepsMessage(const std::vector<std::pair<std::string, std::string>>& failures);

}  // namespace kalvon::upgrade
