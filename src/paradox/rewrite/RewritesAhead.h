// Rewrites of several tables prepared ahead and committed later, one by
// one, in order, by whoever asks for them.
//
// The version change rewrites a few large tables whose changes it makes
// only when its walk reaches them: a failure before then must leave them
// as they are. Their new files can be written ahead all the same; only the
// commit has to wait. Once the caller takes the i-th rewrite (take(i)),
// RewritesAhead prepares the ones after it (PreparedRewrite), in order, on
// the engine's threads (Threads.h), at most two at a time, each only when
// the disk has room for it beside the caller's and every one prepared and
// not yet taken (the jobs' `room`, an upper bound of what each takes at
// once, against the free space the caller's `freeSpace` reports), so that
// prepared-but-untaken rewrites never take the room a rewrite done one
// after another would need. A run that fits one rewrite after another
// fits with threads too, and fails where that run fails. Nothing goes
// ahead before the first take(): the caller's work before it is its own.
// The i-th rewrite, when nothing prepares it yet, is prepared on the
// caller's thread in take(i); without threads every rewrite is prepared
// there, one after another. What a rewrite leaves on disk does not depend
// on the thread that prepared it or on when.
//
// Progress: the rewrites' progress is summed and told to the listener on
// the thread that waits in take(), never on the threads that prepare.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "paradox/rewrite/RewritePipeline.h"

namespace paradox {

class Worker;

class RewritesAhead {
 public:
  struct Job {
    std::string what;    // named in the progress, e.g. the table's file name
    std::uint64_t room;  // the most disk its preparation takes at once, or more
    std::function<std::unique_ptr<PreparedRewrite>(const ProgressFn&)> prepare;
  };
  // Progress of the rewrites side by side: what (their names, joined),
  // records done of total over all of them.
  using Progress =
      std::function<void(const std::string& what, std::uint64_t done, std::uint64_t total)>;

  // `freeSpace`: the bytes free on the disk the rewrites write to (it may
  // throw: then nothing goes ahead).
  RewritesAhead(std::vector<Job> jobs, Progress progress, std::function<std::uint64_t()> freeSpace);
  // Waits for the rewrites being prepared and drops every one not taken:
  // their tables stay as they were.
  ~RewritesAhead();
  RewritesAhead(const RewritesAhead&) = delete;
  RewritesAhead& operator=(const RewritesAhead&) = delete;

  // The i-th job's rewrite, prepared (here, when no thread has started it);
  // rethrows what stopped its preparation. Each job is taken once, in
  // order; those after it may go ahead meanwhile.
  std::unique_ptr<PreparedRewrite> take(std::size_t i);

 private:
  enum class State { Waiting, Running, Done };
  struct Slot {
    State state = State::Waiting;
    bool taken = false;
    std::unique_ptr<PreparedRewrite> rewrite;
    std::exception_ptr failure;
    std::uint64_t done = 0, total = 0;
  };

  // Under the lock: the first waiting job after the caller's, claimed to be
  // prepared ahead, when the disk has room for it beside the caller's and
  // every other one prepared or being prepared and not yet taken; SIZE_MAX
  // when none may go.
  std::size_t claimAhead();
  // A thread's work: job `first`, then each one claimAhead() gives it.
  void work(std::size_t first);
  // Prepares job i on this thread (its slot claimed already); `taker`: the
  // thread is the one that waits in take(), and tells the progress itself.
  void prepare(std::size_t i, bool taker);
  // Tells the listener the summed figures, when they changed.
  void tellProgress(std::unique_lock<std::mutex>& lock);

  std::vector<Job> jobs_;
  Progress progress_;
  std::function<std::uint64_t()> freeSpace_;
  std::string what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  bool progressChanged_ = false;
  std::size_t at_ = SIZE_MAX;  // the job the caller took last (its work may go on)
  std::size_t workersRunning_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;  // last: they stop before the state they use
};

}  // namespace paradox
