// kalvon-upd.exe on Windows: the main window built from Win32 controls, a
// thin front end over the same operations as the Qt window (src/ui), with
// its texts (app/WindowTexts.h), version, places and sizes (client area
// 601 x 288 pixels, fixed) and fonts (app/MainForm.h), and its tab order
// (folder box, Karbantartás, Bezárás, Verzióváltás).
//
// An operation runs on the window's thread, as in the Qt window; a working
// button pressed while one runs (a box that leaves the window usable lets the
// user press it) is ignored, and closing the window during a run closes it
// when the run has ended, so no table is left half-written. Boxes are
// MessageBoxW with the captions "Hiba" and "Üzenet".
//
// As in a program of the original's class library, a hidden top-level
// application window (class TApplication) carries the taskbar entry with the
// application title and owns the main window; the default error box and the
// box of a file that cannot be deleted are owned by it.
#include <windows.h>
// windows.h first: commctrl.h needs its types.
#include <commctrl.h>

#include <string>

#include "app/IniFile.h"
#include "app/MainForm.h"
#include "app/OperationRun.h"
#include "app/Platform.h"
#include "app/ProgressModel.h"
#include "app/Seged.h"
#include "app/WindowTexts.h"
#include "db/DatabaseSession.h"
#include "host/OperationHost.h"
#include "maintenance/RebuildIndexes.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::winui {
namespace {

constexpr int kIconResource = 1;

enum ControlId { kEdit1 = 101, kButton1, kButton2, kButton3, kMemo1, kLabel1, kLabel2, kBar, kImg };

std::wstring W(const std::string& utf8) {
  return platform::Widen(utf8);
}

HFONT MakeFont(const form::Font& font, BYTE charset, BYTE pitchAndFamily = DEFAULT_PITCH) {
  return CreateFontW(-font.pixelHeight, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                     FALSE, charset, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     pitchAndFamily, W(font.family).c_str());
}

// Whether the system gave `font` a fixed pitch (the flag TMPF_FIXED_PITCH,
// despite its name, marks a variable pitch).
bool IsFixedPitch(HFONT font) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW tm{};
  const bool fixed = GetTextMetricsW(dc, &tm) && !(tm.tmPitchAndFamily & TMPF_FIXED_PITCH);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return fixed;
}

// The memo's font: its face in the Central European character set with a
// fixed pitch; where the face is missing, the first fixed-pitch face of the
// substitutes, and the system's fixed font as the last resort, never a
// proportional one.
HFONT MakeFixedPitchFont(const form::Font& font) {
  if (HFONT f = MakeFont(font, EASTEUROPE_CHARSET, FIXED_PITCH | FF_MODERN); f && IsFixedPitch(f))
    return f;
  else if (f)
    DeleteObject(f);
  for (const char* face : {"Courier", "Liberation Mono", "DejaVu Sans Mono", "Lucida Console"}) {
    form::Font substitute = font;
    substitute.family = face;
    HFONT f = MakeFont(substitute, EASTEUROPE_CHARSET, FIXED_PITCH | FF_MODERN);
    if (f && IsFixedPitch(f)) return f;
    if (f) DeleteObject(f);
  }
  return static_cast<HFONT>(GetStockObject(SYSTEM_FIXED_FONT));
}

// The window's place: its frame at the centre of the desktop (the whole
// screen, not the work area).
POINT CentreOfDesktop(int width, int height) {
  return {(GetSystemMetrics(SM_CXSCREEN) - width) / 2,
          (GetSystemMetrics(SM_CYSCREEN) - height) / 2};
}

class MainWindow;
MainWindow* gMain = nullptr;

// The boxes of Seged: MessageBoxW owned by the main window, or by the
// application window for the application's own boxes (the main window stays
// usable then, unless the box blocks the whole program).
class Win32Presenter : public MessagePresenter {
 public:
  Win32Presenter(HWND application, HWND main) : application_(application), main_(main) {}
  void Present(const MessageBoxRequest& r) override {
    const HWND active = r.restoreActiveWindow ? GetActiveWindow() : nullptr;
    const HWND owner = r.owner == BoxOwner::MainWindow ? main_ : application_;
    const UINT icon = r.icon == MessageIcon::Error ? MB_ICONERROR : MB_ICONINFORMATION;
    const bool disableMain = r.blocksWholeProgram && owner != main_ && IsWindowEnabled(main_);
    if (disableMain) EnableWindow(main_, FALSE);
    MessageBoxW(owner, W(r.text).c_str(), W(r.caption).c_str(), MB_OK | icon);
    if (disableMain) EnableWindow(main_, TRUE);
    if (active) SetActiveWindow(active);
  }

 private:
  HWND application_;
  HWND main_;
};

// The application window: never drawn (its size is nil), it carries the
// taskbar entry and hands the activation on to the main window.
LRESULT CALLBACK ApplicationWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) {
        // A box owned by this window keeps the activation; otherwise the
        // main window takes it (the taskbar entry was clicked).
        HWND popup = GetLastActivePopup(hwnd);
        if (popup && popup != hwnd && IsWindowEnabled(popup)) SetActiveWindow(popup);
      }
      return 0;
    case WM_CLOSE:
      // Closing from the taskbar closes the main window.
      if (HWND popup = GetWindow(hwnd, GW_ENABLEDPOPUP)) PostMessageW(popup, WM_CLOSE, 0, 0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND CreateApplicationWindow(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &ApplicationWindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  wc.hIconSm = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 16, 16, 0));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"TApplication";
  RegisterClassExW(&wc);
  const POINT at = CentreOfDesktop(0, 0);
  return CreateWindowExW(0, wc.lpszClassName, W(kApplicationTitle).c_str(),
                         WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU, at.x, at.y, 0, 0,
                         nullptr, nullptr, instance, nullptr);
}

class MainWindow : public OperationHost {
 public:
  HWND Create(HINSTANCE instance, HWND application) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MainWindow::WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    wc.hIconSm = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 16, 16, 0));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"Tfrm_Upd_Main";
    RegisterClassExW(&wc);

    // A fixed dialog frame: a caption with the close box only (no icon,
    // no minimise or maximise box) and no sizing border (the client area is
    // fixed). The application window owns it, so it has no taskbar entry of
    // its own.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_DLGMODALFRAME;
    RECT r{0, 0, form::kClientWidth, form::kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    const int w = r.right - r.left, h = r.bottom - r.top;
    const POINT at = CentreOfDesktop(w, h);
    hwnd_ = CreateWindowExW(exStyle, wc.lpszClassName, W(kFormCaption).c_str(), style, at.x, at.y,
                            w, h, application, nullptr, instance, nullptr);
    if (!hwnd_) return nullptr;
    instance_ = instance;
    CreateControls();
    FormCreate(AppDir());
    return hwnd_;
  }

  HWND Handle() const { return hwnd_; }

  // Enter on a focused button presses it, as Space does; no button is the
  // default one, so Enter elsewhere presses nothing. True when `msg` was
  // such a key and is done with.
  bool PressedByEnter(const MSG& msg) {
    if ((msg.message != WM_KEYDOWN && msg.message != WM_KEYUP) || msg.wParam != VK_RETURN ||
        GetParent(msg.hwnd) != hwnd_)
      return false;
    const int id = GetDlgCtrlID(msg.hwnd);
    if (id != kButton1 && id != kButton2 && id != kButton3) return msg.hwnd == edit1_;
    if (msg.message == WM_KEYDOWN) PostMessageW(msg.hwnd, BM_CLICK, 0, 0);
    return true;
  }

  // OperationHost
  std::string folderText() override {
    const int n = GetWindowTextLengthW(edit1_);
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    GetWindowTextW(edit1_, text.data(), n + 1);
    text.resize(static_cast<std::size_t>(n));
    return platform::Narrow(text);
  }
  void setStatus(const std::string& text, bool repaintNow) override {
    SetWindowTextW(label2_, W(text).c_str());
    if (repaintNow) UpdateWindow(label2_);
  }
  void setProgressMax(int max) override {
    progress_.SetMax(max);
    ShowProgress();
  }
  void stepProgress() override {
    progress_.StepIt();
    ShowProgress();
  }
  void setProgressPosition(int position) override {
    progress_.SetPosition(position);
    ShowProgress();
  }
  void showError(const std::string& text, BoxOwner owner) override {
    ShowErrorMessage(text, owner);
  }
  void showInfo(const std::string& text) override { ShowInfoMessage(text, BoxOwner::MainWindow); }

 private:
  HWND Control(const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle, int id,
               const form::Place& at, HFONT font) {
    HWND h = CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, at.left, at.top,
                             at.width, at.height, hwnd_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return h;
  }

  void CreateControls() {
    formFont_ = MakeFont(form::kFormFont, EASTEUROPE_CHARSET);
    editFont_ = MakeFont(form::kEdit1Font, DEFAULT_CHARSET);
    memoFont_ = MakeFixedPitchFont(form::kMemo1Font);

    HWND image =
        Control(L"STATIC", nullptr, SS_ICON | SS_CENTERIMAGE, 0, kImg, form::kImage1, formFont_);
    SendMessageW(image, STM_SETICON,
                 reinterpret_cast<WPARAM>(
                     LoadImageW(instance_, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 32, 32, 0)),
                 0);
    // Label1 is sized to its caption.
    const std::wstring caption = W(kFolderLabel);
    SIZE extent{};
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, formFont_);
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    Control(L"STATIC", caption.c_str(), SS_LEFT, 0, kLabel1,
            {form::kLabel1Left, form::kLabel1Top, static_cast<int>(extent.cx),
             static_cast<int>(extent.cy)},
            formFont_);

    // Created in tab order: folder box, Karbantartás, Bezárás, Verzióváltás.
    edit1_ = Control(L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, kEdit1,
                     form::kEdit1, editFont_);
    Control(L"BUTTON", W(kMaintenanceButton).c_str(), WS_TABSTOP | BS_PUSHBUTTON, 0, kButton1,
            form::kButton1, formFont_);
    Control(L"BUTTON", W(kCloseButton).c_str(), WS_TABSTOP | BS_PUSHBUTTON, 0, kButton2,
            form::kButton2, formFont_);
    Control(L"BUTTON", W(kUpgradeButton).c_str(), WS_TABSTOP | BS_PUSHBUTTON, 0, kButton3,
            form::kButton3, formFont_);

    std::string memo;
    for (const char* line : kInstructionLines) memo += std::string(line) + "\r\n";
    memo.resize(memo.size() - 2);
    // The sunken border of a memo.
    Control(L"EDIT", W(memo).c_str(), ES_MULTILINE | ES_READONLY, WS_EX_CLIENTEDGE, kMemo1,
            form::kMemo1, memoFont_);
    label2_ = Control(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0, kLabel2, form::kLabel2, formFont_);
    bar_ = Control(PROGRESS_CLASSW, nullptr, 0, 0, kBar, form::kProgressBar1, formFont_);
    ShowProgress();
    SetFocus(edit1_);
  }

  void FormCreate(const std::string& appDir) {
    SetWindowTextW(edit1_, W(ReadDefaultDatabaseFolder(appDir)).c_str());
    SetWindowTextW(hwnd_, W(std::string(kVersionCaption) + kProgramVersion).c_str());
  }

  void ShowProgress() {
    if (progress_.Max() > progress_.Min()) {
      SendMessageW(bar_, PBM_SETRANGE32, progress_.Min(), progress_.Max());
      SendMessageW(bar_, PBM_SETPOS, progress_.Position(), 0);
    } else {
      SendMessageW(bar_, PBM_SETRANGE32, 0, 1);
      SendMessageW(bar_, PBM_SETPOS, 0, 0);
    }
  }

  void RunOperation(const OperationRun::Operation& operation) {
    run_.run(operation, session_, [this] { PostMessageW(hwnd_, WM_CLOSE, 0, 0); });
  }

  LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_COMMAND:
        if (HIWORD(wp) == BN_CLICKED) {
          switch (LOWORD(wp)) {
            case kButton1:
              RunOperation([](db::DatabaseSession& s) { maintenance::RebuildIndexes(s); });
              return 0;
            case kButton3:
              RunOperation([](db::DatabaseSession& s) { upgrade::UpgradeSchema(s); });
              return 0;
            case kButton2:
              PostMessageW(hwnd_, WM_CLOSE, 0, 0);
              return 0;
          }
        }
        break;
      case WM_CTLCOLORSTATIC:
        // The labels lie on the form's colour; the read-only memo is white.
        if (reinterpret_cast<HWND>(lp) == GetDlgItem(hwnd_, kMemo1)) {
          SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_WINDOW));
          return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        break;
      case WM_ACTIVATE:
        // The focus goes back to the control that had it when the window
        // was left (for a box, say); Edit1 when none had it.
        if (LOWORD(wp) == WA_INACTIVE) {
          HWND focus = GetFocus();
          if (focus && GetParent(focus) == hwnd_) focused_ = focus;
        } else if (!IsIconic(hwnd_)) {
          SetFocus(focused_ && IsWindow(focused_) ? focused_ : edit1_);
        }
        return 0;
      case WM_CLOSE:
        if (run_.mayClose()) DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
  }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (gMain && gMain->hwnd_ == hwnd) return gMain->OnMessage(msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  HINSTANCE instance_ = nullptr;
  HWND edit1_ = nullptr, label2_ = nullptr, bar_ = nullptr;
  HWND focused_ = nullptr;  // the control that had the focus when the window was left
  HFONT formFont_ = nullptr, editFont_ = nullptr, memoFont_ = nullptr;
  db::DatabaseSession session_{*this, kMissingDatabaseFolderText};
  ProgressModel progress_;
  OperationRun run_;
};

}  // namespace
}  // namespace kalvon::winui

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  using namespace kalvon;
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  InitSeged();
  const HWND application = winui::CreateApplicationWindow(instance);
  if (!application) return 1;
  winui::MainWindow window;
  winui::gMain = &window;
  if (!window.Create(instance, application)) return 1;
  winui::Win32Presenter presenter(application, window.Handle());
  SetMessagePresenter(&presenter);
  // The application window is shown (with no size) to carry the taskbar
  // entry; the main window then takes the activation.
  ShowWindow(application, SW_SHOWNOACTIVATE);
  ShowWindow(window.Handle(), show);
  UpdateWindow(window.Handle());
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (window.PressedByEnter(msg)) continue;
    if (IsDialogMessageW(window.Handle(), &msg)) continue;  // Tab between the controls
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  SetMessagePresenter(nullptr);
  winui::gMain = nullptr;
  DestroyWindow(application);
  return static_cast<int>(msg.wParam);
}
