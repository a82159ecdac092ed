// The two operations on the command line: "maintain DIR" (the index rebuild)
// and "upgrade DIR [--dry-run]" (the version change, or the list of the
// statements it would execute). A console host stands in for the window:
// status texts and the closing text go to standard output, error boxes to
// standard error, and on a terminal a progress counter is drawn on standard
// error from the same progress-bar model the windows use.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/ErrorText.h"
#include "app/Platform.h"
#include "app/ProgressModel.h"
#include "app/WindowTexts.h"
#include "cli/Command.h"
#include "db/DatabaseSession.h"
#include "host/OperationHost.h"
#include "maintenance/RebuildIndexes.h"
#include "paradox/platform/Errors.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::cli {
namespace {

class ConsoleHost : public OperationHost {
 public:
  explicit ConsoleHost(std::string folder)
      : folder_(std::move(folder)), terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~ConsoleHost() override { clearCounter(); }

  std::string folderText() override { return folder_; }

  void setStatus(const std::string& text, bool /*repaintNow*/) override {
    if (text.empty()) return;  // the line is cleared, nothing to say
    printLine(std::cout, text);
  }

  void setProgressMax(int max) override { bar_.SetMax(max); }

  void stepProgress() override {
    bar_.StepIt();
    counting_ = true;
    work_.clear();
    drawCounter();
  }

  // A position below the bar's minimum empties it: the counter goes too.
  void setProgressPosition(int position) override {
    bar_.SetPosition(position);
    if (position < bar_.Min()) {
      clearCounter();
      counting_ = false;
    }
  }

  void showError(const std::string& text, BoxOwner /*owner*/) override {
    ++errors_;
    printLine(std::cerr, text);
  }

  void showInfo(const std::string& text) override { printLine(std::cout, text); }

  void workProgress(const std::string& what, std::uint64_t done, std::uint64_t total) override {
    if (!terminal_) return;
    work_ = " " + what + " " + std::to_string(done) + "/" + std::to_string(total);
    drawCounter();
  }

  // Prints an error that ended the operation.
  void printFailure(const std::string& text) { printLine(std::cerr, WithFullStop(text)); }

  int errors() const { return errors_; }

 private:
  // The window's texts break their lines with CR LF; on a console stream a
  // line ends with "\n" alone (a text-mode stream on Windows adds the CR).
  void printLine(std::ostream& out, const std::string& text) {
    clearCounter();
    std::string line = text;
    for (auto at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at))
      line.erase(at, 1);
    out << line << "\n";
    out.flush();
    drawCounter();
  }

  void clearCounter() {
    if (!terminal_ || !drawn_) return;
    std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  void drawCounter() {
    if (!terminal_ || !counting_) return;
    char counter[32];
    // Steps done of steps in all: a bar whose maximum is N + 1 is full
    // after N steps from its minimum.
    std::snprintf(counter, sizeof counter, "[%2d/%2d]", bar_.Position() - bar_.Min(),
                  bar_.Max() - bar_.Min());
    std::cerr << "\r\033[K" << counter << work_ << std::flush;
    drawn_ = true;
  }

  std::string folder_;
  bool terminal_;
  bool counting_ = false;
  bool drawn_ = false;
  ProgressModel bar_;  // the window's progress bar, without its drawing
  int errors_ = 0;
  std::string work_;
};

bool folderExists(const std::string& dir) {
  return kalvon::platform::IsDirectory(dir);
}

// Runs an operation with the console host; 0 when nothing failed.
template <typename Operation>
int runOperation(const std::string& dir, Operation operation) {
  if (!folderExists(dir)) return usageError("no such folder: " + dir);
  ConsoleHost host(dir);
  db::DatabaseSession session(host, kMissingDatabaseFolderText);
  try {
    operation(session);
  } catch (const std::exception& e) {
    host.printFailure(paradox::errorMessageOf(e));
    return kExitFailed;
  }
  return host.errors() > 0 ? kExitFailed : kExitOk;
}

int maintain(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.size() > 1 && a[0] == '-') return usageError("maintain: unknown option " + a);
  if (args.size() != 1) return usageError("usage: maintain DIR");
  return runOperation(args[0], [](db::DatabaseSession& s) { maintenance::RebuildIndexes(s); });
}

int upgrade(const std::vector<std::string>& args) {
  std::string dir;
  bool dryRun = false;
  for (const auto& a : args) {
    if (a == "--dry-run") {
      dryRun = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("upgrade: unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      return usageError("usage: upgrade DIR [--dry-run]");
    }
  }
  if (dir.empty()) return usageError("usage: upgrade DIR [--dry-run]");
  if (!dryRun) return runOperation(dir, [](db::DatabaseSession& s) { upgrade::UpgradeSchema(s); });
  return runOperation(dir, [](db::DatabaseSession& s) {
    upgrade::PlanUpgrade(s, [](const std::string& statement) {
      std::cout << statement << "\n" << std::flush;
    });
  });
}

const CommandRegistrar maintainCommand({
    "maintain",
    "maintain DIR",
    "deletes the index files of the fourteen tables and builds their indexes again",
    maintain,
});

const CommandRegistrar upgradeCommand({
    "upgrade",
    "upgrade DIR [--dry-run]",
    "brings the database up to the current table layout (--dry-run: lists the statements)",
    upgrade,
});

}  // namespace
}  // namespace kalvon::cli
