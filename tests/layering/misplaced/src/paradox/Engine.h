// Includes upwards: the engine reaching the connection.
#include "db/Database.h"
#include "paradox/Table.h"
