// Includes upwards: the operation interface reaching the application shell.
#include "app/Seged.h"
