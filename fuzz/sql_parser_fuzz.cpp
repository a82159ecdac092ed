// libFuzzer entry point for the local-SQL parser. Any input must either parse
// or raise paradox::EDatabaseError; crashes, hangs, leaks and sanitizer
// reports are the findings. Build instructions are in fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "paradox/platform/Errors.h"
#include "paradox/sql/Sql.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    paradox::sql::parseStatement(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const paradox::EDatabaseError&) {
    // Refusing bad input with a message is the expected outcome.
  }
  return 0;
}
