// Errors of the table engine. Every failure of the engine is one of these
// exceptions, carrying a message that names what failed (usually the file).
#pragma once

#include <stdexcept>
#include <string>

namespace paradox {

// Any failure reported by the database layer.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the table engine itself: a file that cannot be read, parsed,
// written or locked, a statement that cannot be executed.
class EDBEngineError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

}  // namespace paradox
