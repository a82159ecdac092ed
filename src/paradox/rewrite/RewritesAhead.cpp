// RewritesAhead: tables' rewrites prepared side by side on the engine's
// threads and handed over one by one (see RewritesAhead.h).
#include "paradox/rewrite/RewritesAhead.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "paradox/platform/Errors.h"
#include "paradox/platform/Threads.h"

namespace paradox {

RewritesAhead::RewritesAhead(std::vector<Job> jobs, Progress progress,
                             std::function<std::uint64_t()> freeSpace)
    : jobs_(std::move(jobs)),
      progress_(std::move(progress)),
      freeSpace_(std::move(freeSpace)),
      slots_(jobs_.size()) {
  for (const auto& j : jobs_) what_ += (what_.empty() ? "" : ", ") + j.what;
}

RewritesAhead::~RewritesAhead() {
  for (auto& w : workers_) w->join();
}

void RewritesAhead::startAhead(std::unique_lock<std::mutex>& lock, std::size_t current,
                               std::size_t next) {
  if (next >= jobs_.size() || slots_[next].state != State::Waiting) return;
  const std::uint64_t a = jobs_[current].room, b = jobs_[next].room;
  const std::uint64_t need = a > UINT64_MAX - b ? UINT64_MAX : a + b;
  std::uint64_t free = 0;
  lock.unlock();
  try {
    if (need != UINT64_MAX && freeSpace_) free = freeSpace_();
  } catch (const std::exception&) {
    free = 0;  // cannot tell: one after another
  }
  lock.lock();
  if (free < need || slots_[next].state != State::Waiting) return;
  slots_[next].state = State::Running;
  auto worker = startThread([this, next] { prepare(next, false); });
  if (!worker) {
    slots_[next].state = State::Waiting;  // no thread to spare: take() prepares it
    return;
  }
  workers_.push_back(std::move(worker));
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
  startAhead(lock, i, i + 1);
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
    throw EDBEngineError("internal error: the rewrite of " + jobs_[i].what + " was taken twice");
  return std::move(slot.rewrite);
}

}  // namespace paradox
