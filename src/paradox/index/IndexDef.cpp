// The field list of an index definition (see IndexDef.h).
#include "paradox/index/IndexDef.h"

#include "paradox/platform/Errors.h"

namespace paradox {

// A trailing separator is refused too: for "a;" the loop takes "a", then starts again at the end
// of the string, where substr gives an empty name and the call throws.
std::vector<std::string> indexFieldNames(const std::string& fields) {
  std::vector<std::string> out;
  if (fields.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = fields.find(';', from);
    out.push_back(fields.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (out.back().empty())
      throw EDBEngineError("Index field list '" + fields + "' has an empty name", ErrorKind::Other);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

}  // namespace paradox
