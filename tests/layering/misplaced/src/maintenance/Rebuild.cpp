// Includes sideways: one operation using the other.
#include "maintenance/RebuildIndexes.h"
#include "upgrade/Schema.h"
