// Names as the engine compares and spells them, for the layers above it:
// table and field names matched with ASCII letter case ignored, UTF-8 text
// read one character at a time, a file's path in its folder.
#pragma once

#include "paradox/platform/Ascii.h"
#include "paradox/platform/Paths.h"
#include "paradox/platform/Utf8.h"

namespace kalvon::db {

using paradox::decodeUtf8;
using paradox::equalsIgnoreCase;
using paradox::pathInFolder;
using paradox::Utf8Sequence;

}  // namespace kalvon::db
