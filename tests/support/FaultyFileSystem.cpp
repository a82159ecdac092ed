// FaultyFileSystem: failure, crash and power-loss injection around another
// FileSystem.
#include "support/FaultyFileSystem.h"

#include <optional>
#include <stdexcept>

#include "paradox/Errors.h"

namespace kalvon::test {

using paradox::EDBEngineError;

class FaultyWritableFile final : public paradox::WritableFile {
 public:
  // `inner` is null for a file created while the power was off; `modelled`
  // names the file in the power-loss model when it follows the file.
  FaultyWritableFile(FaultyFileSystem& fs, std::unique_ptr<paradox::WritableFile> inner,
                     std::string path, std::optional<DurabilityModel::FileId> modelled)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)), modelled_(modelled) {}

  void append(const void* data, std::size_t n) override {
    const auto outcome = fs_.mutate({0, "append", path(), "", n, false}, "Cannot write");
    if (outcome == FaultyFileSystem::Outcome::Dropped || !inner_) return;
    if (outcome == FaultyFileSystem::Outcome::TornCrash) {
      inner_->append(data, n / 2);
      fs_.crash("append " + path());
    }
    inner_->append(data, n);
    if (modelled_) fs_.model_->appended(*modelled_, data, n);
  }

  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    const auto outcome = fs_.mutate({0, "writeAt", path(), "", n, false}, "Cannot write");
    if (outcome == FaultyFileSystem::Outcome::Dropped || !inner_) return;
    if (outcome == FaultyFileSystem::Outcome::TornCrash) {
      inner_->writeAt(offset, data, n / 2);
      fs_.crash("writeAt " + path());
    }
    inner_->writeAt(offset, data, n);
    if (modelled_) fs_.model_->wrote(*modelled_, offset, data, n);
  }

  void sync() override {
    const auto outcome = fs_.mutate({0, "sync", path(), "", 0, false}, "Cannot flush");
    if (outcome == FaultyFileSystem::Outcome::Dropped || !inner_) return;
    // Under the power-loss model the model decides what a flush keeps; the
    // disk's own flush would only cost time.
    if (!fs_.model_) inner_->sync();
    if (modelled_) fs_.model_->flushed(*modelled_);
  }

  void close() override {
    if (!fs_.poweredOff_) fs_.read({0, "close", path(), "", 0, false});
    if (inner_) inner_->close();
  }

  const std::string& path() const override { return path_; }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<paradox::WritableFile> inner_;
  std::string path_;
  std::optional<DurabilityModel::FileId> modelled_;
};

void FaultyFileSystem::failAt(std::size_t k, bool persistent) {
  failAt_ = k;
  persistent_ = persistent;
  crashAt_ = 0;
}

void FaultyFileSystem::crashAt(std::size_t k, bool tornWrite) {
  crashAt_ = k;
  torn_ = tornWrite;
  failAt_ = 0;
}

void FaultyFileSystem::disarm() {
  failAt_ = 0;
  crashAt_ = 0;
  powerLossAt_ = 0;
}

void FaultyFileSystem::modelPowerLoss(const std::string& dir) {
  model_ = std::make_unique<DurabilityModel>(dir);
}

void FaultyFileSystem::powerLossAt(std::size_t k, PowerLoss how) {
  if (!model_) throw std::logic_error("powerLossAt() needs modelPowerLoss() first");
  powerLossAt_ = k;
  powerLoss_ = how;
  failAt_ = 0;
  crashAt_ = 0;
}

void FaultyFileSystem::restoreAfterPowerLoss() {
  if (!poweredOff_) throw std::logic_error("restoreAfterPowerLoss() without a power loss");
  writeImage(afterPowerLoss_, model_->folder());
}

std::string FaultyFileSystem::logText() const {
  std::string out;
  for (const FsCall& c : log_) {
    out += std::to_string(c.seq) + " " + c.op + " " + c.path;
    if (!c.to.empty()) out += " -> " + c.to;
    if (c.bytes != 0) out += " (" + std::to_string(c.bytes) + " bytes)";
    if (c.injected) out += " [injected]";
    out += "\n";
  }
  return out;
}

void FaultyFileSystem::crash(const std::string& what) {
  crashed_ = true;
  throw SimulatedCrash("simulated crash at " + what);
}

FaultyFileSystem::Outcome FaultyFileSystem::mutate(FsCall call, const std::string& verb) {
  if (poweredOff_) return Outcome::Dropped;
  if (crashed_) throw SimulatedCrash("process already crashed: " + call.op + " " + call.path);
  call.seq = ++count_;
  if (beforeMutatingCall) beforeMutatingCall(call);
  if (powerLossAt_ != 0 && call.seq == powerLossAt_) {
    afterPowerLoss_ = model_->imageAfter(powerLoss_);
    call.injected = true;
    log_.push_back(call);
    poweredOff_ = true;
    crashed_ = true;
    throw SimulatedCrash("power lost at " + call.op + " " + call.path + " (" +
                         powerLossName(powerLoss_) + ")");
  }
  const bool crashHere = crashAt_ != 0 && call.seq == crashAt_;
  const bool failHere =
      failAt_ != 0 && (call.seq == failAt_ || (persistent_ && call.seq > failAt_));
  call.injected = crashHere || failHere;
  log_.push_back(call);
  if (crashHere) {
    if (torn_ && (call.op == "append" || call.op == "writeAt")) return Outcome::TornCrash;
    crash(call.op + " " + call.path);
  }
  if (failHere) {
    const std::string target = call.op == "rename" ? call.path + " to " + call.to : call.path;
    throw EDBEngineError(verb + " " + target + ": No space left on device (injected)");
  }
  return Outcome::Pass;
}

void FaultyFileSystem::read(FsCall call) {
  if (poweredOff_) return;  // the reads of code unwinding after a power loss
  if (crashed_) throw SimulatedCrash("process already crashed: " + call.op + " " + call.path);
  if (beforeOtherCall) beforeOtherCall(call);
  log_.push_back(std::move(call));
}

std::unique_ptr<paradox::ReadableFile> FaultyFileSystem::openRead(const std::string& path) {
  read({0, "openRead", path, "", 0, false});
  return inner_.openRead(path);
}

std::unique_ptr<paradox::WritableFile> FaultyFileSystem::create(const std::string& path) {
  if (mutate({0, "create", path, "", 0, false}, "Cannot create") == Outcome::Dropped)
    return std::make_unique<FaultyWritableFile>(*this, nullptr, path, std::nullopt);
  auto inner = inner_.create(path);
  std::optional<DurabilityModel::FileId> modelled;
  if (model_) {
    if (auto name = model_->nameIn(path)) modelled = model_->created(*name);
  }
  return std::make_unique<FaultyWritableFile>(*this, std::move(inner), path, modelled);
}

void FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  if (mutate({0, "rename", from, to, 0, false}, "Cannot rename") == Outcome::Dropped) return;
  inner_.rename(from, to);
  if (!model_) return;
  const auto fromName = model_->nameIn(from);
  const auto toName = model_->nameIn(to);
  if (fromName && toName) {
    model_->renamed(*fromName, *toName);
  } else if (fromName || toName) {
    model_->lostTrack("rename " + from + " -> " + to + " across folders");
  }
}

void FaultyFileSystem::remove(const std::string& path) {
  if (mutate({0, "remove", path, "", 0, false}, "Cannot delete") == Outcome::Dropped) return;
  inner_.remove(path);
  if (!model_) return;
  if (auto name = model_->nameIn(path)) model_->removed(*name);
}

// A new folder is not a file of the followed folder: the power-loss model
// keeps no account of it (the campaigns that make one follow no folder).
void FaultyFileSystem::createFolder(const std::string& path) {
  if (mutate({0, "createFolder", path, "", 0, false}, "Cannot create folder") == Outcome::Dropped)
    return;
  inner_.createFolder(path);
}

void FaultyFileSystem::syncDir(const std::string& dir) {
  if (mutate({0, "syncDir", dir, "", 0, false}, "Cannot flush folder") == Outcome::Dropped) return;
  if (!model_) {
    inner_.syncDir(dir);
  } else if (model_->isFollowedFolder(dir)) {
    model_->folderFlushed();
  }
}

std::vector<paradox::DirEntry> FaultyFileSystem::list(const std::string& dir) {
  read({0, "list", dir, "", 0, false});
  return inner_.list(dir);
}

bool FaultyFileSystem::exists(const std::string& path) {
  read({0, "exists", path, "", 0, false});
  return inner_.exists(path);
}

bool FaultyFileSystem::isDirectory(const std::string& path) {
  read({0, "isDirectory", path, "", 0, false});
  return inner_.isDirectory(path);
}

std::unique_ptr<paradox::FileLock> FaultyFileSystem::lock(const std::string& path,
                                                          paradox::LockMode mode) {
  read({0, "lock", path, "", 0, false});
  return inner_.lock(path, mode);
}

bool FaultyFileSystem::isInUse(const std::string& path) {
  read({0, "isInUse", path, "", 0, false});
  return inner_.isInUse(path);
}

bool FaultyFileSystem::isProtectedFromChange(const std::string& path) {
  read({0, "isProtectedFromChange", path, "", 0, false});
  return inner_.isProtectedFromChange(path);
}

std::string FaultyFileSystem::deletionRefusal(const std::string& path) {
  read({0, "deletionRefusal", path, "", 0, false});
  return inner_.deletionRefusal(path);
}

std::string FaultyFileSystem::scratchFolder() {
  return inner_.scratchFolder();
}

}  // namespace kalvon::test
