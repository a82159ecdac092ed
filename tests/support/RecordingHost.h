// An OperationHost for tests: records every call in order, returns scripted
// folder texts, and keeps the progress bar's state the way the window's bar
// does (minimum 1, step 1, a step past the maximum starts again from the
// minimum, a position below the minimum shows an empty bar).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/OperationHost.h"

namespace kalvon::test {

class RecordingHost : public kalvon::OperationHost {
 public:
  enum class Kind { FolderText, Status, ProgressMax, Step, Position, Error, Info, Work };

  struct Call {
    Kind kind;
    std::string text;                       // status, box or work text; the folder text returned
    int value = 0;                          // maximum or position set
    bool repaintNow = false;                // status
    BoxOwner owner = BoxOwner::MainWindow;  // error box
  };

  // Every folderText() returns `folder`.
  explicit RecordingHost(std::string folder = "");
  // folderText() returns the texts in turn, then the last one again.
  void scriptFolderTexts(std::vector<std::string> texts);

  std::string folderText() override;
  void setStatus(const std::string& text, bool repaintNow) override;
  void setProgressMax(int max) override;
  void stepProgress() override;
  void setProgressPosition(int position) override;
  void showError(const std::string& text, BoxOwner owner) override;
  void showInfo(const std::string& text) override;
  void workProgress(const std::string& what, std::uint64_t done, std::uint64_t total) override;

  std::vector<Call> calls;
  std::vector<std::thread::id> callThreads;  // the thread of each call
  // Called after each call is recorded, e.g. to look at the disk while a
  // box is shown.
  std::function<void(const Call&)> onCall;

  // The calls in order as short lines, work progress left out:
  // "status:TEXT" ("status!:TEXT" when repainted at once), "max:N", "step",
  // "position:N", "error:TEXT" ("error@app:TEXT" when owned by the
  // application), "info:TEXT", "folder".
  std::vector<std::string> log() const;
  std::vector<std::string> errors() const;
  std::vector<std::string> infos() const;
  std::vector<std::string> statuses() const;  // every text set, empty ones too

  // The status line's text now.
  const std::string& status() const { return status_; }
  // The bar: its maximum, its position as set (before holding it in range),
  // and the steps taken since the maximum was last set.
  int barMax() const { return max_; }
  int barPosition() const { return position_; }
  int stepsSinceMax() const { return stepsSinceMax_; }

 private:
  void record(Call c);

  std::vector<std::string> folders_;
  std::size_t nextFolder_ = 0;
  std::string status_;
  int max_ = 33;
  int position_ = 1;
  int stepsSinceMax_ = 0;
};

}  // namespace kalvon::test
