// Records handed to other threads in batches (see BatchFeed.h).
#include "paradox/platform/BatchFeed.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "paradox/platform/Threads.h"

namespace paradox {

namespace {

constexpr std::size_t kAhead = 4;

inline void prefetchBytes(const std::uint8_t* p, std::size_t n) {
#if defined(__GNUC__)
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(p + at);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

struct BatchFeed::State {
  std::vector<ByteSpan> spans;
  std::size_t recordSize = 0;  // the spans' bytes together
  std::size_t perBatch = 1;
  std::vector<Take> takers;
  // A ring of batches: the one the caller fills, then those handed over.
  // Batch number k (counted from 1) lives in slot (k - 1) % ring size;
  // `number` tells which batch a slot holds, `left` how many takers have
  // still to take it (the slot is filled again at 0).
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::vector<std::uint16_t>> tags;
  std::vector<std::size_t> count;
  std::vector<std::uint64_t> number;
  std::vector<std::size_t> left;
  std::uint64_t handed = 0;  // batches handed over so far
  std::size_t filling = 0;
  bool stop = false;
  std::vector<std::exception_ptr> failures;  // by taker
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Worker>> threads;

  void run(std::size_t taker) {
    const Take& take = takers[taker];
    std::exception_ptr& failure = failures[taker];
    for (std::uint64_t k = 1;; ++k) {
      const std::size_t slot = static_cast<std::size_t>((k - 1) % number.size());
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return number[slot] == k || stop; });
        if (stop) return;
      }
      if (!failure) {
        try {
          const std::uint8_t* at = bytes[slot].data();
          const std::size_t n = count[slot];
          for (std::size_t i = 0; i < n; ++i, at += recordSize) {
            // The records were written by the caller's processor: those a
            // few ahead are asked for early, so that the taker does not wait
            // for each of their lines in turn.
            if (i + kAhead < n) prefetchBytes(at + kAhead * recordSize, recordSize);
            take(at, tags[slot][i]);
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
      bool last;
      {
        const std::lock_guard lock(m);
        last = --left[slot] == 0;
      }
      // Only the caller waits for a slot to be taken by all.
      if (last) changed.notify_all();
    }
  }
};

std::unique_ptr<BatchFeed> BatchFeed::start(std::vector<ByteSpan> spans, std::size_t batchBytes,
                                            std::size_t batches, std::vector<Take> takers) {
  if (takers.empty()) return nullptr;
  auto s = std::make_unique<State>();
  std::size_t bytes = 0;
  for (const ByteSpan& span : spans) bytes += span.length;
  s->spans = std::move(spans);
  s->recordSize = std::max<std::size_t>(bytes, 1);
  s->perBatch = std::max<std::size_t>(batchBytes / s->recordSize, 1);
  s->takers = std::move(takers);
  s->failures.resize(s->takers.size());
  batches = std::max<std::size_t>(batches, 2);
  s->bytes.resize(batches);
  s->tags.resize(batches);
  s->count.assign(batches, 0);
  s->number.assign(batches, 0);
  s->left.assign(batches, 0);
  // Only the first is made now: a feed of few records touches no more.
  s->bytes[0].resize(s->perBatch * s->recordSize);
  s->tags[0].resize(s->perBatch);
  auto feed = std::unique_ptr<BatchFeed>(new BatchFeed(std::move(s)));
  State* state = feed->s_.get();
  // Room for every thread before the first starts: a failure between a
  // start and its keeping would join a thread that waits for batches.
  state->threads.reserve(state->takers.size());
  for (std::size_t i = 0; i < state->takers.size(); ++i) {
    auto thread = startThread([state, i] { state->run(i); });
    // The threads already started are stopped by the feed's end.
    if (!thread) return nullptr;
    state->threads.push_back(std::move(thread));
  }
  return feed;
}

BatchFeed::BatchFeed(std::unique_ptr<State> state) : s_(std::move(state)) {}

BatchFeed::~BatchFeed() {
  {
    const std::lock_guard lock(s_->m);
    s_->stop = true;
  }
  s_->changed.notify_all();
  s_->threads.clear();  // joins
}

void BatchFeed::add(const std::uint8_t* record, std::uint16_t tag) {
  State& s = *s_;
  const std::size_t f = s.filling;
  std::uint8_t* to = s.bytes[f].data() + s.count[f] * s.recordSize;
  for (const ByteSpan& span : s.spans) {
    std::memcpy(to, record + span.from, span.length);
    to += span.length;
  }
  s.tags[f][s.count[f]] = tag;
  if (++s.count[f] == s.perBatch) handOver();
}

void BatchFeed::handOver() {
  State& s = *s_;
  {
    std::unique_lock lock(s.m);
    s.left[s.filling] = s.takers.size();
    s.number[s.filling] = ++s.handed;
    s.filling = (s.filling + 1) % s.number.size();
    s.changed.notify_all();
    // The next batch of the ring is filled once every taker has taken it.
    s.changed.wait(lock, [&] { return s.left[s.filling] == 0; });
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
      return std::all_of(s.left.begin(), s.left.end(), [](std::size_t n) { return n == 0; });
    });
  }
  for (const std::exception_ptr& failure : s.failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace paradox
