// What a connection's language driver name means for the tables it
// creates: their code page and sort order.
//
// Guarantee: only the drivers named below are accepted; any other name is
// refused with an EDBEngineError, so no table is created in an order this
// engine cannot keep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace paradox {

// Code page and sort order of the tables a connection creates, from its
// language driver name.
struct TableSettings {
  std::uint16_t codePage = 1250;
  std::uint8_t sortOrder = 0xE1;
  std::string sortOrderName = "anhundc";
};
// "Pdox ANSI Hun. DC" (any case) gives code page 1250 and "anhundc"; an empty
// name gives the engine's default ("Paradox 'ascii'": 437, "ascii"); any other
// name throws EDBEngineError.
TableSettings settingsForLanguageDriver(std::string_view name);

}  // namespace paradox
