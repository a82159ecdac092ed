// The one QApplication of the ui tests, made on first use (so a test that
// starts the whole program in a child process creates its own instead), and
// a message presenter that records the boxes instead of showing them.
#pragma once

#include <QApplication>
#include <functional>
#include <vector>

#include "app/Seged.h"

namespace kalvon::test {

inline QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

class RecordingPresenter : public MessagePresenter {
 public:
  RecordingPresenter() { SetMessagePresenter(this); }
  ~RecordingPresenter() override { SetMessagePresenter(nullptr); }
  void Present(const MessageBoxRequest& r) override {
    boxes.push_back(r);
    if (onBox) onBox(r);
  }
  std::vector<MessageBoxRequest> boxes;
  // Runs while the box is "open", as a user acting on the window meanwhile.
  std::function<void(const MessageBoxRequest&)> onBox;
};

}  // namespace kalvon::test
