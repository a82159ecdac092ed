// kalvon-window-driver.exe: drives the Win32 window (kalvon-upd.exe) as a
// user would, from a second process, and checks what the user sees.
//
//   kalvon-window-driver WINDOW_EXE EXPECTED_FOLDER [--held-lock NAME]
//                        [--hold READY_FILE DONE_FILE]
//
// It starts the window, finds it by its caption, checks the client area
// (601 x 288), the frame (the close box only, no minimise or maximise box,
// no sizing border), the folder box (the INI file's folder) and the buttons'
// texts, presses Karbantartás, and waits for the "Üzenet" box with
// "Indexek újraépítése kész." (modal over the main window); any "Hiba" box
// (or the default error box) on the way is a failure that names its text.
// It then closes the box, checks that the status line and the progress bar
// are back at rest, presses Bezárás and waits for the program to end with
// status 0.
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
constexpr int kFolderBoxId = 101;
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

  // The window starts in its own folder, as from a shortcut.
  std::wstring folder = exe.substr(0, exe.find_last_of(L"\\/"));
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                      &gWindowProcess))
    Fail(L"cannot start " + exe + L": error " + std::to_wstring(GetLastError()));
  WaitForInputIdle(gWindowProcess.hProcess, kStartTimeoutMs);

  // 1. The window comes up, found by its caption.
  HWND main = WaitFor(kStartTimeoutMs, [] {
    HWND h = FindWindowW(nullptr, kCaption);
    return h && ProcessOf(h) == gWindowProcess.dwProcessId && IsWindowVisible(h) ? h : nullptr;
  });
  if (!main) Fail(L"no visible window with the caption \"" + std::wstring(kCaption) + L"\"");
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
  Say(L"frame: the close box only, fixed size");

  const std::wstring folderText = EditText(GetDlgItem(main, kFolderBoxId));
  if (folderText != expectedFolder)
    Fail(L"the folder box shows \"" + folderText + L"\", expected \"" + expectedFolder + L"\"");
  Say(L"folder box \"" + folderText + L"\"");

  HWND maintain = ChildWithText(main, L"Button", L"Karbantartás");
  HWND close = ChildWithText(main, L"Button", L"Bezárás");
  if (!maintain || !close || !ChildWithText(main, L"Button", L"Verzióváltás"))
    Fail(L"the buttons Karbantartás, Verzióváltás and Bezárás are not all there");
  if (!BoxesOfProgram().empty()) Fail(L"a box is up before any button was pressed");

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

  // 4. Bezárás ends the program.
  PostMessageW(close, BM_CLICK, 0, 0);
  if (WaitForSingleObject(gWindowProcess.hProcess, kStepTimeoutMs) != WAIT_OBJECT_0)
    Fail(L"the program did not end after Bezárás");
  DWORD exitStatus = 1;
  GetExitCodeProcess(gWindowProcess.hProcess, &exitStatus);
  if (exitStatus != 0) Fail(L"the program ended with status " + std::to_wstring(exitStatus));
  Say(L"Bezárás closed the program (status 0)");
  CloseHandle(gWindowProcess.hThread);
  CloseHandle(gWindowProcess.hProcess);
  return 0;
}
