// The records a table holds as the engine reads them: each one's bytes and
// the data block it is in, for tests that compare a table record by record
// with what it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/platform/FileSystem.h"
#include "paradox/table/Table.h"

namespace kalvon::test {

struct Stored {
  std::uint16_t block = 0;
  std::string bytes;
};

inline std::vector<Stored> recordsOf(const std::string& dbPath) {
  std::vector<Stored> out;
  paradox::TableReader reader(paradox::FileSystem::real(), dbPath);
  const std::size_t rs = reader.header().recordSize;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t block) {
    out.push_back({block, std::string(reinterpret_cast<const char*>(r), rs)});
  });
  return out;
}

}  // namespace kalvon::test
