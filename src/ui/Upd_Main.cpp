// The main window (see Upd_Main.h), drawn as app/MainForm.h says. Places and
// sizes are in pixels at 96 dots per inch; Qt's logical pixels scale them on
// displays of other densities. Where a font is missing, the nearest one of
// the substitutes listed here is used.
#include "ui/Upd_Main.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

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

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption,
                        const form::Place& at) {
  auto* b = Place(new QPushButton(QString::fromUtf8(caption), parent), name, at);
  b->setAutoDefault(false);  // no default button: Enter presses nothing
  b->setDefault(false);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

}  // namespace

Tfrm_Upd_Main::Tfrm_Upd_Main(const std::string& appDir)
    : QWidget(nullptr, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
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

  Label1 = new QLabel(QString::fromUtf8(kFolderLabel), this);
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

  Label2 = Place(new QLabel(this), "Label2", form::kLabel2);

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

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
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
