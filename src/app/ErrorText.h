// The text of the default error box: an error message gets a full stop when
// it ends in a character whose code is above that of '.', that is after a
// letter, a digit or an accented letter, but not after ".", ",", "!", ")",
// "-" or a blank. An empty message stays empty.
#pragma once

#include <string>

namespace kalvon {

std::string WithFullStop(const std::string& message);

}  // namespace kalvon
