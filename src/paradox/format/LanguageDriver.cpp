// The language drivers a connection may name (see LanguageDriver.h).
#include "paradox/format/LanguageDriver.h"

#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"

namespace paradox {

TableSettings settingsForLanguageDriver(std::string_view name) {
  if (name.empty()) return TableSettings{437, 0, "ascii"};
  if (equalsIgnoreCase(name, "Pdox ANSI Hun. DC")) return TableSettings{};
  throw EDBEngineError("Language driver '" + std::string(name) + "' is not supported",
                       ErrorKind::Unsupported);
}

}  // namespace paradox
