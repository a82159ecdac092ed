// Lets the engine's progress inside one long table operation reach the host
// (the command line shows it on a terminal) while an operation runs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "app/OperationHost.h"
#include "db/Database.h"

namespace kalvon::maintenance {

// Forwards the engine's progress inside one table to the host while a run
// lasts, and gives the connection back its own listener afterwards.
class ForwardWorkProgress {
 public:
  ForwardWorkProgress(db::Database& db, OperationHost& host)
      : db_(db), previous_(std::move(db.OnProgress)) {
    db_.OnProgress = [&host](const std::string& what, std::uint64_t done, std::uint64_t total) {
      host.workProgress(what, done, total);
    };
  }
  ~ForwardWorkProgress() { db_.OnProgress = std::move(previous_); }
  ForwardWorkProgress(const ForwardWorkProgress&) = delete;
  ForwardWorkProgress& operator=(const ForwardWorkProgress&) = delete;

 private:
  db::Database& db_;
  db::WorkProgress previous_;
};

}  // namespace kalvon::maintenance
