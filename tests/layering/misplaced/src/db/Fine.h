// Includes only downwards.
#include "host/OperationHost.h"
