// The maintenance run ("Karbantartás"): for each table of the rebuild list,
// deletes its index files and has the engine build its primary and secondary
// indexes again, reporting through the session's host.
#pragma once

#include "db/DatabaseSession.h"

namespace kalvon::maintenance {

// Connects (ends at once when the folder is missing), then works through the
// fourteen rows. A row whose index files cannot all be deleted is reported
// and left untouched; a row whose indexes cannot be built is reported with
// "Ismeretlen hiba: "; the run always goes on with the next row and ends with
// the closing box, after which the connection is closed and the status line
// and progress bar are cleared.
void RebuildIndexes(db::DatabaseSession& s);

}  // namespace kalvon::maintenance
