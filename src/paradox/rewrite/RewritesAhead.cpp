// RewritesAhead: tables' rewrites prepared side by side on the engine's
// threads and handed over one by one (see RewritesAhead.h).
#include "paradox/rewrite/RewritesAhead.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "paradox/platform/Errors.h"
#include "paradox/platform/Threads.h"

namespace paradox {

namespace {
constexpr std::size_t kAtOnce = 2;  // rewrites prepared ahead at the same time, at most
constexpr std::size_t kNone = SIZE_MAX;

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
}  // namespace

RewritesAhead::RewritesAhead(std::vector<Job> jobs, Progress progress,
                             std::function<std::uint64_t()> freeSpace)
    : jobs_(std::move(jobs)),
      progress_(std::move(progress)),
      freeSpace_(std::move(freeSpace)),
      slots_(jobs_.size()) {
  for (const auto& j : jobs_) what_ += (what_.empty() ? "" : ", ") + j.what;
  workers_.reserve(jobs_.size());  // each started thread is kept without failing
}

RewritesAhead::~RewritesAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workers_.clear();  // joins each
}

std::size_t RewritesAhead::claimAhead() {
  if (stopping_ || at_ == kNone) return kNone;
  // The room of the caller's rewrite and of those prepared or being
  // prepared ahead, not yet taken, and the first waiting one: the next in
  // order goes ahead only where the disk has room for all of them.
  std::uint64_t need = jobs_[at_].room;
  std::size_t next = kNone;
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    if (j == at_ || slots_[j].taken) continue;
    if (slots_[j].state != State::Waiting)
      need = plus(need, jobs_[j].room);
    else if (j > at_ && next == kNone)
      next = j;
  }
  if (next == kNone) return kNone;
  need = plus(need, jobs_[next].room);
  std::uint64_t free = 0;
  try {
    if (need != UINT64_MAX && freeSpace_) free = freeSpace_();
  } catch (...) {  // on a thread of ours too: whatever it is, it stays here
    free = 0;      // cannot tell: one after another
  }
  if (free < need) return kNone;
  slots_[next].state = State::Running;
  return next;
}

void RewritesAhead::work(std::size_t first) {
  for (std::size_t i = first; i != kNone;) {
    prepare(i, false);
    std::lock_guard<std::mutex> lock(mutex_);
    i = claimAhead();
    if (i == kNone) --workersRunning_;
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
  if (at_ != kNone && i <= at_)
    throw EDBEngineError(
        "internal error: the rewrite of " + jobs_[i].what + " was taken out of order",
        ErrorKind::Other);
  at_ = i;
  slot.taken = true;
  while (workersRunning_ < kAtOnce) {
    const std::size_t next = claimAhead();
    if (next == kNone) break;
    auto worker = startThread([this, next] { work(next); });
    if (!worker) {
      slots_[next].state = State::Waiting;  // no thread to spare: take() prepares it
      break;
    }
    ++workersRunning_;
    workers_.push_back(std::move(worker));
  }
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
  return std::move(slot.rewrite);
}

}  // namespace paradox
