// Includes only downwards.
#include "db/Database.h"
#include "operation/OperationHost.h"
#include "paradox/Table.h"
#include <string>
