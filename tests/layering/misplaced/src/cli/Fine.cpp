// Includes only downwards.
#include "db/Database.h"
#include "demo/DemoDatabase.h"
#include "upgrade/Schema.h"
