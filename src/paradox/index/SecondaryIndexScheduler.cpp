// Feeding a table's secondary indexes while it is rewritten (see
// SecondaryIndexScheduler.h).
#include "paradox/index/SecondaryIndexScheduler.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <string_view>

#include "paradox/format/IndexFormat.h"
#include "paradox/format/SortOrder.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/ExternalSort.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/platform/BatchFeed.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/replace/FileReplacement.h"

namespace paradox {

std::vector<std::size_t> secondaryIndexSortBudgets(const TableHeader& h,
                                                   const std::vector<SecondaryIndexFiles>& indexes,
                                                   std::size_t budget) {
  std::vector<double> weights;
  double total = 0;
  for (const auto& s : indexes) {
    double w = 32 + 2;  // the sort's entry, the block number
    std::vector<int> fields = s.def.fieldNumbers;
    for (std::size_t k = 0; k < h.keyFields; ++k) fields.push_back(static_cast<int>(k) + 1);
    for (int n : fields) {
      if (n < 1 || n > static_cast<int>(h.fields.size())) continue;
      w += 2.0 * h.fields[static_cast<std::size_t>(n - 1)].length();
    }
    weights.push_back(w);
    total += w;
  }
  std::vector<std::size_t> out;
  for (double w : weights)
    out.push_back(std::max<std::size_t>(
        static_cast<std::size_t>(static_cast<double>(budget) * (w / total)), 1));
  return out;
}

// `budget`: the memory the indexes' sorts share.
SecondaryIndexScheduler::SecondaryIndexScheduler(FileSystem& fs, const TableLocation& t,
                                                 const TableHeader& h,
                                                 const std::vector<SecondaryIndexFiles>& indexes,
                                                 std::size_t budget, bool keepEarlier)
    : fs_(fs), t_(t), indexes_(indexes), keepEarlier_(keepEarlier), records_(h.numRecords) {
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  const std::vector<std::size_t> budgets = secondaryIndexSortBudgets(h, indexes, budget);
  failures_.resize(indexes.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const SecondaryIndexFiles& s = indexes[i];
    const std::string stem =
        keepEarlier ? t.base + "." + secondaryIndexExtension(s.def, s.slot, false) : t.base;
    try {
      builders_.push_back(
          std::make_unique<SecondaryIndexBuilder>(secondaryIndexTableOf(h, t.base), s.def, s.slot,
                                                  so, SortScratch(fs, t.dir, stem, budgets[i])));
    } catch (...) {
      if (!keepEarlier) throw;
      failures_[i] = std::current_exception();
      builders_.push_back(nullptr);
      continue;
    }
    if (!s.keepsOrder) continue;
    try {
      auto oldX = std::make_unique<TableReader>(fs, t.dir + "/" + s.xName);
      builders_.back()->followOrderOf(std::move(oldX));
    } catch (const EDatabaseError&) {
      // An .X file that cannot be read has no order to offer: sorted.
    }
  }
  // Indexes that copy their old order check it on a thread of their own
  // while the records are written, so that the end of the rewrite has
  // only to give each index record its block.
  // Without a thread to spare, each index checks its order as it finishes.
  if (allFollowOldOrders()) {
    checker_ = startThread([this] {
      for (auto& b : builders_) b->checkOldOrder();
    });
  }
  // Side by side only where the disk has room for every index's work at
  // once: where it has not, the indexes meet its end one after another,
  // as they do without threads.
  if (keepEarlier && builders_.size() >= 2 && h.numRecords >= engineTuning().sideFeedFrom &&
      !anyFollowsOldOrder() && roomFor(roomOfAll(h)))
    startSideFeeds(budgets);
  if (!side_) {
    mine_.resize(builders_.size());
    std::iota(mine_.begin(), mine_.end(), std::size_t{0});
    theirs_.clear();
  }
}

SecondaryIndexScheduler::~SecondaryIndexScheduler() {
  side_.reset();
  checker_.reset();  // joins
}

// Feeds the indexes on side threads, each taking copies of the records
// from one feed: with a processor for every index beside this thread
// (which reads the records and copies them), every index is fed on a
// side thread; with fewer, this thread feeds a share too. The indexes,
// heaviest first, go each to the side that weighs least so far (this
// thread's first: a name index's keys cost more than its weight says).
// With fewer threads to be had, fewer sides; with none, this thread feeds
// them all.
void SecondaryIndexScheduler::startSideFeeds(const std::vector<std::size_t>& weights) {
  std::vector<std::size_t> order(builders_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
  const std::size_t threads = indexThreads();
  const bool allOnSides = threads > builders_.size();
  for (std::size_t sides = allOnSides ? builders_.size() : threads - 1; sides > 0; --sides) {
    const bool here = !allOnSides || sides < builders_.size();
    std::vector<std::vector<std::size_t>> groups(sides + (here ? 1 : 0));
    std::vector<std::size_t> load(groups.size(), 0);
    for (std::size_t i : order) {
      const std::size_t g =
          static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      groups[g].push_back(i);
      load[g] += weights[i];
    }
    for (auto& group : groups) std::sort(group.begin(), group.end());
    mine_.clear();
    if (here) {
      mine_ = std::move(groups.front());
      groups.erase(groups.begin());
    }
    theirs_ = std::move(groups);
    // The side threads are fed the fields their indexes read, not whole
    // records: a few lines of memory a record instead of all of it.
    const std::vector<ByteSpan> spans = sideSpans();
    std::size_t fedSize = 0;
    for (const ByteSpan& span : spans) fedSize += span.length;
    forEachSideBuilder([&](SecondaryIndexBuilder& b) { b.takeRecordsOf(spans); });
    std::vector<BatchFeed::Take> takers;
    for (std::size_t g = 0; g < theirs_.size(); ++g)
      takers.push_back([this, fedSize, g](const std::uint8_t* r, std::uint16_t block) {
        feedAll(theirs_[g], r, fedSize, block);
      });
    side_ = BatchFeed::start(spans, engineTuning().sideFeedBatch, engineTuning().sideFeedBatches,
                             std::move(takers));
    if (!side_) {
      forEachSideBuilder([](SecondaryIndexBuilder& b) { b.takeRecordsOf({}); });
      continue;
    }
    // With a processor for each index's feeding and one for its sort,
    // the sorts of full buffers go on while the next ones fill.
    if (threads > 2 * builders_.size())
      for (auto& b : builders_) b->sortBehind();
    return;
  }
}

// The bytes of a record the side threads' indexes read, in spans of
// rising offset, touching ones joined.
std::vector<ByteSpan> SecondaryIndexScheduler::sideSpans() {
  std::vector<ByteSpan> read;
  forEachSideBuilder([&](SecondaryIndexBuilder& b) {
    for (const ByteSpan& r : b.bytesRead()) read.push_back(r);
  });
  std::sort(read.begin(), read.end(), [](const ByteSpan& a, const ByteSpan& b) {
    return a.from != b.from ? a.from < b.from : a.length < b.length;
  });
  std::vector<ByteSpan> spans;
  for (const ByteSpan& r : read) {
    if (!spans.empty() && r.from <= spans.back().from + spans.back().length)
      spans.back().length = std::max(spans.back().length, r.from + r.length - spans.back().from);
    else
      spans.push_back(r);
  }
  return spans;
}

void SecondaryIndexScheduler::add(const TableHeader& h, const std::uint8_t* record,
                                  std::uint16_t block) {
  if (side_) side_->add(record, block);
  feedAll(mine_, record, h.recordSize, block);
}

// After the last add(): waits for the indexes fed on the side threads.
void SecondaryIndexScheduler::endOfRecords() {
  if (side_) side_->finish();
  side_.reset();
}

// Writes each .X/.Y pair under the names the files have now (or the
// names of their slots); `h` is the table's header as finally written,
// `blocks` its blocks. Throws IndexOrderMismatch when an index was to
// keep the order of an .X file that does not agree with the table. With
// `keepEarlier`, returns the failure of the first index that failed
// (written neither it nor any after it) instead of throwing it.
std::exception_ptr SecondaryIndexScheduler::writeInto(FileReplacement& rep, const TableHeader& h,
                                                      const std::vector<WrittenBlock>& blocks) {
  endOfRecords();
  if (checker_) checker_->join();
  const SecondaryIndexTable table = secondaryIndexTableOf(h, t_.base);
  auto finalName = [&](std::size_t i, bool y) {
    const SecondaryIndexFiles& s = indexes_[i];
    const std::string& stored = y ? s.yName : s.xName;
    return stored.empty() ? storedFileName(fs_, t_, secondaryIndexExtension(s.def, s.slot, y))
                          : stored;
  };
  std::size_t count = builders_.size();
  if (keepEarlier_)
    for (std::size_t i = 0; i < count; ++i)
      if (failures_[i]) count = i;
  // Indexes finish side by side, on as many threads as they are fed on,
  // when each touches no file but its own: those that copy an old order,
  // and with `keepEarlier` every index (its sort's scratch files carry
  // its own name). The files are made here, in the usual order.
  bool alone = count >= 2;
  for (std::size_t i = 0; i < count; ++i)
    alone = alone && (builders_[i]->followsOldOrder() || keepEarlier_);
  std::vector<std::unique_ptr<WritableFile>> files;
  std::vector<std::exception_ptr> failures(count);
  // Makes index i's files; false when that failed (and is kept).
  auto create = [&](std::size_t i) {
    try {
      files.push_back(rep.create(finalName(i, false)));
      files.push_back(rep.create(finalName(i, true)));
      return true;
    } catch (...) {
      if (!keepEarlier_) throw;
      failures[i] = std::current_exception();
      return false;
    }
  };
  if (alone) {
    std::size_t made = 0;
    while (made < count && create(made)) ++made;
    std::uint64_t room = 0;
    for (std::size_t i = 0; i < made; ++i) room += builders_[i]->filesRoom(records_);
    finishSideBySide(made, files, failures, table, blocks, roomFor(room));
  } else {
    for (std::size_t i = 0; i < count && create(i); ++i) {
      try {
        builders_[i]->finish(*files[2 * i], *files[2 * i + 1], table, 0, &blocks);
      } catch (...) {
        if (!keepEarlier_) throw;
        failures[i] = std::current_exception();
        break;
      }
      builders_[i].reset();
    }
  }
  for (auto& b : builders_) b.reset();
  for (std::size_t i = 0; i < count; ++i) {
    if (!failures[i]) continue;
    if (!keepEarlier_) std::rethrow_exception(failures[i]);
    // This one and every one after it stay as they were.
    for (std::size_t j = i; j < count; ++j) {
      rep.discard(finalName(j, false));
      rep.discard(finalName(j, true));
    }
    return failures[i];
  }
  return count < failures_.size() ? failures_[count] : nullptr;
}

void SecondaryIndexScheduler::feedAll(const std::vector<std::size_t>& which,
                                      const std::uint8_t* record, std::size_t recordSize,
                                      std::uint16_t block) {
  const std::string_view bytes(reinterpret_cast<const char*>(record), recordSize);
  for (std::size_t i : which) {
    if (!keepEarlier_) {
      builders_[i]->add(bytes, block);
      continue;
    }
    if (failures_[i]) continue;
    try {
      builders_[i]->add(bytes, block);
    } catch (...) {
      failures_[i] = std::current_exception();
    }
  }
}

// Whether every index copies an old order (and may finish on any thread).
bool SecondaryIndexScheduler::allFollowOldOrders() const {
  if (builders_.empty()) return false;
  for (const auto& b : builders_)
    if (!b || !b->followsOldOrder()) return false;
  return true;
}

bool SecondaryIndexScheduler::anyFollowsOldOrder() const {
  for (const auto& b : builders_)
    if (b && b->followsOldOrder()) return true;
  return false;
}

// Whether the disk of the table's folder has `bytes` free (false when it
// cannot tell).
bool SecondaryIndexScheduler::roomFor(std::uint64_t bytes) const {
  try {
    return fs_.freeSpace(t_.dir) >= bytes;
  } catch (const std::exception&) {
    return false;
  }
}

// The most the indexes' sorts and files, and the table's .PX, take
// together (an upper bound).
std::uint64_t SecondaryIndexScheduler::roomOfAll(const TableHeader& h) const {
  std::uint64_t room = 8192 + 2 * records_ * (keyLength(h) + kIndexRecordTail);
  for (const auto& b : builders_)
    if (b) room += b->scratchRoom(records_) + b->filesRoom(records_);
  return room;
}

// Finishes the first `count` indexes on this thread and, with `helpers`,
// up to indexThreads() - 1 more, each taking the next one left; each
// failure is kept in `failures`.
void SecondaryIndexScheduler::finishSideBySide(
    std::size_t count, const std::vector<std::unique_ptr<WritableFile>>& files,
    std::vector<std::exception_ptr>& failures, const SecondaryIndexTable& table,
    const std::vector<WrittenBlock>& blocks, bool helpers) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < count;) {
      try {
        builders_[i]->finish(*files[2 * i], *files[2 * i + 1], table, 0, &blocks);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  // Without other threads, this one finishes them all.
  std::vector<std::unique_ptr<Worker>> started;
  started.reserve(count);  // each started thread is kept without failing
  for (std::size_t n = helpers ? std::min(count, indexThreads()) : 0; started.size() + 1 < n;) {
    auto helper = startThread(work);
    if (!helper) break;
    started.push_back(std::move(helper));
  }
  work();
  for (auto& helper : started) helper->join();
}

// The threads a table's indexes are fed and finished on at most.
std::size_t SecondaryIndexScheduler::indexThreads() {
  const std::size_t tuned = engineTuning().indexThreads;
  return std::max<std::size_t>(tuned != 0 ? tuned : processorCount(), 2);
}

}  // namespace paradox
