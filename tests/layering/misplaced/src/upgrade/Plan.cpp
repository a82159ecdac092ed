// Includes downwards, but past db: an operation reading the engine's tables
// itself.
#include "db/Database.h"
#include "paradox/table/Table.h"
