// The engine's threads and their budget (see Threads.h).
#include "paradox/platform/Threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace paradox {
namespace {

// Two rewrites side by side, each reading ahead, writing behind and
// flushing early, with a sort or an index check of its own: about a dozen
// threads, most of them waiting on the disk rather than using a processor
// (bench/README.md: fewer made the version change slower on two cores).
std::size_t defaultBudget() {
  return std::clamp<std::size_t>(4 * processorCount(), 12, 32);
}

std::atomic<std::size_t>& budget() {
  static std::atomic<std::size_t> b{defaultBudget()};
  return b;
}

std::atomic<std::size_t> running{0};
std::atomic<std::size_t> started{0};

// Takes one thread of the budget, when one is left.
bool take() {
  std::size_t now = running.load();
  do {
    if (now >= budget().load()) return false;
  } while (!running.compare_exchange_weak(now, now + 1));
  return true;
}

class ThreadWorker final : public Worker {
 public:
  explicit ThreadWorker(std::function<void()> work)
      : thread_([this, w = std::move(work)] {
          // The thread counts against the budget until its work has ended.
          struct Release {
            ~Release() { running.fetch_sub(1); }
          } release;
          // Kept for join(): on this thread it would end the program.
          // Taking the exception allocates nothing.
          try {
            w();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  ~ThreadWorker() override { wait(); }

  void join() override {
    wait();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void wait() noexcept {
    std::call_once(joined_, [this] { thread_.join(); });
  }

  std::exception_ptr failure_;  // before the thread: set by it
  std::thread thread_;
  std::once_flag joined_;
};

EngineTuning& tuning() {
  static EngineTuning t;
  return t;
}

}  // namespace

std::unique_ptr<Worker> startThread(std::function<void()> work) {
  if (!take()) return nullptr;
  try {
    auto worker = std::make_unique<ThreadWorker>(std::move(work));
    started.fetch_add(1);
    return worker;
  } catch (const std::system_error&) {
    running.fetch_sub(1);  // the system has no thread to give
    return nullptr;
  } catch (const std::bad_alloc&) {
    running.fetch_sub(1);  // nor the memory to start one
    return nullptr;
  }
}

std::size_t threadBudget() {
  return budget().load();
}

std::size_t processorCount() {
  // Those this process may run on, where the system tells (a process bound
  // to two of many processors, as a container or taskset binds it).
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t threadsStarted() {
  return started.load();
}

ScopedThreadBudget::ScopedThreadBudget(std::size_t threads)
    : previous_(budget().exchange(threads)) {}

ScopedThreadBudget::~ScopedThreadBudget() {
  budget().store(previous_);
}

const EngineTuning& engineTuning() {
  return tuning();
}

ScopedEngineTuning::ScopedEngineTuning(const EngineTuning& t) : previous_(tuning()) {
  tuning() = t;
}

ScopedEngineTuning::~ScopedEngineTuning() {
  tuning() = previous_;
}

}  // namespace paradox
