// The recording host of the operation tests.
#include "support/RecordingHost.h"

#include <utility>

namespace kalvon::test {

RecordingHost::RecordingHost(std::string folder) : folders_{std::move(folder)} {}

void RecordingHost::scriptFolderTexts(std::vector<std::string> texts) {
  folders_ = texts.empty() ? std::vector<std::string>{""} : std::move(texts);
  nextFolder_ = 0;
}

void RecordingHost::record(Call c) {
  callThreads.push_back(std::this_thread::get_id());
  calls.push_back(std::move(c));
  if (onCall) onCall(calls.back());
}

std::string RecordingHost::folderText() {
  std::string text = folders_[nextFolder_ < folders_.size() ? nextFolder_ : folders_.size() - 1];
  ++nextFolder_;
  record({Kind::FolderText, text});
  return text;
}

void RecordingHost::setStatus(const std::string& text, bool repaintNow) {
  status_ = text;
  record({Kind::Status, text, 0, repaintNow});
}

void RecordingHost::setProgressMax(int max) {
  max_ = max < 1 ? 1 : max;
  if (position_ > max_) position_ = max_;
  stepsSinceMax_ = 0;
  record({Kind::ProgressMax, "", max});
}

void RecordingHost::stepProgress() {
  const int held = position_ < 1 ? 1 : position_;
  position_ = held + 1 > max_ ? 1 : held + 1;
  ++stepsSinceMax_;
  record({Kind::Step, ""});
}

void RecordingHost::setProgressPosition(int position) {
  position_ = position;
  record({Kind::Position, "", position});
}

void RecordingHost::showError(const std::string& text, BoxOwner owner) {
  record({Kind::Error, text, 0, false, owner});
}

void RecordingHost::showInfo(const std::string& text) {
  record({Kind::Info, text});
}

void RecordingHost::workProgress(const std::string& what, std::uint64_t done, std::uint64_t total) {
  record({Kind::Work, what + " " + std::to_string(done) + "/" + std::to_string(total)});
}

std::vector<std::string> RecordingHost::log() const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    switch (c.kind) {
      case Kind::FolderText:
        out.push_back("folder");
        break;
      case Kind::Status:
        out.push_back((c.repaintNow ? "status!:" : "status:") + c.text);
        break;
      case Kind::ProgressMax:
        out.push_back("max:" + std::to_string(c.value));
        break;
      case Kind::Step:
        out.push_back("step");
        break;
      case Kind::Position:
        out.push_back("position:" + std::to_string(c.value));
        break;
      case Kind::Error:
        out.push_back((c.owner == BoxOwner::Application ? "error@app:" : "error:") + c.text);
        break;
      case Kind::Info:
        out.push_back("info:" + c.text);
        break;
      case Kind::Work:
        break;
    }
  }
  return out;
}

std::vector<std::string> RecordingHost::errors() const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.kind == Kind::Error) out.push_back(c.text);
  }
  return out;
}

std::vector<std::string> RecordingHost::infos() const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.kind == Kind::Info) out.push_back(c.text);
  }
  return out;
}

std::vector<std::string> RecordingHost::statuses() const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.kind == Kind::Status) out.push_back(c.text);
  }
  return out;
}

}  // namespace kalvon::test
