// Whether the operating system would let this process delete a file, asked
// before anything is deleted. The answer is a forecast, not a promise: the
// deletion itself still reports its own failure.
#pragma once

#include <string>

namespace kalvon::maintenance {

// True when nothing visible stands in the way of deleting the directory entry
// `path` (a file or a symbolic link). Otherwise false, with `reason` saying
// why when it is given.
bool SystemAllowsDeletion(const std::string& path, std::string* reason = nullptr);

}  // namespace kalvon::maintenance
