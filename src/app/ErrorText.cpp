// The full-stop rule of the default error box.
#include "app/ErrorText.h"

namespace kalvon {

std::string WithFullStop(const std::string& message) {
  // Compared as unsigned bytes: the last byte of an accented letter (in
  // code page 1250 or in UTF-8 alike) is above 0x7F, so it gets the stop.
  if (message.empty() || static_cast<unsigned char>(message.back()) <= '.') return message;
  return message + '.';
}

}  // namespace kalvon
