// Records handed to a second thread in batches (see BatchFeed.h).
#include "paradox/platform/BatchFeed.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "paradox/platform/Threads.h"

namespace paradox {

struct BatchFeed::State {
  std::size_t recordSize = 0;
  std::size_t perBatch = 1;
  Take take;
  // A ring of batches: the one the caller fills, then those handed to the
  // thread, in the order it takes them.
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::vector<std::uint16_t>> tags;
  std::vector<std::size_t> count;
  std::vector<char> handed;  // given to the thread, not yet taken
  std::size_t filling = 0;
  bool stop = false;
  std::exception_ptr failure;
  std::mutex m;
  std::condition_variable changed;
  std::unique_ptr<Worker> thread;

  void run() {
    std::size_t next = 0;
    for (;;) {
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return handed[next] || stop; });
        if (!handed[next]) return;
      }
      if (!failure) {
        try {
          const std::uint8_t* at = bytes[next].data();
          for (std::size_t i = 0; i < count[next]; ++i, at += recordSize) take(at, tags[next][i]);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      {
        const std::lock_guard lock(m);
        handed[next] = false;
      }
      changed.notify_all();
      next = (next + 1) % handed.size();
    }
  }
};

std::unique_ptr<BatchFeed> BatchFeed::start(std::size_t recordSize, std::size_t batchBytes,
                                            std::size_t batches, Take take) {
  auto s = std::make_unique<State>();
  s->recordSize = std::max<std::size_t>(recordSize, 1);
  s->perBatch = std::max<std::size_t>(batchBytes / s->recordSize, 1);
  s->take = std::move(take);
  batches = std::max<std::size_t>(batches, 2);
  s->bytes.resize(batches);
  s->tags.resize(batches);
  s->count.assign(batches, 0);
  s->handed.assign(batches, false);
  // Only the first is made now: a feed of few records touches no more.
  s->bytes[0].resize(s->perBatch * s->recordSize);
  s->tags[0].resize(s->perBatch);
  State* state = s.get();
  s->thread = startThread([state] { state->run(); });
  if (!s->thread) return nullptr;
  return std::unique_ptr<BatchFeed>(new BatchFeed(std::move(s)));
}

BatchFeed::BatchFeed(std::unique_ptr<State> state) : s_(std::move(state)) {}

BatchFeed::~BatchFeed() {
  {
    const std::lock_guard lock(s_->m);
    s_->stop = true;
    std::fill(s_->handed.begin(), s_->handed.end(), false);
  }
  s_->changed.notify_all();
  s_->thread.reset();  // joins
}

void BatchFeed::add(const std::uint8_t* record, std::uint16_t tag) {
  State& s = *s_;
  const std::size_t f = s.filling;
  std::memcpy(s.bytes[f].data() + s.count[f] * s.recordSize, record, s.recordSize);
  s.tags[f][s.count[f]] = tag;
  if (++s.count[f] == s.perBatch) handOver();
}

void BatchFeed::handOver() {
  State& s = *s_;
  {
    std::unique_lock lock(s.m);
    s.handed[s.filling] = true;
    s.filling = (s.filling + 1) % s.handed.size();
    s.changed.notify_all();
    // The next batch of the ring is filled once the thread has taken it.
    s.changed.wait(lock, [&] { return !s.handed[s.filling]; });
  }
  s.count[s.filling] = 0;
  if (s.bytes[s.filling].empty()) {
    s.bytes[s.filling].resize(s.perBatch * s.recordSize);
    s.tags[s.filling].resize(s.perBatch);
  }
}

void BatchFeed::finish() {
  State& s = *s_;
  if (s.count[s.filling] > 0) handOver();
  {
    std::unique_lock lock(s.m);
    s.changed.wait(lock, [&] {
      return std::none_of(s.handed.begin(), s.handed.end(), [](char h) { return h != 0; });
    });
  }
  if (s.failure) std::rethrow_exception(s.failure);
}

}  // namespace paradox
