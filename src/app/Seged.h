// Seged: the support routines every part of the program shares: the program
// folder (AppDir) and the data folder (SharedDataDir) settled at start-up,
// and the two message boxes ("Hiba" and "Üzenet") through which the program
// speaks to the user.
//
// The boxes are drawn by whoever implements MessagePresenter (the window
// installs one built on QMessageBox; tests install one that records), so
// this unit stays free of any user-interface library.
#pragma once

#include <string>

#include "host/OperationHost.h"

namespace kalvon {

// The application title: the taskbar text and the caption of the default
// error box.
inline constexpr const char* kApplicationTitle = "Kalvon - adatbázis karbantartás";

inline constexpr const char* kErrorCaption = "Hiba";
inline constexpr const char* kInfoCaption = "Üzenet";

enum class MessageIcon { Error, Information };

// One modal box with a single OK button.
struct MessageBoxRequest {
  std::string caption;
  std::string text;
  MessageIcon icon = MessageIcon::Information;
  BoxOwner owner = BoxOwner::MainWindow;
  // Make the window that was active before the box active again afterwards.
  bool restoreActiveWindow = false;
  // No window of the program takes input while the box is up, whatever its
  // owner (the default error box, owned by the application's window).
  bool blocksWholeProgram = false;
};

class MessagePresenter {
 public:
  virtual ~MessagePresenter() = default;
  // Shows the box and returns when the user has closed it.
  virtual void Present(const MessageBoxRequest& request) = 0;
};

// Installs the presenter of every box; nullptr restores the default one,
// which writes "caption: text" to standard error. Returns the previous one.
MessagePresenter* SetMessagePresenter(MessagePresenter* presenter);

// Caption "Hiba", error icon; the previously active window is made active
// again when the box is closed.
void ShowErrorMessage(const std::string& text, BoxOwner owner = BoxOwner::MainWindow);
// Caption "Üzenet", information icon; activation is left to the system.
void ShowInfoMessage(const std::string& text, BoxOwner owner = BoxOwner::MainWindow);
// The default box for an error that escaped a click handler: the message
// with a full stop added (WithFullStop), the application title as caption,
// the error icon; owned by the application's top-level window and modal
// over the whole program.
void ShowExceptionMessage(const std::string& message);

// The folders of the running program, fixed by InitSeged().
struct StartupFolders {
  std::string appDir;         // the executable's folder, no trailing separator
  std::string sharedDataDir;  // <common folder>/Kalvon, or appDir as a fall-back
};

// The folder of an executable path: everything before its last separator
// (a lone trailing separator removed, so "/prog" gives ""). On Windows the
// folder is lower-cased ("D:\Shop Tools\Upd.EXE" gives "d:\shop tools", and
// "C:\Upd.exe" gives "c:"); elsewhere letter case is kept: on a
// case-sensitive file system a lower-cased folder name would name a folder
// that does not exist.
std::string ProgramDirOf(const std::string& executablePath);

// The start-up folder work: AppDir from the executable path; the data folder
// "Kalvon" under `commonAppDataDir` (AppDir when that is empty or the folder
// cannot be created), created with its "Temp" subfolder when it does not
// exist yet. An existing data folder is left as it is. Never fails.
StartupFolders SettleStartupFolders(const std::string& executablePath,
                                    const std::string& commonAppDataDir);

// Runs SettleStartupFolders for this process and records the result.
void InitSeged();

// Empty until InitSeged() has run.
const std::string& AppDir();
const std::string& SharedDataDir();

std::string GetProgramDir();
// The shell folder's path, or the empty text.
std::string GetSpecialFolder(int csidl);
std::string GetCommonAppDataDir();

}  // namespace kalvon
