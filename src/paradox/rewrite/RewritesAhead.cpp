// RewritesAhead: tables' rewrites prepared side by side on the engine's
// threads and handed over one by one (see RewritesAhead.h).
#include "paradox/rewrite/RewritesAhead.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "paradox/platform/Errors.h"
#include "paradox/platform/Threads.h"

namespace paradox {

namespace {
constexpr std::size_t kAtOnce = 2;
}  // namespace

RewritesAhead::RewritesAhead(std::vector<Job> jobs, Progress progress)
    : jobs_(std::move(jobs)), progress_(std::move(progress)), slots_(jobs_.size()) {
  for (const auto& j : jobs_) what_ += (what_.empty() ? "" : ", ") + j.what;
  order_.resize(jobs_.size());
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return jobs_[a].size > jobs_[b].size; });
  workers_.reserve(kAtOnce);  // each started thread is kept without failing
  for (std::size_t w = 0; w < std::min(kAtOnce, jobs_.size()); ++w) {
    auto worker = startThread([this] { work(); });
    if (!worker) break;  // no thread to spare: take() prepares the rest
    workers_.push_back(std::move(worker));
  }
}

RewritesAhead::~RewritesAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  for (auto& w : workers_) w->join();
}

void RewritesAhead::work() {
  for (;;) {
    std::size_t next = jobs_.size();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (std::size_t i : order_) {
        if (slots_[i].state == State::Waiting) {
          slots_[i].state = State::Running;
          next = i;
          break;
        }
      }
    }
    if (next == jobs_.size()) return;
    prepare(next, false);
  }
}

void RewritesAhead::prepare(std::size_t i, bool taker) {
  std::unique_ptr<PreparedRewrite> rewrite;
  std::exception_ptr failure;
  try {
    rewrite = jobs_[i].prepare([this, i, taker](std::uint64_t done, std::uint64_t total) {
      std::unique_lock<std::mutex> lock(mutex_);
      slots_[i].done = done;
      slots_[i].total = total;
      progressChanged_ = true;
      if (taker)
        tellProgress(lock);  // this is the thread that is told
      else
        changed_.notify_all();
    });
  } catch (...) {  // also what is not an error of ours: the taker rethrows it
    failure = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[i].rewrite = std::move(rewrite);
  slots_[i].failure = failure;
  slots_[i].state = State::Done;
  changed_.notify_all();
}

void RewritesAhead::tellProgress(std::unique_lock<std::mutex>& lock) {
  if (!progressChanged_ || !progress_) return;
  progressChanged_ = false;
  std::uint64_t done = 0, total = 0;
  for (const auto& s : slots_) {
    done += s.done;
    total += s.total;
  }
  lock.unlock();
  progress_(what_, done, total);
  lock.lock();
}

std::unique_ptr<PreparedRewrite> RewritesAhead::take(std::size_t i) {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& slot = slots_.at(i);
  if (slot.state == State::Waiting) {
    slot.state = State::Running;
    lock.unlock();
    prepare(i, true);
    lock.lock();
  }
  for (;;) {
    tellProgress(lock);
    if (slot.state == State::Done) break;
    changed_.wait(lock, [&] { return slot.state == State::Done || progressChanged_; });
  }
  tellProgress(lock);
  if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
  if (!slot.rewrite)
    throw EDBEngineError("internal error: the rewrite of " + jobs_[i].what + " was taken twice",
                         ErrorKind::Other);
  return std::move(slot.rewrite);
}

}  // namespace paradox
