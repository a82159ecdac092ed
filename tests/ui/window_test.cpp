// The main window without a display (offscreen): layout, texts, focus, the
// INI default, the boxes of the working buttons, the default error box,
// one operation at a time, and the progress bar.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/Files.h"
#include "support/LockHolder.h"
#include "support/TempDir.h"
#include "ui/QtMessagePresenter.h"
#include "ui/TestApplication.h"
#include "ui/Upd_Main.h"

namespace kalvon {
namespace {

using ui::Tfrm_Upd_Main;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApplication();
    window = std::make_unique<Tfrm_Upd_Main>(appDir.path());
  }
  test::TempDir appDir;
  test::RecordingPresenter boxes;
  std::unique_ptr<Tfrm_Upd_Main> window;
};

std::string Text(const QString& s) {
  return s.toStdString();
}

TEST_F(WindowTest, LayoutAndTexts) {
  Tfrm_Upd_Main& w = *window;
  EXPECT_EQ(w.objectName(), "frm_Upd_Main");
  EXPECT_EQ(Text(w.windowTitle()), "Kalvon program adatbázis karbantartás V3.3.3.103");
  EXPECT_EQ(w.size(), QSize(601, 288));
  EXPECT_EQ(w.minimumSize(), w.maximumSize());
  const Qt::WindowFlags f = w.windowFlags();
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(f & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

  const struct {
    QWidget* widget;
    const char* name;
    QRect rect;
  } places[] = {
      {w.Image1, "Image1", {4, 20, 32, 32}},
      {w.Edit1, "Edit1", {52, 32, 285, 21}},
      {w.Button1, "Button1", {352, 28, 75, 25}},
      {w.Button3, "Button3", {436, 28, 71, 25}},
      {w.Button2, "Button2", {512, 28, 75, 25}},
      {w.Memo1, "Memo1", {0, 90, 601, 164}},
      {w.Label2, "Label2", {0, 254, 601, 17}},
      {w.ProgressBar1, "ProgressBar1", {0, 271, 601, 17}},
  };
  for (const auto& p : places) {
    EXPECT_EQ(p.widget->objectName(), p.name);
    EXPECT_EQ(p.widget->geometry(), p.rect) << p.name;
  }
  EXPECT_EQ(w.Label1->pos(), QPoint(52, 16));

  EXPECT_EQ(Text(w.Label1->text()), "Adatbázis elérési útvonala");
  EXPECT_EQ(Text(w.Button1->text()), "Karbantartás");
  EXPECT_EQ(Text(w.Button3->text()), "Verzióváltás");
  EXPECT_EQ(Text(w.Button2->text()), "Bezárás");
  EXPECT_EQ(Text(w.Label2->text()), "");
  EXPECT_EQ(Text(w.Memo1->toPlainText()),
            "Lépések, ha új verziót kíván telepíteni:\n"
            "\n"
            "1. Ellenőrizze, hogy egyetlen számítógépen se fusson a Kalvon program.\n"
            "2. Nyomja meg a verzióváltás gombot a frissítéshez.\n"
            "3. Nyomja meg a karbantartás gombot az adatbázis hibajavításához, optimalizálásához.\n"
            "\n"
            "Lépések, ha adatbázisa sérült, vagy csak lassabban fut a program:\n"
            "\n"
            "1. Ellenőrizze, hogy egyetlen számítógépen se működjön a Kalvon program.\n"
            "2. Nyomja meg a karbantartás gombot az adatbázis hibajavításához, optimalizálásához.");
  EXPECT_TRUE(w.Memo1->isReadOnly());
  EXPECT_EQ(w.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(w.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(w.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(w.ProgressBar1->minimum(), 1);
  EXPECT_EQ(w.ProgressBar1->maximum(), 33);
  EXPECT_EQ(w.ProgressBar1->value(), 1);

  const struct {
    QWidget* widget;
    const char* family;
    int pixels;
    bool bold;
  } fonts[] = {
      {&w, "Tahoma", 11, false},           {w.Label1, "Tahoma", 11, false},
      {w.Button1, "Tahoma", 11, false},    {w.Edit1, "MS Sans Serif", 11, true},
      {w.Memo1, "Courier New", 12, false},
  };
  for (const auto& f : fonts) {
    const QFont font = f.widget->font();
    ASSERT_FALSE(font.families().isEmpty()) << Text(f.widget->objectName());
    EXPECT_EQ(Text(font.families().first()), f.family) << Text(f.widget->objectName());
    EXPECT_EQ(font.pixelSize(), f.pixels) << Text(f.widget->objectName());
    EXPECT_EQ(font.bold(), f.bold) << Text(f.widget->objectName());
  }
}

// Mean colour of the opaque pixels.
QColor MeanColour(const QImage& image) {
  long long r = 0, g = 0, b = 0, n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() < 128) continue;
      r += c.red(), g += c.green(), b += c.blue(), ++n;
    }
  }
  if (n == 0) return Qt::transparent;
  return QColor(int(r / n), int(g / n), int(b / n));
}

TEST_F(WindowTest, ShowsABlueSpannerIconInBothSizes) {
  const QPixmap shown = window->Image1->pixmap();
  EXPECT_EQ(shown.size(), QSize(32, 32));
  EXPECT_EQ(window->Image1->alignment(), Qt::AlignCenter);
  const QIcon icon = window->windowIcon();
  for (int size : {16, 32}) {
    const QImage image = icon.pixmap(size, size).toImage();
    EXPECT_EQ(image.size(), QSize(size, size));
    const QColor mean = MeanColour(image);
    EXPECT_GT(mean.blue(), mean.red() + 40) << size;
    EXPECT_GT(mean.blue(), mean.green()) << size;
    // A spanner, not a filled square: a good part of the image is empty.
    int transparent = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) transparent += image.pixelColor(x, y).alpha() < 128;
    EXPECT_GT(transparent, size * size / 3) << size;
    EXPECT_LT(transparent, size * size * 9 / 10) << size;
  }
}

TEST_F(WindowTest, TabCyclesEditAndButtonsAndEnterPressesNothing) {
  Tfrm_Upd_Main& w = *window;
  int runs = 0;
  w.SetOperations([&](db::DatabaseSession&) { ++runs; }, [&](db::DatabaseSession&) { ++runs; });
  w.show();
  w.activateWindow();
  QApplication::processEvents();
  ASSERT_EQ(w.focusWidget(), w.Edit1);

  const QWidget* expected[] = {w.Button1, w.Button2, w.Button3, w.Edit1};
  for (const QWidget* next : expected) {
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(w.focusWidget(), &tab);
    EXPECT_EQ(w.focusWidget(), next) << Text(next->objectName());
  }
  for (QPushButton* b : {w.Button1, w.Button2, w.Button3}) {
    EXPECT_FALSE(b->isDefault());
    EXPECT_FALSE(b->autoDefault());
    EXPECT_FALSE(b->text().contains('&'));
  }
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w.Edit1, &press);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(w.isVisible());
}

TEST(WindowIni, FolderBoxFromIniOrDefaultAndIniNeverWritten) {
  test::TestApplication();
  const struct {
    const char* name;
    const char* ini;    // nullptr: no file
    const char* shown;  // nullptr: <appDir>/Data
  } cases[] = {
      {"no file", nullptr, nullptr},
      {"value", "[Alapertek]\r\nUtvonal=/nincs/ilyen mappa/\r\n", "/nincs/ilyen mappa/"},
      {"empty value", "[ALAPERTEK]\nutvonal=\n", ""},
      {"other key", "[Alapertek]\nMas=x\n", nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.ini) std::ofstream(dir.file("Kalvon.ini"), std::ios::binary) << c.ini;
    {
      Tfrm_Upd_Main w(dir.path());
      EXPECT_EQ(Text(w.Edit1->text()), c.shown ? c.shown : dir.path() + "/Data") << c.name;
      w.Edit1->setText("/typed/by/the/user");
    }
    std::ifstream in(dir.file("Kalvon.ini"), std::ios::binary);
    EXPECT_EQ(bool(in), c.ini != nullptr) << c.name;
    if (c.ini) {
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(bytes.str(), c.ini) << c.name;
    }
  }
}

TEST_F(WindowTest, WorkingButtonsOnAMissingFolderShowTheFolderBox) {
  Tfrm_Upd_Main& w = *window;
  for (QPushButton* b : {w.Button1, w.Button3}) {
    boxes.boxes.clear();
    w.Edit1->setText(QString::fromStdString(appDir.file("nincs")));
    b->click();
    ASSERT_EQ(boxes.boxes.size(), 1u) << Text(b->text());
    EXPECT_EQ(boxes.boxes[0].caption, "Hiba");
    EXPECT_EQ(boxes.boxes[0].text, "Nem létező adatbázis mappa.");
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
    EXPECT_EQ(boxes.boxes[0].owner, BoxOwner::MainWindow);
    EXPECT_EQ(Text(w.Label2->text()), "");
    EXPECT_EQ(w.ProgressBar1->maximum(), 33);
    EXPECT_EQ(w.ProgressBar1->value(), 1);
    EXPECT_FALSE(w.Session().Db1.Connected());
  }
}

TEST_F(WindowTest, EscapedErrorGoesToTheDefaultBoxAndTheWindowStays) {
  Tfrm_Upd_Main& w = *window;
  w.show();
  int runs = 0;
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {{"Cannot open /x/ugyfel.DB", "Cannot open /x/ugyfel.DB."},
               {"Table is busy.", "Table is busy."},
               {"", ""}};
  for (const auto& c : cases) {
    boxes.boxes.clear();
    w.SetOperations(
        [&](db::DatabaseSession&) {
          ++runs;
          throw paradox::EDBEngineError(c.message, paradox::ErrorKind::Other);
        },
        {});
    w.Button1->click();
    ASSERT_EQ(boxes.boxes.size(), 1u) << c.message;
    EXPECT_EQ(boxes.boxes[0].caption, "Kalvon - adatbázis karbantartás");
    EXPECT_EQ(boxes.boxes[0].text, c.shown);
    EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.Busy());
  }
  EXPECT_EQ(runs, 3);
}

TEST_F(WindowTest, OneOperationAtATimeAndCloseWaitsForTheEnd) {
  Tfrm_Upd_Main& w = *window;
  w.show();
  int button1Runs = 0, button3Runs = 0;
  bool visibleDuringRun = false;
  w.SetOperations(
      [&](db::DatabaseSession& s) {
        ++button1Runs;
        s.Host().showError("deletion report", BoxOwner::Application);
        visibleDuringRun = w.isVisible();
      },
      [&](db::DatabaseSession&) { ++button3Runs; });
  // While the report is open the user presses every button.
  boxes.onBox = [&](const MessageBoxRequest&) {
    w.Button1->click();
    w.Button3->click();
    w.Button2->click();
  };
  w.Button1->click();
  EXPECT_EQ(button1Runs, 1);
  EXPECT_EQ(button3Runs, 0);
  EXPECT_TRUE(visibleDuringRun);
  EXPECT_FALSE(w.isVisible());  // the close asked for during the run
  EXPECT_FALSE(w.Busy());
}

TEST_F(WindowTest, BothOperationsRunToTheirEndOnADemoDatabase) {
  if (!std::filesystem::exists(KALVON_CLI_PATH)) {
    GTEST_SKIP() << "kalvon-upd-cli is not built; no demo database";
  }
  const std::string data = appDir.file("Data");
  const std::string make =
      std::string("'") + KALVON_CLI_PATH + "' demo '" + data + "' --clients 40 >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  Tfrm_Upd_Main& w = *window;
  w.show();
  w.Edit1->setText(QString::fromStdString(data + "/"));
  bool fullAtTheEnd = false;
  boxes.onBox = [&](const MessageBoxRequest& box) {
    if (box.caption == "Üzenet")
      fullAtTheEnd = w.ProgressBar1->value() == w.ProgressBar1->maximum();
  };
  const struct {
    QPushButton* button;
    const char* closing;
  } runs[] = {{w.Button3, "Verzióváltás kész"}, {w.Button1, "Indexek újraépítése kész."}};
  for (const auto& run : runs) {
    boxes.boxes.clear();
    fullAtTheEnd = false;
    run.button->click();
    std::string texts;
    for (const auto& b : boxes.boxes) texts += b.caption + ": " + b.text + "\n";
    ASSERT_EQ(boxes.boxes.size(), 1u) << texts;
    EXPECT_EQ(boxes.boxes[0].caption, "Üzenet");
    EXPECT_EQ(boxes.boxes[0].text, run.closing);
    EXPECT_TRUE(fullAtTheEnd) << run.closing;
    EXPECT_EQ(Text(w.Label2->text()), "") << run.closing;
    EXPECT_EQ(w.ProgressBar1->value(), w.ProgressBar1->minimum()) << run.closing;
    EXPECT_FALSE(w.Session().Db1.Connected()) << run.closing;
    EXPECT_EQ(w.Session().DatabaseDir, data);
  }
}

// While the shop's program holds its engine's lock files in the folder,
// each button shows the one box naming the held file, as a missing folder
// does, and changes nothing; once they are stale, both operations run.
TEST_F(WindowTest, WorkingButtonsStopWhileTheShopsProgramHoldsItsLockFiles) {
  if (!std::filesystem::exists(KALVON_CLI_PATH)) {
    GTEST_SKIP() << "kalvon-upd-cli is not built; no demo database";
  }
  const std::string data = appDir.file("Data");
  const std::string make =
      std::string("'") + KALVON_CLI_PATH + "' demo '" + data + "' --clients 40 >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  for (const char* name : {"PDOXUSRS.NET", "PARADOX.LCK"}) test::writeFile(data + "/" + name, "");

  Tfrm_Upd_Main& w = *window;
  w.show();
  w.Edit1->setText(QString::fromStdString(data));
  for (const auto& [name, by] :
       {std::pair{"PDOXUSRS.NET", HoldBy::Flock}, std::pair{"PARADOX.LCK", HoldBy::RecordLock}}) {
    test::EngineFileHolder holder(data + "/" + name, by);
    ASSERT_TRUE(holder.held());
    const auto before = test::folderSnapshot(data);
    for (QPushButton* b : {w.Button1, w.Button3}) {
      SCOPED_TRACE(Text(b->text()) + " " + name);
      boxes.boxes.clear();
      b->click();
      ASSERT_EQ(boxes.boxes.size(), 1u);
      EXPECT_EQ(boxes.boxes[0].caption, "Hiba");
      EXPECT_EQ(boxes.boxes[0].text,
                "A Kalvon program egy másik számítógépen még használja az adatbázist:\r\n" + data +
                    "/" + name +
                    "\r\nZárja be a Kalvon programot minden számítógépen, majd próbálja újra.");
      EXPECT_EQ(boxes.boxes[0].icon, MessageIcon::Error);
      EXPECT_EQ(boxes.boxes[0].owner, BoxOwner::MainWindow);
      EXPECT_EQ(Text(w.Label2->text()), "");
      EXPECT_EQ(w.ProgressBar1->maximum(), 33);
      EXPECT_EQ(w.ProgressBar1->value(), 1);
      EXPECT_FALSE(w.Session().Db1.Connected());
      EXPECT_EQ(test::folderSnapshot(data), before);
    }
  }
  for (QPushButton* b : {w.Button3, w.Button1}) {
    boxes.boxes.clear();
    b->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "Üzenet");
  }
}

TEST_F(WindowTest, ProgressBarAndStatusLineFollowTheOperation) {
  Tfrm_Upd_Main& w = *window;
  OperationHost& host = w;
  host.setProgressMax(15);
  for (int i = 0; i < 14; ++i) host.stepProgress();
  EXPECT_EQ(w.ProgressBar1->maximum(), 15);
  EXPECT_EQ(w.ProgressBar1->value(), 15);  // full
  host.stepProgress();                     // past the maximum: from the start
  EXPECT_EQ(w.ProgressBar1->value(), 1);
  host.stepProgress();
  host.setStatus("Index készítés: ugyfel.DB", true);
  EXPECT_EQ(Text(w.Label2->text()), "Index készítés: ugyfel.DB");
  host.setStatus("", false);
  host.setProgressPosition(0);
  EXPECT_EQ(Text(w.Label2->text()), "");
  EXPECT_EQ(w.ProgressBar1->value(), w.ProgressBar1->minimum());  // empty
  EXPECT_EQ(w.Progress().Position(), 1);
  host.stepProgress();
  EXPECT_EQ(w.ProgressBar1->value(), 2);
}

}  // namespace
}  // namespace kalvon

namespace kalvon {
namespace {

// Every text is shown as it is: a folder named like markup ("q<b>x") is not
// drawn bold, neither in the labels nor in a box, whoever owns the box.
TEST_F(WindowTest, TextsAreShownAsPlainText) {
  Tfrm_Upd_Main& w = *window;
  w.show();
  w.setStatus("Index készítés: q<b>x", false);
  for (QLabel* label : {w.Label1, w.Label2}) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << Text(label->objectName());
  }

  ui::QtMessagePresenter presenter(&w);
  const std::string text =
      "A következő file nem törölhető, valószínüleg használatban van:\r\n/bolt/q<b>x/ugyfel.XG2";
  for (BoxOwner owner : {BoxOwner::MainWindow, BoxOwner::Application}) {
    SCOPED_TRACE(owner == BoxOwner::MainWindow ? "main window" : "application");
    Qt::TextFormat boxFormat = Qt::AutoText, labelFormat = Qt::AutoText;
    QString shown;
    int seen = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(top);
        if (!box || !box->isVisible()) continue;
        ++seen;
        boxFormat = box->textFormat();
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
          labelFormat = label->textFormat();
          shown = label->text();
        }
        box->done(QMessageBox::Ok);
      }
    });
    poll.start(10);
    presenter.Present({"Hiba", text, MessageIcon::Error, owner, true});
    poll.stop();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(boxFormat, Qt::PlainText);
    EXPECT_EQ(labelFormat, Qt::PlainText);
    EXPECT_EQ(Text(shown), text);
  }
}

}  // namespace
}  // namespace kalvon
