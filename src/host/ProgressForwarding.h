// Lets the engine's progress inside one long table operation reach the host
// (the command line shows it on a terminal) while an operation runs. Both
// operations use it; it knows the connection only as the listener slot it
// borrows (db::Database::OnProgress).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "host/OperationHost.h"
#include "host/WorkProgress.h"

namespace kalvon {

// Forwards the progress reported to `listener` to the host while a run
// lasts, and gives the listener back its previous target afterwards.
class ForwardWorkProgress {
 public:
  ForwardWorkProgress(WorkProgress& listener, OperationHost& host)
      : listener_(listener), previous_(std::move(listener)) {
    listener_ = [&host](const std::string& what, std::uint64_t done, std::uint64_t total) {
      host.workProgress(what, done, total);
    };
  }
  ~ForwardWorkProgress() { listener_ = std::move(previous_); }
  ForwardWorkProgress(const ForwardWorkProgress&) = delete;
  ForwardWorkProgress& operator=(const ForwardWorkProgress&) = delete;

 private:
  WorkProgress& listener_;
  WorkProgress previous_;
};

}  // namespace kalvon
