// The real program under a virtual X display (xvfb-run): this test starts
// its own binary again under xvfb-run, running only RealWindowInside, which
// starts the program as kalvon-upd does and examines the window the user
// sees: its caption, client size, place, and the texts of its controls, and
// whether each text fits its control in the font the display really has.
//
// KALVON_SCREENSHOT=<file.png> in the environment saves what the display
// shows of the window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/Seged.h"
#include "ui/Program.h"
#include "ui/Upd_Main.h"

namespace kalvon {
namespace {

std::string Text(const QString& s) {
  return s.toStdString();
}

TEST(RealWindow, UnderXvfb) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "xvfb-run is not installed; the real window is not examined";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 1024x768x24' '" + self +
      "' --gtest_filter=RealWindowInside.DISABLED_Examine --gtest_also_run_disabled_tests 2>&1";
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

// Run only in the child process above (disabled in a normal run).
TEST(RealWindowInside, DISABLED_Examine) {
  char name[] = "kalvon-upd";
  char* argv[] = {name, nullptr};
  bool examined = false;
  const int status = ui::RunProgram(1, argv, [&](ui::Tfrm_Upd_Main& w) {
    auto* poll = new QTimer(&w);
    int waited = 0;
    QObject::connect(poll, &QTimer::timeout, [&w, poll, &waited, &examined] {
      // Waits (up to 20 s) for the display to show the window.
      if (!(w.windowHandle() && w.windowHandle()->isExposed()) && ++waited < 400) return;
      poll->stop();
      QApplication::processEvents();
      examined = true;
      EXPECT_EQ(QGuiApplication::platformName(), "xcb");

      int shown = 0;
      for (QWidget* top : QApplication::topLevelWidgets()) shown += top->isVisible();
      EXPECT_EQ(shown, 1);
      ASSERT_TRUE(w.isVisible());
      ASSERT_TRUE(w.windowHandle()->isExposed());
      EXPECT_EQ(Text(w.windowHandle()->title()),
                "Kalvon program adatbázis karbantartás V3.3.3.103");
      EXPECT_EQ(w.windowHandle()->size(), QSize(601, 288));
      EXPECT_EQ(w.windowHandle()->minimumSize(), QSize(601, 288));
      EXPECT_EQ(w.windowHandle()->maximumSize(), QSize(601, 288));
      const QRect screen = w.screen()->availableGeometry();
      EXPECT_LE((w.geometry().center() - screen.center()).manhattanLength(), 40);

      if (!std::filesystem::exists(AppDir() + "/Kalvon.ini")) {
        EXPECT_EQ(Text(w.Edit1->text()), AppDir() + "/Data");
      }
      // Every caption is shown whole in the font the display resolved.
      for (QWidget* c : {static_cast<QWidget*>(w.Label1), static_cast<QWidget*>(w.Button1),
                         static_cast<QWidget*>(w.Button2), static_cast<QWidget*>(w.Button3)}) {
        EXPECT_TRUE(c->isVisible()) << Text(c->objectName());
        const QString text = c->property("text").toString();
        const int needed = c->fontMetrics().horizontalAdvance(text);
        const int margin = qobject_cast<QPushButton*>(c) ? 4 : 0;
        EXPECT_LE(needed, c->contentsRect().width() - margin) << Text(text);
      }
      EXPECT_EQ(Text(w.Label1->text()), "Adatbázis elérési útvonala");
      EXPECT_EQ(Text(w.Button1->text()), "Karbantartás");
      EXPECT_EQ(Text(w.Button3->text()), "Verzióváltás");
      EXPECT_EQ(Text(w.Button2->text()), "Bezárás");
      EXPECT_TRUE(w.Memo1->toPlainText().startsWith(
          QString::fromUtf8("Lépések, ha új verziót kíván telepíteni:")));
      // All ten lines fit the box without scrolling.
      const QSizeF doc = w.Memo1->document()->size();
      EXPECT_LE(doc.height() * w.Memo1->fontMetrics().lineSpacing(),
                w.Memo1->viewport()->height() + 0.5);

      // What the screen shows: the spanner's blue in Image1's square.
      const QPoint origin = w.mapToGlobal(QPoint(0, 0));
      const QImage seen = w.screen()->grabWindow(0, origin.x(), origin.y(), 601, 288).toImage();
      int blue = 0;
      for (int y = 20; y < 52; ++y)
        for (int x = 4; x < 36; ++x) {
          const QColor c = seen.pixelColor(x, y);
          blue += c.blue() > c.red() + 60;
        }
      EXPECT_GT(blue, 40);
      if (const char* file = std::getenv("KALVON_SCREENSHOT")) {
        EXPECT_TRUE(seen.save(QString::fromLocal8Bit(file), "PNG")) << file;
      }
      w.close();
    });
    poll->start(50);
  });
  EXPECT_TRUE(examined);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kalvon
