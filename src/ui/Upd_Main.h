// The main window Tfrm_Upd_Main (object frm_Upd_Main): the folder box, the
// three buttons, the instructions, the status line and the progress bar.
// It is a thin view: the working buttons hand the session (Db1, Tbl, Qry,
// DatabaseDir) to the index rebuild and the version change, which report
// back through the OperationHost interface this window implements.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "app/OperationRun.h"
#include "app/ProgressModel.h"
#include "app/WindowTexts.h"
#include "db/DatabaseSession.h"
#include "host/OperationHost.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace kalvon::ui {

class Tfrm_Upd_Main : public QWidget, public OperationHost {
  Q_OBJECT

 public:
  // appDir: the program folder, where Kalvon.ini is looked for.
  explicit Tfrm_Upd_Main(const std::string& appDir);
  ~Tfrm_Upd_Main() override;

  // What a working button runs on the session.
  using Operation = OperationRun::Operation;
  // Replaces the index rebuild (Button1) and the version change (Button3).
  void SetOperations(Operation button1, Operation button3);

  db::DatabaseSession& Session() { return session_; }
  const ProgressModel& Progress() const { return progress_; }
  // True while a working button's operation runs.
  bool Busy() const { return run_.busy(); }

  // OperationHost
  std::string folderText() override;
  void setStatus(const std::string& text, bool repaintNow) override;
  void setProgressMax(int max) override;
  void stepProgress() override;
  void setProgressPosition(int position) override;
  void showError(const std::string& text, BoxOwner owner) override;
  void showInfo(const std::string& text) override;

  QLabel* Label1;
  QLineEdit* Edit1;
  QPushButton* Button1;
  QPushButton* Button2;
  QProgressBar* ProgressBar1;
  QLabel* Label2;
  QPushButton* Button3;
  QLabel* Image1;
  QPlainTextEdit* Memo1;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void FormCreate(const std::string& appDir);
  void RunOperation(const Operation& operation);
  void ShowProgress();
  // Puts the window's frame at the centre of the desktop.
  void CentreOnDesktop();

  db::DatabaseSession session_{*this, kMissingDatabaseFolderText};
  ProgressModel progress_;
  Operation button1Operation_;
  Operation button3Operation_;
  OperationRun run_;
  bool placed_ = false;  // placed again once its frame was known
};

}  // namespace kalvon::ui
