// The main window (see Upd_Main.h), drawn as app/MainForm.h says. Places and
// sizes are in pixels at 96 dots per inch; Qt's logical pixels scale them on
// displays of other densities. Where a font is missing, the nearest one of
// the substitutes listed here is used.
#include "ui/Upd_Main.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <memory>

#include "app/IniFile.h"
#include "app/MainForm.h"
#include "app/Seged.h"
#include "app/WindowTexts.h"
#include "maintenance/RebuildIndexes.h"
#include "ui/ProgramIcon.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::ui {

namespace {

// The form's font, then the substitutes of this window.
QFont MakeFont(const form::Font& font, const QStringList& substitutes, QFont::StyleHint hint) {
  QFont f;
  f.setFamilies(QStringList{font.family} + substitutes);
  f.setStyleHint(hint);
  f.setPixelSize(font.pixelHeight);
  f.setBold(font.bold);
  return f;
}

template <typename W>
W* Place(W* w, const char* name, const form::Place& at) {
  w->setObjectName(name);
  w->setGeometry(at.left, at.top, at.width, at.height);
  return w;
}

// Enter presses the focused button, as Space does (a button of the window's
// own kind takes both); with no default button, Enter elsewhere presses
// nothing.
class EnterPressesButton : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (!key->isAutoRepeat()) static_cast<QPushButton*>(watched)->click();
    return true;
  }
};

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption,
                        const form::Place& at) {
  auto* b = Place(new QPushButton(QString::fromUtf8(caption), parent), name, at);
  b->setAutoDefault(false);  // no default button
  b->setDefault(false);
  b->setFocusPolicy(Qt::StrongFocus);
  b->installEventFilter(new EnterPressesButton(b));
  return b;
}

QLabel* PlainLabel(QLabel* label) {
  label->setTextFormat(Qt::PlainText);  // the texts are shown as they are, never as markup
  return label;
}

}  // namespace

// A fixed dialog: the window manager is told it is a dialog window with a
// title and a close box only, neither minimise nor maximise.
Tfrm_Upd_Main::Tfrm_Upd_Main(const std::string& appDir)
    : QWidget(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("frm_Upd_Main");
  setWindowTitle(QString::fromUtf8(kFormCaption));
  setWindowIcon(ProgramIcon());
  setFixedSize(form::kClientWidth, form::kClientHeight);
  setFont(MakeFont(form::kFormFont, {"Verdana", "DejaVu Sans"}, QFont::SansSerif));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  Image1 = Place(new QLabel(this), "Image1", form::kImage1);
  Image1->setPixmap(DrawSpanner(32));
  Image1->setAlignment(Qt::AlignCenter);

  Label1 = PlainLabel(new QLabel(QString::fromUtf8(kFolderLabel), this));
  Label1->setObjectName("Label1");
  Label1->move(form::kLabel1Left, form::kLabel1Top);
  Label1->adjustSize();  // sized to its caption

  Edit1 = Place(new QLineEdit(this), "Edit1", form::kEdit1);
  Edit1->setFont(MakeFont(form::kEdit1Font, {"Microsoft Sans Serif", "Arial", "DejaVu Sans"},
                          QFont::SansSerif));

  Button1 = MakeButton(this, "Button1", kMaintenanceButton, form::kButton1);
  Button3 = MakeButton(this, "Button3", kUpgradeButton, form::kButton3);
  Button2 = MakeButton(this, "Button2", kCloseButton, form::kButton2);

  // The three bottom controls stack up from the bottom edge across the full
  // width: progress bar, status line, instructions.
  Memo1 = Place(new QPlainTextEdit(this), "Memo1", form::kMemo1);
  QFont memoFont =
      MakeFont(form::kMemo1Font, {"Liberation Mono", "DejaVu Sans Mono"}, QFont::TypeWriter);
  // Courier New at 12 pixels advances 7 whole pixels a character, so the
  // longest instruction line fits the box's width. A substitute font with a
  // wider cell is drawn on the same 7-pixel pitch instead of wrapping lines
  // that the box has no room for.
  const qreal advance = QFontMetricsF(memoFont).horizontalAdvance(QLatin1Char('M'));
  if (advance > 7.0) memoFont.setLetterSpacing(QFont::AbsoluteSpacing, 7.0 - advance);
  Memo1->setFont(memoFont);
  Memo1->setReadOnly(true);
  Memo1->setFocusPolicy(Qt::ClickFocus);  // not a tab stop
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QStringList lines;
  for (const char* line : kInstructionLines) lines << QString::fromUtf8(line);
  Memo1->setPlainText(lines.join('\n'));

  Label2 = PlainLabel(Place(new QLabel(this), "Label2", form::kLabel2));

  ProgressBar1 = Place(new QProgressBar(this), "ProgressBar1", form::kProgressBar1);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setFocusPolicy(Qt::NoFocus);
  ShowProgress();

  setTabOrder(Edit1, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Button3);
  Edit1->setFocus();

  connect(Button1, &QPushButton::clicked, this, &Tfrm_Upd_Main::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &Tfrm_Upd_Main::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &Tfrm_Upd_Main::Button3Click);
  button1Operation_ = [](db::DatabaseSession& s) { maintenance::RebuildIndexes(s); };
  button3Operation_ = [](db::DatabaseSession& s) { upgrade::UpgradeSchema(s); };

  CentreOnDesktop();
  FormCreate(appDir);
}

// The session closes a connection that an interrupted operation left open.
Tfrm_Upd_Main::~Tfrm_Upd_Main() = default;

void Tfrm_Upd_Main::FormCreate(const std::string& appDir) {
  Edit1->setText(QString::fromStdString(ReadDefaultDatabaseFolder(appDir)));
  setWindowTitle(QString::fromUtf8(kVersionCaption) + kProgramVersion);
}

void Tfrm_Upd_Main::SetOperations(Operation button1, Operation button3) {
  button1Operation_ = std::move(button1);
  button3Operation_ = std::move(button3);
}

void Tfrm_Upd_Main::Button1Click() {
  RunOperation(button1Operation_);
}
void Tfrm_Upd_Main::Button3Click() {
  RunOperation(button3Operation_);
}
void Tfrm_Upd_Main::Button2Click() {
  close();
}

void Tfrm_Upd_Main::RunOperation(const Operation& operation) {
  run_.run(operation, session_, [this] { close(); });
}

void Tfrm_Upd_Main::CentreOnDesktop() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  // The frame's size; before the window manager has framed the window,
  // the client area's.
  const QSize frame = frameGeometry().size();
  const QRect desktop = screen->geometry();
  move(desktop.left() + (desktop.width() - frame.width()) / 2,
       desktop.top() + (desktop.height() - frame.height()) / 2);
}

void Tfrm_Upd_Main::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_) return;
  placed_ = true;
  // The frame's extents arrive from the window manager after the window is
  // mapped: the window is placed again once they are known (or after a
  // second without a frame).
  auto* wait = new QTimer(this);
  auto tries = std::make_shared<int>(0);
  connect(wait, &QTimer::timeout, this, [this, wait, tries] {
    if (frameGeometry().size() == size() && ++*tries < 50) return;
    wait->deleteLater();
    wait->stop();
    CentreOnDesktop();
  });
  wait->start(20);
}

void Tfrm_Upd_Main::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The window cannot be minimised: a window manager that minimises it
  // anyway (its own key or menu) sees it restored.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    QTimer::singleShot(0, this, [this] {
      setWindowState(windowState() & ~Qt::WindowMinimized);
      show();
      activateWindow();
    });
  }
}

void Tfrm_Upd_Main::closeEvent(QCloseEvent* event) {
  if (run_.mayClose())
    event->accept();
  else
    event->ignore();
}

std::string Tfrm_Upd_Main::folderText() {
  return Edit1->text().toStdString();
}

void Tfrm_Upd_Main::setStatus(const std::string& text, bool repaintNow) {
  Label2->setText(QString::fromStdString(text));
  if (repaintNow) Label2->repaint();
}

void Tfrm_Upd_Main::setProgressMax(int max) {
  progress_.SetMax(max);
  ShowProgress();
}

void Tfrm_Upd_Main::stepProgress() {
  progress_.StepIt();
  ShowProgress();
}

void Tfrm_Upd_Main::setProgressPosition(int position) {
  progress_.SetPosition(position);
  ShowProgress();
}

void Tfrm_Upd_Main::ShowProgress() {
  // QProgressBar draws (value - minimum) / (maximum - minimum) like the
  // model; an empty range is drawn as an empty bar.
  if (progress_.Max() > progress_.Min()) {
    ProgressBar1->setRange(progress_.Min(), progress_.Max());
    ProgressBar1->setValue(progress_.Position());
  } else {
    ProgressBar1->setRange(0, 1);
    ProgressBar1->setValue(0);
  }
}

void Tfrm_Upd_Main::showError(const std::string& text, BoxOwner owner) {
  ShowErrorMessage(text, owner);
}

void Tfrm_Upd_Main::showInfo(const std::string& text) {
  ShowInfoMessage(text, BoxOwner::MainWindow);
}

}  // namespace kalvon::ui
