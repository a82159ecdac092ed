// Records handed to a second thread in batches.
//
// The caller copies each record in; a full batch goes to a thread of its
// own, which calls `take` for each of its records in the order they came,
// while the caller fills the next batch. Up to `batches` batches are in hand
// at once, so the caller waits only when the thread is that far behind, and
// the thread only when it has taken everything: a pause of either side (a
// sort spilling its run) is taken up by the batches between them.
//
// Guarantee: `take` sees every record added before finish(), once, in
// order, on one thread; a failure of `take` is rethrown by finish(), and no
// record after it is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace paradox {

class BatchFeed {
 public:
  using Take = std::function<void(const std::uint8_t* record, std::uint16_t tag)>;

  // A feed of records of `recordSize` bytes, `batchBytes` of them at a time
  // (at least one record), at most `batches` batches (at least two) in hand;
  // null when no thread is to be had.
  static std::unique_ptr<BatchFeed> start(std::size_t recordSize, std::size_t batchBytes,
                                          std::size_t batches, Take take);

  // Stops the thread; records not taken by then are dropped.
  ~BatchFeed();
  BatchFeed(const BatchFeed&) = delete;
  BatchFeed& operator=(const BatchFeed&) = delete;

  // Copies the record (and its tag) into the batch being filled.
  void add(const std::uint8_t* record, std::uint16_t tag);
  // Hands over the last batch and waits until every record was taken;
  // rethrows what `take` threw.
  void finish();

 private:
  struct State;
  explicit BatchFeed(std::unique_ptr<State> state);
  void handOver();

  std::unique_ptr<State> s_;
};

}  // namespace paradox
