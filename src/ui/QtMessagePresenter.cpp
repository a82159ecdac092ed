// QMessageBox for the boxes of Seged (see QtMessagePresenter.h).
#include "ui/QtMessagePresenter.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>

namespace kalvon::ui {

void QtMessagePresenter::Present(const MessageBoxRequest& r) {
  QPointer<QWidget> wasActive = QApplication::activeWindow();
  const auto icon = r.icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information;
  // X11 desktops give the program no window of its own to own a box: a box
  // of the application is parentless, and one that blocks the whole program
  // is owned by the main window.
  const bool ownedByWindow =
      (r.owner == BoxOwner::MainWindow || r.blocksWholeProgram) && mainWindow_;
  QMessageBox box(icon, QString::fromStdString(r.caption), QString::fromStdString(r.text),
                  QMessageBox::Ok, ownedByWindow ? mainWindow_.data() : nullptr);
  box.setTextFormat(Qt::PlainText);  // a folder named "q<b>x" is shown as it is
  if (ownedByWindow) {
    box.exec();
  } else {
    // Not modal: the main window stays usable, yet the caller waits here
    // until the box is closed, as with a modal box.
    box.setWindowModality(Qt::NonModal);
    QEventLoop wait;
    QObject::connect(&box, &QMessageBox::finished, &wait, &QEventLoop::quit);
    box.show();
    wait.exec();
  }
  if (r.restoreActiveWindow && wasActive) wasActive->activateWindow();
}

}  // namespace kalvon::ui
