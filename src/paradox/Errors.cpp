// The names of the error kinds and the helpers of Errors.h.
#include "paradox/Errors.h"

#include <ostream>

namespace paradox {

const char* errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::InUse:
      return "InUse";
    case ErrorKind::Missing:
      return "Missing";
    case ErrorKind::Damaged:
      return "Damaged";
    case ErrorKind::DiskFull:
      return "DiskFull";
    case ErrorKind::IoError:
      return "IoError";
    case ErrorKind::Unsupported:
      return "Unsupported";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, ErrorKind kind) {
  return out << errorKindName(kind);
}

ErrorKind errorKindOf(const std::exception& e) {
  const auto* engine = dynamic_cast<const EDBEngineError*>(&e);
  return engine ? engine->kind() : ErrorKind::Other;
}

void throwDamaged(const std::string& path, const std::string& what) {
  throw EDBEngineError(path + ": " + what, ErrorKind::Damaged);
}

}  // namespace paradox
