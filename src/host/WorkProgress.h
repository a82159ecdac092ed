// Progress of long work inside one table, as the connection reports it
// (db::Database::OnProgress) and the host hears it
// (OperationHost::workProgress): what (the table), records done of total.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kalvon {

using WorkProgress =
    std::function<void(const std::string& what, std::uint64_t done, std::uint64_t total)>;

}  // namespace kalvon
