// Includes only downwards.
#include "operation/OperationHost.h"
