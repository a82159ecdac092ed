// Rewrites of several tables prepared ahead, side by side, and committed
// later, one by one, by whoever asks for them.
//
// The version change rewrites a few large tables whose changes it makes
// only when its walk reaches them: a failure before then must leave them
// as they are. Their new files can be written ahead all the same; only the
// commit has to wait. RewritesAhead prepares each one (PreparedRewrite) on
// the engine's threads (Threads.h), at most two at a time, the largest
// first, while the caller goes on with other work; take(i) hands over the
// i-th one, prepared, for the caller to commit or drop. A rewrite no thread
// has started yet when it is asked for is prepared then, on the caller's
// thread, so that without threads every rewrite is prepared at the moment
// it is taken, one after another. What a rewrite leaves on disk does not
// depend on the thread that prepared it or on when.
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

#include "paradox/rewrite/TableOps.h"

namespace paradox {

class Worker;

class RewritesAhead {
 public:
  struct Job {
    std::string what;    // named in the progress, e.g. the table's file name
    std::uint64_t size;  // bytes to read: the larger jobs start first
    std::function<std::unique_ptr<PreparedRewrite>(const ProgressFn&)> prepare;
  };
  // Progress of the rewrites side by side: what (their names, joined),
  // records done of total over all of them.
  using Progress =
      std::function<void(const std::string& what, std::uint64_t done, std::uint64_t total)>;

  RewritesAhead(std::vector<Job> jobs, Progress progress);
  // Waits for the rewrites being prepared and drops every one not taken:
  // their tables stay as they were.
  ~RewritesAhead();
  RewritesAhead(const RewritesAhead&) = delete;
  RewritesAhead& operator=(const RewritesAhead&) = delete;

  // The i-th job's rewrite, prepared (here, when no thread has started it);
  // rethrows what stopped its preparation. Each job is taken once.
  std::unique_ptr<PreparedRewrite> take(std::size_t i);

 private:
  enum class State { Waiting, Running, Done };
  struct Slot {
    State state = State::Waiting;
    std::unique_ptr<PreparedRewrite> rewrite;
    std::exception_ptr failure;
    std::uint64_t done = 0, total = 0;
  };

  void work();
  // Prepares job i on this thread (its slot claimed already); `taker`: the
  // thread is the one that waits in take(), and tells the progress itself.
  void prepare(std::size_t i, bool taker);
  // Tells the listener the summed figures, when they changed.
  void tellProgress(std::unique_lock<std::mutex>& lock);

  std::vector<Job> jobs_;
  Progress progress_;
  std::string what_;
  std::vector<std::size_t> order_;  // largest first
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  bool progressChanged_ = false;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;  // last: they stop before the state they use
};

}  // namespace paradox
