// The windows' rule for a run: whatever ends an operation is shown in the
// default error box, and nothing, not even a failure to show it, escapes
// into the window's event loop.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "app/OperationRun.h"
#include "app/Seged.h"
#include "db/DatabaseSession.h"
#include "paradox/platform/Errors.h"
#include "support/RecordingHost.h"

namespace kalvon {
namespace {

// Fails the first `failing` boxes with std::bad_alloc, as a box shown where
// memory has run out does, then records them.
class FailingPresenter : public MessagePresenter {
 public:
  explicit FailingPresenter(int failing) : failing_(failing) { SetMessagePresenter(this); }
  ~FailingPresenter() override { SetMessagePresenter(nullptr); }
  void Present(const MessageBoxRequest& r) override {
    if (failing_-- > 0) throw std::bad_alloc();
    texts.push_back(r.text);
  }
  std::vector<std::string> texts;

 private:
  int failing_;
};

TEST(OperationRun, AFailureToShowTheErrorEndsTheRunQuietly) {
  struct Case {
    int failingBoxes;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {0, {"Cannot write x.DB: disk full."}},
      {1, {"Out of memory."}},  // the box of the error itself ran out
      {2, {}},                  // so did the one that says so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingBoxes);
    FailingPresenter presenter(c.failingBoxes);
    test::RecordingHost host;
    db::DatabaseSession session(host, "missing");
    OperationRun run;
    bool closed = false;
    EXPECT_NO_THROW(run.run(
        [](db::DatabaseSession&) {
          throw paradox::EDBEngineError("Cannot write x.DB: disk full",
                                        paradox::ErrorKind::DiskFull);
        },
        session, [&] { closed = true; }));
    EXPECT_EQ(presenter.texts, c.shown);
    EXPECT_FALSE(run.busy());
    EXPECT_FALSE(closed);
  }
}

}  // namespace
}  // namespace kalvon
