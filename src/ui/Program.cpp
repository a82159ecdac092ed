// The program block (see Program.h).
#include "ui/Program.h"

#include <QApplication>

#include "app/Seged.h"
#include "ui/ProgramIcon.h"
#include "ui/QtMessagePresenter.h"
#include "ui/Upd_Main.h"

namespace kalvon::ui {

int RunProgram(int argc, char** argv, const std::function<void(Tfrm_Upd_Main&)>& started) {
  // The program reads no command-line arguments: Qt is given the program's
  // name alone, so that its own options (-reverse, -style, ...) do nothing.
  char fallbackName[] = "kalvon-upd";
  char* name = argc > 0 && argv[0] ? argv[0] : fallbackName;
  int qtArgc = 1;
  char* qtArgv[] = {name, nullptr};
  QApplication app(qtArgc, qtArgv);
  InitSeged();
  // The title names the application (and its taskbar entry on systems that
  // show it); it is not set as the display name, which Qt would append to
  // every window caption.
  QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
  QApplication::setWindowIcon(ProgramIcon());

  Tfrm_Upd_Main frm_Upd_Main(AppDir());
  QtMessagePresenter presenter(&frm_Upd_Main);
  SetMessagePresenter(&presenter);
  frm_Upd_Main.show();
  if (started) started(frm_Upd_Main);
  const int status = app.exec();
  SetMessagePresenter(nullptr);
  return status;
}

}  // namespace kalvon::ui
