// Records handed to other threads in batches.
//
// The caller copies each record in once; a full batch goes to the takers,
// each on a thread of its own, and each takes every record of it in the
// order they came, while the caller fills the next batch. Up to `batches`
// batches are in hand at once: a batch is filled again only once every
// taker has taken it, so the caller waits only when the slowest taker is
// that far behind, and a taker only when it has taken everything. A pause
// of any side (a sort spilling its run) is taken up by the batches between
// them.
//
// Guarantee: each taker sees every record added before finish(), once, in
// order, on one thread; a failure of a taker is rethrown by finish() (the
// first taker's first, when several failed), and that taker is given no
// record after it, while the others go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "paradox/platform/Bytes.h"

namespace paradox {

class BatchFeed {
 public:
  using Take = std::function<void(const std::uint8_t* record, std::uint16_t tag)>;

  // A feed that copies `spans` of each record (the whole record: one span
  // from 0), the spans one after the other, `batchBytes` of such records
  // at a time (at least one record), at most `batches` batches (at least
  // two) in hand, to `takers` (at least one); null when a thread is not to
  // be had for every taker. Takers that read a few fields of wide records
  // get them in a line or two.
  static std::unique_ptr<BatchFeed> start(std::vector<ByteSpan> spans, std::size_t batchBytes,
                                          std::size_t batches, std::vector<Take> takers);
  // Stops the threads; records not taken by then are dropped.
  ~BatchFeed();
  BatchFeed(const BatchFeed&) = delete;
  BatchFeed& operator=(const BatchFeed&) = delete;

  // Copies the record's spans (and its tag) into the batch being filled.
  void add(const std::uint8_t* record, std::uint16_t tag);
  // Hands over the last batch and waits until every taker has taken every
  // record; rethrows what a taker threw.
  void finish();

 private:
  struct State;
  explicit BatchFeed(std::unique_ptr<State> state);
  void handOver();

  std::unique_ptr<State> s_;
};

}  // namespace paradox
