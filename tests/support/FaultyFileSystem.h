// A FileSystem for tests that fails or "crashes" on a chosen call.
//
// It wraps another FileSystem (usually the real one) and numbers every
// mutating call in one sequence, starting at 1: append, writeAt and sync of
// the files it created, and create, rename, remove, createFolder and
// syncDir. Armed with failAt(k) the k-th call throws EDBEngineError "...: No
// space left on device (injected)" without reaching the wrapped file system
// (and, when persistent, every mutating call after it too). Armed with
// crashAt(k) the k-th call throws SimulatedCrash instead, and from then on
// every call (reads too) throws SimulatedCrash: the files on disk stay as a
// process killed at that moment leaves them. Every call is logged, the locks
// and the checks of other programs' use too (passed on to the wrapped file
// system unfailed).
//
// A power loss goes further than the death of the process: what the system
// had accepted but not flushed is lost too. With modelPowerLoss(dir) the
// file system follows what of that folder is flushed (DurabilityModel);
// armed with powerLossAt(k, how) the k-th call throws SimulatedCrash without
// reaching the disk, every later change is dropped (reads still reach the
// disk) while the code under test unwinds, and restoreAfterPowerLoss() then
// puts the folder on disk in the state the power loss left. While the model
// runs, flushes are counted and modelled but not passed on to the disk.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paradox/FileSystem.h"
#include "support/DurabilityModel.h"

namespace kalvon::test {

// The death of the process in the middle of its work. Deliberately not a
// std::exception, so that no handler of the code under test catches it as an
// ordinary error.
class SimulatedCrash {
 public:
  explicit SimulatedCrash(std::string what) : what_(std::move(what)) {}
  const std::string& what() const { return what_; }

 private:
  std::string what_;
};

struct FsCall {
  std::size_t seq = 0;  // the number of a mutating call, 0 for reads and close
  std::string op;       // "append", "writeAt", "sync", "close", "create", "rename", "remove",
                        // "createFolder", "syncDir", "openRead", "list", "lock", "isInUse", ...
  std::string path;
  std::string to;  // rename's target
  std::size_t bytes = 0;
  bool injected = false;  // this call was failed or crashed
};

class FaultyFileSystem final : public paradox::FileSystem {
 public:
  explicit FaultyFileSystem(paradox::FileSystem& inner) : inner_(inner) {}

  // Fails the k-th mutating call (1-based); with `persistent` every later
  // mutating call too.
  void failAt(std::size_t k, bool persistent = false);
  // The k-th mutating call crashes; with `tornWrite`, when that call is an
  // append or writeAt, the first half of its bytes reach the file first.
  void crashAt(std::size_t k, bool tornWrite = false);
  void disarm();

  // Starts following which changes to the files directly in `dir` are
  // flushed; the files there now count as flushed.
  void modelPowerLoss(const std::string& dir);
  // The k-th mutating call is the moment the power fails (needs the model).
  void powerLossAt(std::size_t k, PowerLoss how);
  bool poweredOff() const { return poweredOff_; }
  // After the power loss: the followed folder on disk as it left it.
  void restoreAfterPowerLoss();
  // The model, once modelPowerLoss() started it.
  const DurabilityModel* model() const { return model_.get(); }
  // Called as each mutating call starts (numbered, the earlier ones done,
  // this one not yet), e.g. to take the image a power loss then leaves.
  std::function<void(const FsCall&)> beforeMutatingCall;
  // Called as each other call (a read, a lock, a check) starts, e.g. to act
  // as another process would in that moment.
  std::function<void(const FsCall&)> beforeOtherCall;

  std::size_t mutatingCalls() const { return count_; }
  bool crashed() const { return crashed_; }
  const std::vector<FsCall>& log() const { return log_; }
  // The log as text, one call a line, for failure messages.
  std::string logText() const;

  std::unique_ptr<paradox::ReadableFile> openRead(const std::string& path) override;
  std::unique_ptr<paradox::WritableFile> create(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  void createFolder(const std::string& path) override;
  void syncDir(const std::string& dir) override;
  std::vector<paradox::DirEntry> list(const std::string& dir) override;
  bool exists(const std::string& path) override;
  bool isDirectory(const std::string& path) override;
  std::unique_ptr<paradox::FileLock> lock(const std::string& path, paradox::LockMode mode) override;
  bool isInUse(const std::string& path) override;
  bool isProtectedFromChange(const std::string& path) override;
  std::string deletionRefusal(const std::string& path) override;
  std::string scratchFolder() override;

 private:
  friend class FaultyWritableFile;
  enum class Outcome { Pass, TornCrash, Dropped };

  // Counts and logs one mutating call; throws when it is to fail or crash.
  // Returns TornCrash when the caller must write half and then crash, and
  // Dropped when the power is off: the call must not reach the disk.
  Outcome mutate(FsCall call, const std::string& verb);
  void read(FsCall call);
  [[noreturn]] void crash(const std::string& what);

  paradox::FileSystem& inner_;
  std::size_t count_ = 0;
  std::size_t failAt_ = 0;
  bool persistent_ = false;
  std::size_t crashAt_ = 0;
  bool torn_ = false;
  bool crashed_ = false;
  std::vector<FsCall> log_;
  std::unique_ptr<DurabilityModel> model_;
  std::size_t powerLossAt_ = 0;
  PowerLoss powerLoss_ = PowerLoss::DropUnflushed;
  bool poweredOff_ = false;
  FolderImage afterPowerLoss_;
};

}  // namespace kalvon::test
