// The real program on a virtual X display with a window manager (Xvfb and
// openbox), driven by the keyboard the display gives it (xdotool). This test
// starts its own binary again under xvfb-run with openbox, running only
// DesktopWindowInside, which starts the program as kalvon-upd does (with Qt
// options on its command line, which must do nothing) and checks what the
// window manager was told and lets the user do:
//   - a dialog window (_NET_WM_WINDOW_TYPE), with neither minimise nor
//     maximise among its functions and decorations (_MOTIF_WM_HINTS) nor a
//     maximise or resize among the actions the manager allows
//     (_NET_WM_ALLOWED_ACTIONS); minimised anyway (xdotool windowminimize),
//     it is back in its normal state;
//   - its frame at the centre of the desktop;
//   - the keyboard: the focus starts in Edit1, where Enter and Space press
//     nothing; Tab walks the buttons; Enter and Space press each button
//     (Karbantartás and Verzióváltás show the "Hiba" box of a missing folder,
//     after which the focus is back on the button; Bezárás closes).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ui/Program.h"
#include "ui/Upd_Main.h"

namespace kalvon {
namespace {

std::string Text(const QString& s) {
  return s.toStdString();
}

TEST(DesktopWindow, UnderAWindowManager) {
  for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xprop"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << tool << " is not installed (scripts/deps.sh); the window is not driven";
    }
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "QT_QPA_PLATFORM=xcb timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' sh -c '"
      "openbox --sm-disable >/dev/null 2>&1 & sleep 1; \"" +
      self +
      "\" --gtest_filter=DesktopWindowInside.DISABLED_Drive --gtest_also_run_disabled_tests; "
      "status=$?; kill $! 2>/dev/null; exit $status' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Processes events until `done` holds or `ms` have passed.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The output of a tool on the display (xprop, xdotool).
std::string Tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(10000);
  return p.readAllStandardOutput().toStdString();
}

void Key(const char* key) {
  Tool("xdotool", {"key", key});
}

// The box the program shows next: recorded and closed by a timer, which
// runs while the box's own event loop waits.
struct BoxWatch {
  QTimer poll;
  int seen = 0;
  QString caption, text;
  QWidget* parent = nullptr;
  BoxWatch() {
    QObject::connect(&poll, &QTimer::timeout, [this] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(top);
        if (!box || !box->isVisible()) continue;
        ++seen;
        caption = box->windowTitle();
        text = box->text();
        parent = box->parentWidget();
        box->done(QMessageBox::Ok);
      }
    });
    poll.start(20);
  }
};

// Run only in the child process above (disabled in a normal run).
TEST(DesktopWindowInside, DISABLED_Drive) {
  char name[] = "kalvon-upd";
  char reverse[] = "-reverse";
  char style[] = "-style=windows";
  char* argv[] = {name, reverse, style, nullptr};
  bool driven = false;
  const int status = ui::RunProgram(3, argv, [&](ui::Tfrm_Upd_Main& w) {
    QTimer::singleShot(0, &w, [&w, &driven] {
      driven = true;
      // However the checks end, the window is closed, and the program with it.
      struct CloseAtEnd {
        ui::Tfrm_Upd_Main& w;
        ~CloseAtEnd() {
          if (w.isVisible()) w.close();
        }
      } closeAtEnd{w};
      ASSERT_TRUE(WaitUntil([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
      // Qt's own options on the command line did nothing.
      EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
      EXPECT_EQ(QApplication::arguments(), QStringList{"kalvon-upd"});

      const QString id = QString::number(w.winId());
      const std::string type = Tool("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"});
      EXPECT_NE(type.find("= _NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << type;
      // _MOTIF_WM_HINTS: flags, functions, decorations (bit 0x10 of the
      // functions and 0x20 of the decorations minimise, 0x20 and 0x40
      // maximise).
      const std::string motif = Tool("xprop", {"-id", id, "_MOTIF_WM_HINTS"});
      unsigned flags = 0, functions = 0, decorations = 0;
      ASSERT_EQ(std::sscanf(motif.c_str() + motif.find('=') + 1, " %x, %x, %x", &flags, &functions,
                            &decorations),
                3)
          << motif;
      EXPECT_EQ(functions & 0x18u, 0u) << motif;    // neither minimise nor maximise
      EXPECT_EQ(decorations & 0x60u, 0u) << motif;  // neither box drawn
      EXPECT_NE(functions & 0x20u, 0u) << motif;    // the close box
      // Openbox tells what it lets the user do.
      ASSERT_TRUE(WaitUntil([&] {
        return Tool("xprop", {"-id", id, "_NET_WM_ALLOWED_ACTIONS"}).find("_NET_WM_ACTION_CLOSE") !=
               std::string::npos;
      }));
      const std::string allowed = Tool("xprop", {"-id", id, "_NET_WM_ALLOWED_ACTIONS"});
      for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                                 "_NET_WM_ACTION_RESIZE"})
        EXPECT_EQ(allowed.find(action), std::string::npos) << allowed;

      // The frame, once the manager has drawn it, is centred on the desktop.
      ASSERT_TRUE(WaitUntil([&] { return w.frameGeometry().size() != w.size(); }));
      const QRect desktop = w.screen()->geometry();
      ASSERT_TRUE(WaitUntil([&] {
        const QRect f = w.frameGeometry();
        return std::abs(2 * f.left() + f.width() - desktop.width()) <= 1 &&
               std::abs(2 * f.top() + f.height() - desktop.height()) <= 1;
      })) << "frame "
          << w.frameGeometry().x() << "," << w.frameGeometry().y() << " "
          << w.frameGeometry().width() << "x" << w.frameGeometry().height();

      // Minimised by the window manager anyway, it comes back.
      Tool("xdotool", {"windowminimize", id});
      EXPECT_TRUE(WaitUntil([&] {
        return Tool("xprop", {"-id", id, "WM_STATE"}).find("Normal") != std::string::npos &&
               !w.isMinimized();
      })) << Tool("xprop", {"-id", id, "WM_STATE"});

      // The keyboard.
      w.activateWindow();
      ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w.Edit1; }))
          << "focus on "
          << (QApplication::focusWidget() ? Text(QApplication::focusWidget()->objectName())
                                          : std::string("nothing"));
      const std::string missing = "/nincs/ilyen/mappa";
      w.Edit1->setText(QString::fromStdString(missing));
      {
        BoxWatch boxes;
        Key("Return");
        Key("space");
        WaitUntil([&] { return w.Edit1->text().size() > int(missing.size()); });
        QApplication::processEvents();
        EXPECT_EQ(boxes.seen, 0) << "Enter or Space in Edit1 pressed a button";
        EXPECT_EQ(Text(w.Edit1->text()).find(' ') != std::string::npos, true);
        Key("BackSpace");
        EXPECT_TRUE(WaitUntil([&] { return Text(w.Edit1->text()) == missing; }));
      }
      int closes = 0;
      QObject::connect(w.Button2, &QPushButton::clicked, [&closes] { ++closes; });
      QPushButton* order[] = {w.Button1, w.Button2, w.Button3};
      for (QPushButton* button : order) {
        Key("Tab");
        ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == button; }))
            << Text(button->objectName());
        if (button == w.Button2) continue;  // pressed last: it closes the window
        for (const char* key : {"Return", "space"}) {
          SCOPED_TRACE(Text(button->objectName()) + " " + key);
          BoxWatch box;
          Key(key);
          EXPECT_TRUE(WaitUntil([&] { return box.seen > 0; }));
          EXPECT_EQ(box.seen, 1);
          EXPECT_EQ(Text(box.caption), "Hiba");
          EXPECT_EQ(Text(box.text), "Nem létező adatbázis mappa.");
          EXPECT_EQ(box.parent, &w);
          EXPECT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == button; }))
              << "focus after the box on "
              << (QApplication::focusWidget() ? Text(QApplication::focusWidget()->objectName())
                                              : std::string("nothing"));
        }
      }
      Key("Tab");
      ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w.Edit1; }));
      // Bezárás by Space, then (its close refused meanwhile) by Enter.
      Key("shift+Tab");
      ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w.Button3; }));
      Key("shift+Tab");
      ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == w.Button2; }));
      struct RefuseClose : QObject {
        bool eventFilter(QObject*, QEvent* e) override {
          if (e->type() != QEvent::Close) return false;
          e->ignore();
          return true;
        }
      } refuse;
      w.installEventFilter(&refuse);
      Key("space");
      EXPECT_TRUE(WaitUntil([&] { return closes == 1; })) << "Space on Bezárás";
      w.removeEventFilter(&refuse);
      Key("Return");
      EXPECT_TRUE(WaitUntil([&] { return closes == 2 && !w.isVisible(); })) << "Enter on Bezárás";
    });
  });
  EXPECT_TRUE(driven);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kalvon
