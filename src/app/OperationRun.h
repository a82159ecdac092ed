// The rule both windows follow for their working buttons: one operation at
// a time, whatever escapes it shown in the default error box, and a close
// asked for during a run carried out only when the run has ended (closing
// midway would cut a table rewrite short).
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <utility>

#include "app/Seged.h"
#include "db/DatabaseSession.h"
#include "paradox/platform/Errors.h"

namespace kalvon {

class OperationRun {
 public:
  using Operation = std::function<void(db::DatabaseSession&)>;

  // True while an operation runs.
  bool busy() const { return busy_; }

  // Runs `operation` on `session` unless one runs already (a box that
  // leaves the window usable lets a button be pressed again while the
  // operation waits for it: that press is ignored). Calls `close` after
  // the run when a close was asked for during it.
  template <typename Close>
  void run(const Operation& operation, db::DatabaseSession& session, Close&& close) {
    if (busy_ || !operation) return;
    busy_ = true;
    try {
      operation(session);
    } catch (...) {
      tell(std::current_exception());
    }
    busy_ = false;
    if (closeWhenDone_) {
      closeWhenDone_ = false;
      std::forward<Close>(close)();
    }
  }

  // Whether the window may close now; when not, it closes when the run
  // ends.
  bool mayClose() {
    if (!busy_) return true;
    closeWhenDone_ = true;
    return false;
  }

 private:
  // Shows how a run ended. Where showing it runs out of memory too, the box
  // says that; where even that fails the window goes on without a box:
  // nothing escapes into the window's event loop.
  static void tell(const std::exception_ptr& failure) noexcept {
    try {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ShowExceptionMessage(paradox::errorMessageOf(e));
      } catch (...) {
        ShowExceptionMessage("Unknown error");
      }
    } catch (const std::bad_alloc&) {
      try {
        ShowExceptionMessage("Out of memory");
      } catch (...) {
      }
    } catch (...) {
    }
  }

  bool busy_ = false;
  bool closeWhenDone_ = false;
};

}  // namespace kalvon
