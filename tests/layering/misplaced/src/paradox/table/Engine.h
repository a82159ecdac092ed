// Includes upwards: the engine reaching the connection, and a room of the
// engine reaching a higher room.
#include "db/Database.h"
#include "paradox/platform/Bytes.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Table.h"
