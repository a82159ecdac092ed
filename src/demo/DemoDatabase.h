// A realistic shop database to try both operations on: the fourteen tables
// the index rebuild works on and the tables of the current layout, filled
// with Hungarian clients, worksheets, glasses and contact-lens records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kalvon {

enum class DemoLayout { Old, Current };

struct DemoOptions {
  std::uint64_t clients = 1000;
  DemoLayout layout = DemoLayout::Current;
  std::uint64_t seed = 1;
  // Called as each table is written: its name, and its position of the total.
  std::function<void(const std::string& table, int index, int total)> onTable;
};

// Creates the tables in `dir` (created when missing; must hold no table of
// the same name). Throws paradox::EDatabaseError on failure.
void createDemoDatabase(const std::string& dir, const DemoOptions& options);

}  // namespace kalvon
