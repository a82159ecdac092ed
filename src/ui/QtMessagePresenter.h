// The message boxes of the program drawn with QMessageBox. A box owned by
// the main window blocks it; a box owned by the application leaves the main
// window usable while the caller waits for the box to be closed.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/Seged.h"

namespace kalvon::ui {

class QtMessagePresenter : public MessagePresenter {
 public:
  explicit QtMessagePresenter(QWidget* mainWindow) : mainWindow_(mainWindow) {}
  void Present(const MessageBoxRequest& request) override;

 private:
  QPointer<QWidget> mainWindow_;
};

}  // namespace kalvon::ui
