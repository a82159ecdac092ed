// Includes only its own room and lower ones.
#include "paradox/format/Header.h"
#include "paradox/index/IndexTree.h"
#include "paradox/table/Table.h"
