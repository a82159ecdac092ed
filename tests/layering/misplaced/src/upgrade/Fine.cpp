// Includes only downwards.
#include "db/Database.h"
#include "operation/OperationHost.h"
#include "paradox/table/Table.h"
#include <string>
