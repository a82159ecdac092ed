// The names of the error kinds and the helpers of Errors.h.
#include "paradox/platform/Errors.h"

#include <cstddef>
#include <iterator>
#include <new>
#include <ostream>

namespace paradox {

const char* errorKindName(ErrorKind kind) {
  // In the order of the enum.
  static const char* const kNames[] = {"Other",    "InUse",   "Missing",     "Damaged",
                                       "DiskFull", "IoError", "Unsupported", "ReadOnly"};
  const auto i = static_cast<std::size_t>(kind);
  // ReadOnly, the last kind, is index 7 of 8 names; a kind added to the enum but not to the array
  // prints "?" instead of reading past its end.
  return i < std::size(kNames) ? kNames[i] : "?";
}

std::ostream& operator<<(std::ostream& out, ErrorKind kind) {
  return out << errorKindName(kind);
}

ErrorKind errorKindOf(const std::exception& e) {
  // The pointer cast gives null on a mismatch instead of throwing, so a plain EDatabaseError
  // counts as Other.
  const auto* engine = dynamic_cast<const EDBEngineError*>(&e);
  return engine ? engine->kind() : ErrorKind::Other;
}

std::string errorMessageOf(const std::exception& e) {
  // Building the string may allocate, and so throw.
  return errorTextOf(e);
}

const char* errorTextOf(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Out of memory";
  // This text belongs to `e`: use it only while the exception lives.
  return e.what();
}

void throwDamaged(const std::string& path, const std::string& what) {
  throw EDBEngineError(path + ": " + what, ErrorKind::Damaged);
}

}  // namespace paradox
