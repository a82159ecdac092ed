// Every thread the engine starts comes from here, within one budget.
//
// The engine does some of its work on threads of its own: a large file is
// read ahead and written behind the thread that converts its records, the
// write-back of a large file is started early, a large sort is split in two,
// indexes that keep their order are checked and finished side by side, and
// the version change prepares the rewrites of its tables ahead of the steps
// that commit them. All of these ask startThread() for a thread; when the
// budget is spent (or the system refuses one) they get none and do the work
// on the thread that asked, so that no outcome depends on how many threads
// there were. No thread is ever detached: a Worker joins its thread when it
// is joined or destroyed.
//
// The budget counts the engine's threads running at once beside the threads
// that call it; it is process-wide, shared by every operation. Tests set it
// to 0 to run the engine strictly one step after another (ScopedThreadBudget).
//
// The sizes at which the engine finds a file or a sort large enough to be
// worth a thread (EngineTuning) can be lowered for a test, so that small
// databases take the same threaded paths as large ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace paradox {

// A thread started by startThread(), running its work once.
//
// An exception that escapes the work (std::bad_alloc where memory has run
// out, as much as an error of the engine's) ends the work, not the
// program: it is kept, and join() throws it on the thread that waits.
class Worker {
 public:
  virtual ~Worker() = default;  // joins the thread; never throws
  // Waits until the work has ended; then throws what escaped the work, if
  // anything did (once: a later join() returns). A destructor that only
  // needs the thread ended lets the Worker go instead.
  virtual void join() = 0;
};

// `work` on a thread of its own when the budget has one left, else null
// (the caller then does the work itself); null too when the system has no
// thread or no memory to start one. A caller starts a thread only once
// everything that could fail before its join is done or guarded: a thread
// waiting to be told to stop is told so on every path, an exception's too.
std::unique_ptr<Worker> startThread(std::function<void()> work);

// The number of the engine's threads that may run at once (the budget).
std::size_t threadBudget();

// The processors this process may run on (at least 1).
std::size_t processorCount();

// How many threads the engine has started so far in this process (for
// tests and reports: whether a run took its threaded paths).
std::size_t threadsStarted();

// Sets the budget while it lives, e.g. 0 in a test that runs the engine on
// the caller's thread alone; the budget before comes back when it ends.
// Threads already running keep running.
class ScopedThreadBudget {
 public:
  explicit ScopedThreadBudget(std::size_t threads);
  ~ScopedThreadBudget();
  ScopedThreadBudget(const ScopedThreadBudget&) = delete;
  ScopedThreadBudget& operator=(const ScopedThreadBudget&) = delete;

 private:
  std::size_t previous_;
};

// From what size a file or a sort is worth a thread of its own.
struct EngineTuning {
  // Bytes read in one call when blocks run in file order (at least a
  // block), and the size from which a file is read ahead on a second thread.
  // While a chain goes on in file order, each window is twice the one
  // before, up to readWindowMost: fewer, larger hand-offs to the reading
  // thread; a chain that jumps starts again at readWindow.
  std::size_t readWindow = std::size_t{256} << 10;
  std::size_t readWindowMost = std::size_t{4} << 20;
  std::uint64_t readAheadFrom = std::uint64_t{1} << 20;
  // Bytes of blocks written in one call (at least a block); from the first
  // full batch on, a file is written on a second thread, each batch twice
  // the one before, up to writeBatchMost.
  std::size_t writeBatch = std::size_t{256} << 10;
  std::size_t writeBatchMost = std::size_t{1} << 20;
  // Every this many bytes a large file's write-back is started on a thread
  // of its own, and every writeBehindFlush bytes it is flushed there.
  std::uint64_t writeBehindStart = std::uint64_t{8} << 20;
  std::uint64_t writeBehindFlush = std::uint64_t{16} << 20;
  // From this many keys a sort's ranges, once distributed by their first
  // byte that differs, are sorted on two threads.
  std::size_t parallelSortMin = 32768;
  // From this many records, a table's indexes built from one read are fed
  // on more than one thread: besides the one that reads the records, side
  // threads take copies of them in batches of sideFeedBatch bytes (at least
  // a record), up to sideFeedBatches of them in hand, so that any thread may
  // pause (to spill a sort's run) without stopping the others. The indexes
  // are fed and then finished on at most indexThreads threads in all (0:
  // one per processor, at least two).
  std::uint64_t sideFeedFrom = 16384;
  std::size_t sideFeedBatch = std::size_t{512} << 10;
  std::size_t sideFeedBatches = 32;
  std::size_t indexThreads = 0;
};

const EngineTuning& engineTuning();

// Sets the tuning while it lives (tests); the tuning before comes back when
// it ends. Set it only while the engine is idle.
class ScopedEngineTuning {
 public:
  explicit ScopedEngineTuning(const EngineTuning& tuning);
  ~ScopedEngineTuning();
  ScopedEngineTuning(const ScopedEngineTuning&) = delete;
  ScopedEngineTuning& operator=(const ScopedEngineTuning&) = delete;

 private:
  EngineTuning previous_;
};

}  // namespace paradox
