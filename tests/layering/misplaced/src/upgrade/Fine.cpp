// Includes only downwards.
#include <string>

#include "db/Database.h"
#include "host/OperationHost.h"
#include "paradox/table/Table.h"
