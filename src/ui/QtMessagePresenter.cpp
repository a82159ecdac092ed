// QMessageBox for the boxes of Seged (see QtMessagePresenter.h).
#include "ui/QtMessagePresenter.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>

namespace kalvon::ui {

void QtMessagePresenter::Present(const MessageBoxRequest& r) {
  QPointer<QWidget> wasActive = QApplication::activeWindow();
  const auto icon = r.icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information;
  const bool ownedByWindow = r.owner == BoxOwner::MainWindow && mainWindow_;
  QMessageBox box(icon, QString::fromStdString(r.caption), QString::fromStdString(r.text),
                  QMessageBox::Ok, ownedByWindow ? mainWindow_.data() : nullptr);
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
