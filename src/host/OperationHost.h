// The narrow interface through which the operations talk to whoever runs
// them: the main window, the command-line companion or a test. It carries
// exactly what the window shows: the folder box, the status line, the
// progress bar and the two message boxes.
//
// Threads: every call comes on the thread that runs the operation (a
// window's own thread, since its buttons run their operations there). The
// engine's threads never call the host: the progress of work they do is
// handed to the operation's thread, which tells it when it waits for them.
#pragma once

#include <cstdint>
#include <string>

namespace kalvon {

// Who owns an error box. The main window's boxes block the window; the
// application-owned box (the file-deletion report) leaves it usable.
enum class BoxOwner { MainWindow, Application };

class OperationHost {
 public:
  virtual ~OperationHost() = default;

  // The text of the folder box (Edit1), read at each operation start.
  virtual std::string folderText() = 0;

  // Status line (Label2). With repaintNow the new text is drawn at once.
  virtual void setStatus(const std::string& text, bool repaintNow) = 0;

  // Progress bar (ProgressBar1): minimum 1, step 1.
  virtual void setProgressMax(int max) = 0;
  virtual void stepProgress() = 0;
  virtual void setProgressPosition(int position) = 0;

  // ShowErrorMessage ("Hiba") and ShowInfoMessage ("Üzenet"); both return
  // when the user has closed the box.
  virtual void showError(const std::string& text, BoxOwner owner) = 0;
  virtual void showInfo(const std::string& text) = 0;

  // Finer progress inside one long table operation (records done of total);
  // the window ignores it, the command line shows it on a terminal.
  virtual void workProgress(const std::string& /*what*/, std::uint64_t /*done*/,
                            std::uint64_t /*total*/) {}
};

}  // namespace kalvon
