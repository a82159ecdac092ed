// Includes sideways: one operation using the other.
#include "maintenance/RebuildIndexes.h"
#include "upgrade/Schema.h"
// Reaches past db into the engine.
#include "paradox/table/Table.h"
