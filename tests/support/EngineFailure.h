// What an engine call threw, message and kind together, for tests that
// check both (a failure of the wrong kind is as wrong as one with the wrong
// message).
#pragma once

#include <ostream>
#include <string>

#include "paradox/platform/Errors.h"

namespace kalvon::test {

struct EngineFailure {
  std::string message;  // empty when the call threw nothing
  paradox::ErrorKind kind = paradox::ErrorKind::Other;
  bool operator==(const EngineFailure&) const = default;
};

inline void PrintTo(const EngineFailure& f, std::ostream* out) {
  *out << f.kind << " \"" << f.message << "\"";
}

// The EDBEngineError `call` throws; an empty EngineFailure when none.
template <typename Call>
EngineFailure engineFailure(Call&& call) {
  try {
    call();
  } catch (const paradox::EDBEngineError& e) {
    return {e.what(), e.kind()};
  }
  return {};
}

}  // namespace kalvon::test
