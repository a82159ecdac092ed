// kalvon-window-driver.exe: drives the Win32 window (kalvon-upd.exe) as a
// user would, from a second process, and checks what the user sees.
//
//   kalvon-window-driver WINDOW_EXE EXPECTED_FOLDER [--held-lock NAME]
//                        [--hold READY_FILE DONE_FILE]
//
// It starts the window, finds it by its caption, checks the client area
// (601 x 288), the frame (a fixed dialog frame with the close box only, no
// minimise or maximise box, no sizing border, centred on the desktop), the
// hidden application window that owns it and carries the only taskbar entry
// ("Kalvon - adatbázis karbantartás"), the memo (sunken border, one pitch
// for every character), the folder box (the INI file's folder) and the
// buttons' texts. With the keyboard: the focus starts in the folder box,
// where Enter and Space press nothing; Tab walks the buttons in tab order;
// Enter and Space press Karbantartás and Verzióváltás, which on a missing
// folder show the "Hiba" box owned by the main window, and after each box
// the focus is back on the button.
//
// Verzióváltás in an empty folder ends in the default error box (the
// application title as caption, owned by the application window, the main
// window blocked). It then holds ugyfel.XG2 open under the name UGYFEL.XG2, types the folder
// with two trailing backslashes and presses Karbantartás: the box of the file
// that cannot be deleted names the folder less one backslash, one backslash
// and "ugyfel.XG2", is owned by the application window and leaves the main
// window usable. Released, it presses Karbantartás on the INI's folder and
// waits for the "Üzenet" box with "Indexek újraépítése kész." (modal over
// the main window); any "Hiba" box (or the default error box) on the way is
// a failure that names its text. It then closes the box, checks that the
// status line and the progress bar are back at rest, presses Bezárás with
// Enter and waits for the program to end with status 0; a second start ends
// by Space on Bezárás.
//
// With --held-lock, before that, the driver itself keeps the file NAME of
// the database folder open (created when missing) as the shop's database
// engine keeps its lock files, sharing reading and writing but not
// deletion, and presses Karbantartás and then Verzióváltás: each must show
// the one "Hiba" box naming that file, leaving the status line and the
// progress bar at rest. The file is then let go (and left stale), and the
// run above follows.
//
// With --hold, once the run has ended and the box is closed, it writes
// READY_FILE (the screen rectangle of the window's client area, "left top
// right bottom") and waits for DONE_FILE, so that a script can take a
// screenshot of the end state.
//
// Every wait has a deadline. Exit status 0 when everything was as expected,
// 1 with a message naming the first difference otherwise (the window is then
// ended), 2 for bad arguments.
#include <windows.h>
// windows.h first: commctrl.h needs its types.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kCaption[] = L"Kalvon program adatbázis karbantartás V3.3.3.103";
constexpr wchar_t kWindowClass[] = L"Tfrm_Upd_Main";
constexpr int kClientWidth = 601;
constexpr int kClientHeight = 288;
constexpr wchar_t kApplicationTitle[] = L"Kalvon - adatbázis karbantartás";
constexpr wchar_t kMissingFolderText[] = L"Nem létező adatbázis mappa.";
constexpr wchar_t kUndeletableText[] =
    L"A következő file nem törölhető, valószínüleg használatban van:\r\n";
constexpr int kFolderBoxId = 101;
constexpr int kButton1Id = 102;
constexpr int kButton2Id = 103;
constexpr int kButton3Id = 104;
constexpr int kMemoId = 105;
constexpr int kStatusLineId = 107;
constexpr int kProgressBarId = 108;
constexpr std::wstring_view kBuildingStatus = L"Index készítés: ";
constexpr wchar_t kDoneText[] = L"Indexek újraépítése kész.";
constexpr DWORD kStartTimeoutMs = 60000;
constexpr DWORD kRunTimeoutMs = 180000;
constexpr DWORD kStepTimeoutMs = 30000;
constexpr DWORD kHoldTimeoutMs = 120000;

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

void Say(const std::wstring& text) {
  std::printf("window: %s\n", Utf8(text).c_str());
  std::fflush(stdout);
}

PROCESS_INFORMATION gWindowProcess{};

[[noreturn]] void Fail(const std::wstring& text) {
  std::fprintf(stderr, "window test FAILED: %s\n", Utf8(text).c_str());
  std::fflush(stderr);
  if (gWindowProcess.hProcess) TerminateProcess(gWindowProcess.hProcess, 99);
  std::exit(1);
}

std::wstring TextOf(HWND h) {
  // Another process's window: the text comes from the system, no message is
  // sent, so this does not wait for a busy window.
  const int n = GetWindowTextLengthW(h);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(h, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

// An edit control keeps its text itself: it is asked with WM_GETTEXT, which
// waits for the window to answer (at most kStepTimeoutMs).
std::wstring EditText(HWND h) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kStepTimeoutMs, &length))
    return L"(no answer)";
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, kStepTimeoutMs, &got))
    return L"(no answer)";
  text.resize(got);
  return text;
}

std::wstring ClassOf(HWND h) {
  wchar_t name[256] = {};
  GetClassNameW(h, name, 255);
  return name;
}

// Polls `found` every 50 ms until it gives a window or the deadline passes.
template <typename Find>
HWND WaitFor(DWORD timeoutMs, Find found) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    if (HWND h = found()) return h;
    if (GetTickCount64() > end) return nullptr;
    if (WaitForSingleObject(gWindowProcess.hProcess, 50) == WAIT_OBJECT_0) {
      DWORD status = 0;
      GetExitCodeProcess(gWindowProcess.hProcess, &status);
      Fail(L"the program ended (status " + std::to_wstring(status) +
           L") while a window was awaited");
    }
  }
}

DWORD ProcessOf(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid;
}

// The top-level dialog boxes (#32770) of the window's process.
std::vector<HWND> BoxesOfProgram() {
  struct Search {
    DWORD pid;
    std::vector<HWND> boxes;
  } search{gWindowProcess.dwProcessId, {}};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        if (ProcessOf(h) == s->pid && IsWindowVisible(h) && ClassOf(h) == L"#32770")
          s->boxes.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.boxes;
}

std::vector<HWND> ChildrenOf(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(
      parent,
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

// A message box's text: its static control that holds text (the icon's has none).
std::wstring BoxText(HWND box) {
  std::wstring text;
  for (HWND c : ChildrenOf(box)) {
    if (_wcsicmp(ClassOf(c).c_str(), L"Static") != 0) continue;
    const std::wstring t = TextOf(c);
    if (!t.empty()) text += (text.empty() ? L"" : L" | ") + t;
  }
  return text;
}

HWND ChildWithText(HWND parent, const std::wstring& cls, const std::wstring& text) {
  for (HWND c : ChildrenOf(parent))
    if (_wcsicmp(ClassOf(c).c_str(), cls.c_str()) == 0 && TextOf(c) == text) return c;
  return nullptr;
}

std::wstring RectText(const RECT& r) {
  return std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " + std::to_wstring(r.right) +
         L" " + std::to_wstring(r.bottom);
}

std::wstring Hex(DWORD v) {
  wchar_t b[16];
  std::swprintf(b, sizeof b / sizeof b[0], L"0x%08lX", static_cast<unsigned long>(v));
  return b;
}

bool WriteTextFile(const std::wstring& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  CloseHandle(f);
  return ok;
}

// The box the working buttons show while the shop's program holds `path`.
std::wstring HeldLockText(const std::wstring& path) {
  return L"A Kalvon program egy másik számítógépen még használja az adatbázist:\r\n" + path +
         L"\r\nZárja be a Kalvon programot minden számítógépen, majd próbálja újra.";
}

// The progress bar's position and the low end of its range.
std::pair<DWORD_PTR, DWORD_PTR> BarState(HWND bar) {
  DWORD_PTR position = 0, low = 0;
  if (!SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, kStepTimeoutMs, &position) ||
      !SendMessageTimeoutW(bar, PBM_GETRANGE, TRUE, 0, SMTO_ABORTIFHUNG, kStepTimeoutMs, &low))
    Fail(L"the progress bar does not answer");
  return {position, low};
}

// Both working buttons, while this process holds `path` as the shop's
// engine does: one "Hiba" box each, naming the file; nothing else moves.
void ExpectBothButtonsStopAtTheHeldLock(HWND main, const std::wstring& path) {
  HANDLE held =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE)
    Fail(L"cannot hold " + path + L": error " + std::to_wstring(GetLastError()));
  HWND status = GetDlgItem(main, kStatusLineId);
  HWND bar = GetDlgItem(main, kProgressBarId);
  const auto barBefore = BarState(bar);
  for (const wchar_t* name : {L"Karbantartás", L"Verzióváltás"}) {
    HWND button = ChildWithText(main, L"Button", name);
    if (!button) Fail(std::wstring(L"no button ") + name);
    PostMessageW(button, BM_CLICK, 0, 0);
    HWND box = WaitFor(kRunTimeoutMs, []() -> HWND {
      const auto boxes = BoxesOfProgram();
      return boxes.empty() ? nullptr : boxes.front();
    });
    if (!box) Fail(std::wstring(L"no box after ") + name + L" while " + path + L" is held");
    if (TextOf(box) != L"Hiba" || BoxText(box) != HeldLockText(path))
      Fail(std::wstring(L"after ") + name + L" the box \"" + TextOf(box) + L"\" says \"" +
           BoxText(box) + L"\", expected \"Hiba\": \"" + HeldLockText(path) + L"\"");
    if (!TextOf(status).empty()) Fail(L"the status line says \"" + TextOf(status) + L"\"");
    if (BarState(bar) != barBefore) Fail(std::wstring(L"the progress bar moved after ") + name);
    Say(std::wstring(L"box \"Hiba\" after ") + name + L" while " + path + L" is held");
    HWND ok = GetDlgItem(box, IDOK);
    if (!ok) Fail(L"the \"Hiba\" box has no OK button");
    PostMessageW(ok, BM_CLICK, 0, 0);
    if (!WaitFor(kStepTimeoutMs, [&]() -> HWND { return IsWindow(box) ? nullptr : main; }))
      Fail(L"the \"Hiba\" box did not close");
  }
  CloseHandle(held);
}

// The control that has the keyboard focus in the window's thread.
HWND FocusOf(HWND main) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

std::wstring NameOf(HWND main, HWND control) {
  if (!control) return L"no window";
  if (control == main) return L"the frame";
  switch (GetDlgCtrlID(control)) {
    case kFolderBoxId:
      return L"Edit1";
    case kButton1Id:
      return L"Button1";
    case kButton2Id:
      return L"Button2";
    case kButton3Id:
      return L"Button3";
  }
  return ClassOf(control) + L" \"" + TextOf(control) + L"\"";
}

// One key pressed and released, as the keyboard gives it to the active
// window.
void Key(WORD vk) {
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  if (SendInput(2, in, sizeof(INPUT)) != 2) Fail(L"cannot send a key");
}

void ExpectFocus(HWND main, HWND expected, const std::wstring& when) {
  if (!WaitFor(kStepTimeoutMs,
               [&]() -> HWND { return FocusOf(main) == expected ? main : nullptr; }))
    Fail(L"the focus is on " + NameOf(main, FocusOf(main)) + L" " + when + L", expected " +
         NameOf(main, expected));
}

// Brings the window to the front, where the keyboard reaches it.
void Activate(HWND main) {
  SetForegroundWindow(main);
  if (!WaitFor(kStepTimeoutMs,
               [&]() -> HWND { return GetForegroundWindow() == main ? main : nullptr; }))
    Fail(L"the window does not become the active one");
}

bool SetEditText(HWND edit, const std::wstring& text) {
  DWORD_PTR done = 0;
  return SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                             SMTO_ABORTIFHUNG, kStepTimeoutMs, &done) != 0;
}

// The one box of the program, awaited after a key or a press.
HWND AwaitBox(const std::wstring& after) {
  HWND box = WaitFor(kStepTimeoutMs, []() -> HWND {
    const auto boxes = BoxesOfProgram();
    return boxes.empty() ? nullptr : boxes.front();
  });
  if (!box) Fail(L"no box after " + after);
  return box;
}

void CloseBox(HWND box) {
  HWND ok = GetDlgItem(box, IDOK);
  if (!ok) Fail(L"the box \"" + TextOf(box) + L"\" has no OK button");
  PostMessageW(ok, BM_CLICK, 0, 0);
  if (!WaitFor(kStepTimeoutMs, [&]() -> HWND { return IsWindow(box) ? nullptr : box; }))
    Fail(L"the box \"" + TextOf(box) + L"\" did not close");
}

// Starts the window and waits for it.
HWND StartWindow(const std::wstring& exe) {
  // The window starts in its own folder, as from a shortcut.
  std::wstring folder = exe.substr(0, exe.find_last_of(L"\\/"));
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                      &gWindowProcess))
    Fail(L"cannot start " + exe + L": error " + std::to_wstring(GetLastError()));
  WaitForInputIdle(gWindowProcess.hProcess, kStartTimeoutMs);
  HWND main = WaitFor(kStartTimeoutMs, [] {
    HWND h = FindWindowW(nullptr, kCaption);
    return h && ProcessOf(h) == gWindowProcess.dwProcessId && IsWindowVisible(h) ? h : nullptr;
  });
  if (!main) Fail(L"no visible window with the caption \"" + std::wstring(kCaption) + L"\"");
  return main;
}

void ExpectEnd(const std::wstring& how) {
  if (WaitForSingleObject(gWindowProcess.hProcess, kStepTimeoutMs) != WAIT_OBJECT_0)
    Fail(L"the program did not end after " + how);
  DWORD exitStatus = 1;
  GetExitCodeProcess(gWindowProcess.hProcess, &exitStatus);
  if (exitStatus != 0) Fail(L"the program ended with status " + std::to_wstring(exitStatus));
  CloseHandle(gWindowProcess.hThread);
  CloseHandle(gWindowProcess.hProcess);
  gWindowProcess = {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring heldLock;
  const wchar_t* readyFile = nullptr;
  const wchar_t* doneFile = nullptr;
  bool usage = argc < 3;
  for (int i = 3; i < argc && !usage; ++i) {
    const std::wstring a = argv[i];
    if (a == L"--held-lock" && i + 1 < argc) {
      heldLock = argv[++i];
    } else if (a == L"--hold" && i + 2 < argc) {
      readyFile = argv[++i];
      doneFile = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: kalvon-window-driver WINDOW_EXE EXPECTED_FOLDER [--held-lock NAME] "
                 "[--hold READY_FILE DONE_FILE]\n");
    return 2;
  }
  const std::wstring exe = argv[1];
  const std::wstring expectedFolder = argv[2];
  const bool hold = readyFile != nullptr;

  // 1. The window comes up, found by its caption.
  HWND main = StartWindow(exe);
  if (ClassOf(main) != kWindowClass) Fail(L"the window's class is " + ClassOf(main));
  Say(L"caption \"" + TextOf(main) + L"\"");

  RECT client{};
  GetClientRect(main, &client);
  const int w = client.right - client.left, h = client.bottom - client.top;
  if (w != kClientWidth || h != kClientHeight)
    Fail(L"client area " + std::to_wstring(w) + L" x " + std::to_wstring(h) + L", expected " +
         std::to_wstring(kClientWidth) + L" x " + std::to_wstring(kClientHeight));
  Say(L"client area " + std::to_wstring(w) + L" x " + std::to_wstring(h));

  // The frame, as the Qt window's: a caption with the close box only (no
  // minimise or maximise box) and no sizing border.
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(main, GWL_STYLE));
  if ((style & (WS_CAPTION | WS_SYSMENU)) != (WS_CAPTION | WS_SYSMENU))
    Fail(L"the window has no caption with a close box (style " + Hex(style) + L")");
  if (style & WS_MINIMIZEBOX) Fail(L"the window offers a minimise box (style " + Hex(style) + L")");
  if (style & WS_MAXIMIZEBOX) Fail(L"the window offers a maximise box (style " + Hex(style) + L")");
  if (style & WS_THICKFRAME) Fail(L"the window can be resized (style " + Hex(style) + L")");
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(main, GWL_EXSTYLE));
  if (!(exStyle & WS_EX_DLGMODALFRAME))
    Fail(L"the frame is no dialog frame: it shows an icon (extended style " + Hex(exStyle) + L")");
  Say(L"frame: a fixed dialog frame with the close box only");

  RECT frame{};
  GetWindowRect(main, &frame);
  const int dx = frame.left + frame.right - GetSystemMetrics(SM_CXSCREEN);
  const int dy = frame.top + frame.bottom - GetSystemMetrics(SM_CYSCREEN);
  if (dx < -1 || dx > 1 || dy < -1 || dy > 1)
    Fail(L"the frame " + RectText(frame) + L" is not centred on the desktop " +
         std::to_wstring(GetSystemMetrics(SM_CXSCREEN)) + L" x " +
         std::to_wstring(GetSystemMetrics(SM_CYSCREEN)));
  Say(L"frame " + RectText(frame) + L": centred on the desktop");

  // The application window owns the main window and carries the program's
  // only taskbar entry (a visible top-level window owned by none).
  HWND application = GetWindow(main, GW_OWNER);
  if (!application || ClassOf(application) != L"TApplication" ||
      TextOf(application) != kApplicationTitle || GetWindow(application, GW_OWNER))
    Fail(L"the main window is not owned by the application window \"" +
         std::wstring(kApplicationTitle) + L"\"");
  struct Entries {
    DWORD pid;
    std::vector<HWND> windows;
  } entries{gWindowProcess.dwProcessId, {}};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        auto* e = reinterpret_cast<Entries*>(p);
        const auto ex = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_EXSTYLE));
        if (ProcessOf(h) == e->pid && IsWindowVisible(h) &&
            ((!GetWindow(h, GW_OWNER) && !(ex & WS_EX_TOOLWINDOW)) || (ex & WS_EX_APPWINDOW)))
          e->windows.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&entries));
  if (entries.windows != std::vector<HWND>{application}) {
    std::wstring texts;
    for (HWND e : entries.windows) texts += L" \"" + TextOf(e) + L"\"";
    Fail(L"the taskbar entries are" + texts + L", expected \"" + kApplicationTitle + L"\" alone");
  }
  Say(L"taskbar entry \"" + TextOf(application) + L"\", the owner of the main window");

  // The memo: the sunken border of a memo, and a fixed pitch: every
  // character of the instructions advances as far as the next.
  HWND memo = GetDlgItem(main, kMemoId);
  if (!(GetWindowLongPtrW(memo, GWL_EXSTYLE) & WS_EX_CLIENTEDGE))
    Fail(L"the memo has no sunken border");
  {
    const std::wstring first = L"Lépések, ha új verziót kíván telepíteni:";
    std::vector<int> xs;
    for (std::size_t i = 0; i <= first.size(); ++i) {
      DWORD_PTR pos = 0;
      if (!SendMessageTimeoutW(memo, EM_POSFROMCHAR, i, 0, SMTO_ABORTIFHUNG, kStepTimeoutMs, &pos))
        Fail(L"the memo does not answer");
      xs.push_back(static_cast<short>(LOWORD(pos)));
    }
    for (std::size_t i = 1; i + 1 < xs.size(); ++i)
      if (xs[i + 1] - xs[i] != xs[1] - xs[0])
        Fail(L"the memo's font has no fixed pitch: \"" + first.substr(0, 1) + L"\" advances " +
             std::to_wstring(xs[1] - xs[0]) + L" pixels, \"" + first.substr(i, 1) + L"\" " +
             std::to_wstring(xs[i + 1] - xs[i]));
    Say(L"memo: sunken border, every character " + std::to_wstring(xs[1] - xs[0]) +
        L" pixels wide");
  }

  const std::wstring folderText = EditText(GetDlgItem(main, kFolderBoxId));
  if (folderText != expectedFolder)
    Fail(L"the folder box shows \"" + folderText + L"\", expected \"" + expectedFolder + L"\"");
  Say(L"folder box \"" + folderText + L"\"");

  HWND maintain = ChildWithText(main, L"Button", L"Karbantartás");
  HWND close = ChildWithText(main, L"Button", L"Bezárás");
  if (!maintain || !close || !ChildWithText(main, L"Button", L"Verzióváltás"))
    Fail(L"the buttons Karbantartás, Verzióváltás and Bezárás are not all there");
  if (!BoxesOfProgram().empty()) Fail(L"a box is up before any button was pressed");
  HWND edit = GetDlgItem(main, kFolderBoxId);
  HWND button1 = GetDlgItem(main, kButton1Id), button2 = GetDlgItem(main, kButton2Id),
       button3 = GetDlgItem(main, kButton3Id);

  // The keyboard. The focus starts in the folder box, where Enter presses
  // nothing (no button is the default one) and Space is typed.
  Activate(main);
  ExpectFocus(main, edit, L"at the start");
  Key(VK_RETURN);
  Sleep(1500);
  if (!BoxesOfProgram().empty() || EditText(edit) != expectedFolder)
    Fail(L"Enter in the folder box pressed a button");
  Key(VK_SPACE);
  const auto typedSpace = [&]() -> HWND {
    const std::wstring now = EditText(edit);
    const std::size_t space = now.find(L' ');
    return space != std::wstring::npos &&
                   now.substr(0, space) + now.substr(space + 1) == expectedFolder
               ? edit
               : nullptr;
  };
  if (!WaitFor(kStepTimeoutMs, typedSpace))
    Fail(L"Space in the folder box was not typed: \"" + EditText(edit) + L"\"");
  Key(VK_BACK);
  if (!WaitFor(kStepTimeoutMs,
               [&]() -> HWND { return EditText(edit) == expectedFolder ? edit : nullptr; }))
    Fail(L"Backspace did not take the space back: \"" + EditText(edit) + L"\"");
  if (!BoxesOfProgram().empty()) Fail(L"Space in the folder box pressed a button");
  Say(L"folder box: focused at the start, Enter and Space press nothing");

  // Enter and Space on each working button, on a missing folder: the "Hiba"
  // box of the main window, and the focus back on the button afterwards.
  const std::wstring missing = expectedFolder + L"\\nincs ilyen";
  if (!SetEditText(edit, missing)) Fail(L"the folder box does not answer");
  for (HWND button : {button1, button3}) {
    Key(VK_TAB);
    if (button == button3) {
      ExpectFocus(main, button2, L"after Tab");
      Key(VK_TAB);
    }
    ExpectFocus(main, button, L"after Tab");
    for (WORD vk : {WORD(VK_RETURN), WORD(VK_SPACE)}) {
      const std::wstring what =
          std::wstring(vk == VK_RETURN ? L"Enter" : L"Space") + L" on " + NameOf(main, button);
      Key(vk);
      HWND box = AwaitBox(what);
      if (TextOf(box) != L"Hiba" || BoxText(box) != kMissingFolderText)
        Fail(what + L" gave the box \"" + TextOf(box) + L"\": " + BoxText(box));
      if (GetWindow(box, GW_OWNER) != main)
        Fail(L"the \"Hiba\" box is not owned by the main window");
      CloseBox(box);
      ExpectFocus(main, button, L"after the box of " + what);
    }
  }
  Key(VK_TAB);
  ExpectFocus(main, edit, L"after Tab from Button3");
  Say(L"Enter and Space pressed Karbantartás and Verzióváltás; the focus came back after each box");

  // An error no handler catches: the version change in an empty folder
  // stops at the missing client table. The default error box, captioned
  // with the application title, is owned by the application window and
  // blocks the main window as well.
  {
    const std::wstring empty =
        expectedFolder.substr(0, expectedFolder.find_last_of(L'\\')) + L"\\Üres mappa";
    CreateDirectoryW(empty.c_str(), nullptr);
    if (!SetEditText(edit, empty)) Fail(L"the folder box does not answer");
    PostMessageW(button3, BM_CLICK, 0, 0);
    HWND box = WaitFor(kRunTimeoutMs, []() -> HWND {
      const auto boxes = BoxesOfProgram();
      return boxes.empty() ? nullptr : boxes.front();
    });
    if (!box) Fail(L"no box after Verzióváltás in an empty folder");
    if (TextOf(box) != kApplicationTitle || BoxText(box).find(L"ugyfel") == std::wstring::npos)
      Fail(L"Verzióváltás in an empty folder gave the box \"" + TextOf(box) + L"\": " +
           BoxText(box));
    if (GetWindow(box, GW_OWNER) != application)
      Fail(L"the default error box is not owned by the application window");
    if (IsWindowEnabled(main)) Fail(L"the main window stays usable under the default error box");
    Say(L"default error box \"" + TextOf(box) + L"\": \"" + BoxText(box) +
        L"\", owned by the application window");
    CloseBox(box);
    if (!WaitFor(kStepTimeoutMs, [&]() -> HWND { return IsWindowEnabled(main) ? main : nullptr; }))
      Fail(L"the main window stays disabled after the default error box");
  }

  // A file in use, spelled in capitals on disk, in a folder typed with two
  // trailing backslashes.
  const std::wstring held = expectedFolder + L"\\UGYFEL.XG2";
  if (!MoveFileW((expectedFolder + L"\\ugyfel.XG2").c_str(), held.c_str()))
    Fail(L"cannot rename ugyfel.XG2: error " + std::to_wstring(GetLastError()));
  HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (holder == INVALID_HANDLE_VALUE) Fail(L"cannot hold " + held);
  if (!SetEditText(edit, expectedFolder + L"\\\\")) Fail(L"the folder box does not answer");
  PostMessageW(maintain, BM_CLICK, 0, 0);
  {
    HWND box = WaitFor(kRunTimeoutMs, []() -> HWND {
      const auto boxes = BoxesOfProgram();
      return boxes.empty() ? nullptr : boxes.front();
    });
    if (!box) Fail(L"no box for the file in use");
    const std::wstring expected =
        std::wstring(kUndeletableText) + expectedFolder + L"\\\\ugyfel.XG2";
    if (TextOf(box) != L"Hiba" || BoxText(box) != expected)
      Fail(L"the box \"" + TextOf(box) + L"\" says \"" + BoxText(box) + L"\", expected \"" +
           expected + L"\"");
    if (GetWindow(box, GW_OWNER) != application)
      Fail(L"the box of the file in use is not owned by the application window");
    if (!IsWindowEnabled(main)) Fail(L"the box of the file in use blocks the main window");
    Say(L"box \"Hiba\": \"" + BoxText(box) + L"\", owned by the application window");
    CloseBox(box);
    HWND done = WaitFor(kRunTimeoutMs, []() -> HWND {
      const auto boxes = BoxesOfProgram();
      return boxes.empty() ? nullptr : boxes.front();
    });
    if (!done || BoxText(done) != kDoneText)
      Fail(L"the run with the file in use did not end in \"" + std::wstring(kDoneText) + L"\"");
    CloseBox(done);
  }
  CloseHandle(holder);
  if (!SetEditText(edit, expectedFolder)) Fail(L"the folder box does not answer");

  // 1b. While the shop's engine's lock file is held, both buttons stop.
  if (!heldLock.empty())
    ExpectBothButtonsStopAtTheHeldLock(main, expectedFolder + L"\\" + heldLock);

  // 2. Karbantartás: the run ends in the "Üzenet" box; a "Hiba" box fails.
  PostMessageW(maintain, BM_CLICK, 0, 0);
  Say(L"pressed Karbantartás");
  bool sawStatus = false;
  std::wstring failure;
  HWND box = WaitFor(kRunTimeoutMs, [&]() -> HWND {
    const std::wstring statusNow = TextOf(GetDlgItem(main, kStatusLineId));
    if (std::wstring_view(statusNow).starts_with(kBuildingStatus)) sawStatus = true;
    for (HWND b : BoxesOfProgram()) {
      const std::wstring caption = TextOf(b);
      if (caption == L"Üzenet") return b;
      failure = L"box \"" + caption + L"\": " + BoxText(b);
      return b;
    }
    return nullptr;
  });
  if (!box) Fail(L"no box within " + std::to_wstring(kRunTimeoutMs / 1000) + L" s of the press");
  if (!failure.empty()) Fail(failure);
  if (sawStatus) Say(L"status line showed \"Index készítés: ...\" during the run");
  const std::wstring text = BoxText(box);
  if (text != kDoneText)
    Fail(L"the \"Üzenet\" box says \"" + text + L"\", expected \"" + kDoneText + L"\"");
  if (IsWindowEnabled(main)) Fail(L"the main window stays usable under the \"Üzenet\" box");
  if (GetWindow(box, GW_OWNER) != main) Fail(L"the \"Üzenet\" box is not owned by the main window");
  Say(L"box \"Üzenet\": \"" + text + L"\"");

  // 3. The box is closed with its button; the window is back at rest.
  HWND ok = GetDlgItem(box, IDOK);
  if (!ok) Fail(L"the \"Üzenet\" box has no OK button");
  PostMessageW(ok, BM_CLICK, 0, 0);
  if (!WaitFor(kStepTimeoutMs, [&]() -> HWND { return IsWindow(box) ? nullptr : main; }))
    Fail(L"the \"Üzenet\" box did not close");
  HWND status = GetDlgItem(main, kStatusLineId);
  if (!WaitFor(kStepTimeoutMs, [&]() -> HWND { return TextOf(status).empty() ? status : nullptr; }))
    Fail(L"the status line still says \"" + TextOf(status) + L"\"");
  // The bar is emptied right after the status line: its position goes back
  // to the low end of its range.
  HWND bar = GetDlgItem(main, kProgressBarId);
  DWORD_PTR position = 0, low = 0;
  if (!WaitFor(kStepTimeoutMs, [&]() -> HWND {
        if (!SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, kStepTimeoutMs,
                                 &position) ||
            !SendMessageTimeoutW(bar, PBM_GETRANGE, TRUE, 0, SMTO_ABORTIFHUNG, kStepTimeoutMs,
                                 &low))
          Fail(L"the progress bar does not answer");
        return position == low ? bar : nullptr;
      }))
    Fail(L"the progress bar stays at " + std::to_wstring(position) + L" (its range starts at " +
         std::to_wstring(low) + L")");
  if (!BoxesOfProgram().empty()) Fail(L"another box came up after the run");
  Say(L"status line empty, progress bar empty");

  if (hold) {
    POINT topLeft{0, 0};
    ClientToScreen(main, &topLeft);
    const RECT clientOnScreen{topLeft.x, topLeft.y, topLeft.x + w, topLeft.y + h};
    if (!WriteTextFile(readyFile, Utf8(RectText(clientOnScreen) + L"\n")))
      Fail(L"cannot write " + std::wstring(readyFile));
    const ULONGLONG end = GetTickCount64() + kHoldTimeoutMs;
    while (GetFileAttributesW(doneFile) == INVALID_FILE_ATTRIBUTES) {
      if (GetTickCount64() > end) Fail(L"no " + std::wstring(doneFile) + L" while holding");
      Sleep(100);
    }
  }

  // 4. Bezárás ends the program: Enter on it, and Space in a second start.
  if (!IsWindowEnabled(close)) Fail(L"Bezárás is disabled");
  for (WORD vk : {WORD(VK_RETURN), WORD(VK_SPACE)}) {
    if (vk == VK_SPACE) main = StartWindow(exe);
    Activate(main);
    // Tab up to Bezárás (the last press left the focus on Karbantartás).
    HWND bezaras = GetDlgItem(main, kButton2Id);
    for (int tabs = 0; tabs < 4 && FocusOf(main) != bezaras; ++tabs) {
      HWND before = FocusOf(main);
      Key(VK_TAB);
      WaitFor(kStepTimeoutMs, [&]() -> HWND { return FocusOf(main) != before ? main : nullptr; });
    }
    ExpectFocus(main, bezaras, L"after Tab");
    Key(vk);
    ExpectEnd(vk == VK_RETURN ? L"Enter on Bezárás" : L"Space on Bezárás");
    Say(std::wstring(vk == VK_RETURN ? L"Enter" : L"Space") +
        L" on Bezárás closed the program (status 0)");
  }
  return 0;
}
