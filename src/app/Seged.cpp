// Seged: start-up folders and the message boxes (see Seged.h).
#include "app/Seged.h"

#include <iostream>

#include "app/ErrorText.h"
#include "app/Platform.h"
#include "paradox/platform/Paths.h"

namespace kalvon {
namespace {

class StderrPresenter : public MessagePresenter {
 public:
  void Present(const MessageBoxRequest& r) override {
    std::cerr << r.caption << ": " << r.text << '\n';
  }
};

StderrPresenter gStderrPresenter;
MessagePresenter* gPresenter = &gStderrPresenter;

StartupFolders gFolders;

// Where the folder part of an executable path ends: after the last
// separator (and, on Windows, after a drive's colon).
bool EndsFolderPart(char c) {
#ifdef _WIN32
  if (c == ':') return true;
#endif
  return paradox::isPathSeparator(c);
}

}  // namespace

MessagePresenter* SetMessagePresenter(MessagePresenter* presenter) {
  MessagePresenter* previous = gPresenter == &gStderrPresenter ? nullptr : gPresenter;
  gPresenter = presenter ? presenter : &gStderrPresenter;
  return previous;
}

void ShowErrorMessage(const std::string& text, BoxOwner owner) {
  gPresenter->Present({kErrorCaption, text, MessageIcon::Error, owner, true});
}

void ShowInfoMessage(const std::string& text, BoxOwner owner) {
  gPresenter->Present({kInfoCaption, text, MessageIcon::Information, owner, false});
}

void ShowExceptionMessage(const std::string& message) {
  gPresenter->Present({kApplicationTitle, WithFullStop(message), MessageIcon::Error,
                       BoxOwner::Application, false, true});
}

std::string ProgramDirOf(const std::string& executablePath) {
  std::string dir = executablePath;
  while (!dir.empty() && !EndsFolderPart(dir.back())) dir.pop_back();
  // Windows names folders without regard to letter case, and there the
  // folder is lowered; elsewhere the case is kept, since a lowered name
  // would point, on a case-sensitive file system, to a folder that does not
  // exist.
  dir = platform::FoldedForFileNames(dir);
  return paradox::withoutTrailingSeparator(dir);
}

StartupFolders SettleStartupFolders(const std::string& executablePath,
                                    const std::string& commonAppDataDir) {
  StartupFolders f;
  f.appDir = ProgramDirOf(executablePath);
  const char sep = paradox::kPathSeparator;
  f.sharedDataDir = commonAppDataDir.empty() ? f.appDir : commonAppDataDir + sep + "Kalvon";
  if (platform::IsDirectory(f.sharedDataDir)) return f;
  if (!platform::CreateDirectories(f.sharedDataDir)) f.sharedDataDir = f.appDir;
  platform::CreateDirectories(f.sharedDataDir + sep + "Temp");  // a failure here is ignored
  return f;
}

void InitSeged() {
  gFolders = SettleStartupFolders(platform::ExecutablePath(), GetCommonAppDataDir());
}

const std::string& AppDir() {
  return gFolders.appDir;
}
const std::string& SharedDataDir() {
  return gFolders.sharedDataDir;
}

std::string GetProgramDir() {
  return ProgramDirOf(platform::ExecutablePath());
}

std::string GetSpecialFolder(int csidl) {
  return platform::SpecialFolderPath(csidl);
}

std::string GetCommonAppDataDir() {
  return GetSpecialFolder(platform::kCsidlCommonAppData);
}

}  // namespace kalvon
