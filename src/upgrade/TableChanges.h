// What the version change does beside its statements: the name of the
// widening of a CHAR field (which the engine's statement forms do not
// spell), and the removal of a table that was created but could not be
// filled.
#pragma once

#include <string>

#include "db/DatabaseSession.h"

namespace kalvon::upgrade {

// How the widening of `field` of `table` to CHAR(newSize) is named in
// reports and in a plan, in the form of an SQL statement.
std::string WideningStatement(const std::string& table, const std::string& field, int newSize);

// Deletes every file of the table `table` in the folder `dir` (the .DB and the
// files that belong to it: .PX, .MB, .VAL, .TV, .FAM, .XGn/.YGn, .Xnn/.Ynn),
// whatever their letter case, and a committed rewrite of it this program left
// unfinished. The table must be closed. Throws EDBEngineError naming the file
// that could not be deleted, or, deleting none, the file this program may not
// write (kind ReadOnly).
void RemoveTableFiles(db::DatabaseSession& s, const std::string& dir, const std::string& table);

}  // namespace kalvon::upgrade
