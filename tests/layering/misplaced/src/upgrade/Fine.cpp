// Includes only downwards, and the engine only through db.
#include <string>

#include "db/Database.h"
#include "host/OperationHost.h"
#include "upgrade/Schema.h"
