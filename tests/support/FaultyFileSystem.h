// A FileSystem for tests that fails or "crashes" on a chosen call.
//
// It wraps another FileSystem (usually the real one) and names every
// mutating call (append, writeAt and sync of the files it created, and
// create, rename, remove, createFolder and syncDir) in two ways:
//   - its number in one sequence, starting at 1, over every thread;
//   - its point: the call, the file and how many such calls that file had
//     before, e.g. "append ugyfel.DB.~kt #3" (a temporary file's process
//     number and counter left out; a folder flush named by the last file
//     the calling thread changed, "syncDir after ugyfel.~kj #1"), so that
//     it names the same call in a copy of the folder too. The engine works on one file from one
//     thread at a time, so a point names the same call in every run of the same work, whatever its
//     threads do: faults armed by point are reproducible with the engine's threads on.
// Armed with failAt(k) the k-th call throws EDBEngineError "...: No space
// left on device (injected)" (kind DiskFull) without reaching the wrapped file system
// (and, when persistent, every mutating call after it too); failAtPoint()
// does the same at a point, as a full disk (a write stores half its bytes
// first) or an I/O error. Armed with crashAt(k) (or crashAtPoint) the call
// throws SimulatedCrash instead, and from then on every call, reads of the
// files it opened too, throws SimulatedCrash: the files on disk stay as a
// process killed at that moment leaves them. Every call is logged, the
// locks and the checks of other programs' use too (passed on to the wrapped
// file system unfailed).
//
// A power loss goes further than the death of the process: what the system
// had accepted but not flushed is lost too. With modelPowerLoss(dir) the
// file system follows what of that folder is flushed (DurabilityModel);
// armed with powerLossAt(k, how) (or powerLossAtPoint) that call throws
// SimulatedCrash without reaching the disk, every later change is dropped
// (reads still reach the disk) while the code under test unwinds, and
// restoreAfterPowerLoss() then puts the folder on disk in the state the
// power loss left. While the model runs, flushes are counted and modelled
// but not passed on to the disk.
//
// Threads: every call may come from any thread; mutating calls are made
// one at a time (the model and the log see them in one order).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "paradox/platform/FileSystem.h"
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
  std::string point;      // a mutating call's point (see the file comment)
};

// How an armed call fails.
enum class Fault {
  DiskFull,  // "No space left on device" (ErrorKind::DiskFull); a write stores half its bytes first
  IoError,   // "Input/output error" (ErrorKind::IoError)
  Crash,     // the process dies there (SimulatedCrash)
};

class FaultyFileSystem final : public paradox::ForwardingFileSystem {
 public:
  explicit FaultyFileSystem(paradox::FileSystem& inner) : ForwardingFileSystem(inner) {}

  // Fails the k-th mutating call (1-based); with `persistent` every later
  // mutating call too.
  void failAt(std::size_t k, bool persistent = false);
  // The k-th mutating call crashes; with `tornWrite`, when that call is an
  // append or writeAt, the first half of its bytes reach the file first.
  void crashAt(std::size_t k, bool tornWrite = false);
  // The call at `point` fails or crashes as `fault` says; with `andLater`,
  // every later call of the same kind on the same file fails too (a file
  // that can never be written, a disk that stays full for one table).
  void failAtPoint(const std::string& point, Fault fault, bool andLater = false);
  void disarm();
  // Whether the armed fault was met.
  bool fired() const;

  // Starts following which changes to the files directly in `dir` are
  // flushed; the files there now count as flushed.
  void modelPowerLoss(const std::string& dir);
  // The k-th mutating call (or the call at `point`) is the moment the
  // power fails (needs the model).
  void powerLossAt(std::size_t k, PowerLoss how);
  void powerLossAtPoint(const std::string& point, PowerLoss how);
  bool poweredOff() const;
  // After the power loss: the followed folder on disk as it left it.
  void restoreAfterPowerLoss();
  // The model, once modelPowerLoss() started it.
  const DurabilityModel* model() const { return model_.get(); }
  // Called as each mutating call starts (named, the earlier ones done,
  // this one not yet), e.g. to take the image a power loss then leaves.
  // No other call runs meanwhile.
  std::function<void(const FsCall&)> beforeMutatingCall;
  // Called as each other call (a read, a lock, a check) starts, e.g. to act
  // as another process would in that moment.
  std::function<void(const FsCall&)> beforeOtherCall;

  std::size_t mutatingCalls() const;
  bool crashed() const;
  // The calls so far, in the order they were made.
  std::vector<FsCall> log() const;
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
  // Passed on unfailed and logged, as the checks are: the ownership a new
  // file is given is part of its creation.
  paradox::FileOwnership fileOwnership(const std::string& path) override;
  void applyOwnership(const std::string& path, const paradox::FileOwnership& from) override;
  std::string writeRefusal(const std::string& path) override;
  // The folder's creation is the mutating call "createFolder"; the calls of
  // the held folder are named, failed and logged as the same calls by path
  // are ("create", "rename", "remove", "syncDir").
  std::unique_ptr<paradox::HeldFolder> createHeldFolder(const std::string& path) override;
  std::uint64_t freeSpace(const std::string& dir) override;

 private:
  friend class FaultyWritableFile;
  friend class FaultyReadableFile;
  friend class FaultyHeldFolder;
  enum class Outcome { Pass, HalfThenFail, TornCrash, Dropped };

  // Names, counts and logs one mutating call; throws when it is to fail or
  // crash. Returns HalfThenFail or TornCrash when the caller must write
  // half and then fail or crash, and Dropped when the power is off: the
  // call must not reach the disk. The caller holds mutex_.
  Outcome mutate(FsCall call, const std::string& verb);
  void read(FsCall call);
  [[noreturn]] void crash(const std::string& what);
  [[noreturn]] void fail(const FsCall& call, const std::string& verb, Fault fault);
  std::string pointOf(const FsCall& call);

  mutable std::recursive_mutex mutex_;
  std::size_t count_ = 0;
  std::size_t failAt_ = 0;
  bool persistent_ = false;
  std::size_t crashAt_ = 0;
  bool torn_ = false;
  std::string armedPoint_;
  Fault pointFault_ = Fault::DiskFull;
  bool andLater_ = false;
  bool fired_ = false;
  bool crashed_ = false;
  std::vector<FsCall> log_;
  std::map<std::string, std::size_t> pointCounts_;
  std::map<std::thread::id, std::string> lastFileOf_;  // per thread, for folder flushes
  std::unique_ptr<DurabilityModel> model_;
  std::size_t powerLossAt_ = 0;
  std::string powerLossPoint_;
  PowerLoss powerLoss_ = PowerLoss::DropUnflushed;
  bool poweredOff_ = false;
  FolderImage afterPowerLoss_;
};

}  // namespace kalvon::test
