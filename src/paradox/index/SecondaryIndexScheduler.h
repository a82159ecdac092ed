// The secondary indexes of a table being rewritten, fed its records one by
// one and written into the rewrite's replacement at the end, on as many
// threads as the work and the disk allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Bytes.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"

namespace paradox {

class BatchFeed;
class FileReplacement;
class FileSystem;
class SecondaryIndexBuilder;
class WritableFile;
class Worker;

// The secondary indexes of a table being written, fed record by record and
// written into a replacement at the end.
//
// By default the first failure of any index is thrown where it happens, and
// nothing of the rewrite is to be kept. With `keepEarlier`, the indexes
// stand as if each were built after the one before it: a failure is kept by
// its index (which is fed no more), writeInto() writes only the indexes
// before the first that failed and returns that failure. Each index then
// sorts into scratch files of its own name, and from sideFeedFrom records
// on, the indexes are fed on several threads (up to one per processor),
// side threads taking their shares (by weight) from copies of the records;
// what each index does depends on its own records alone, so the threads
// change no outcome.
class SecondaryIndexScheduler {
 public:
  // `budget`: the memory the indexes' sorts share.
  SecondaryIndexScheduler(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                          const std::vector<SecondaryIndexFiles>& indexes, std::size_t budget,
                          bool keepEarlier = false);

  ~SecondaryIndexScheduler();
  SecondaryIndexScheduler(const SecondaryIndexScheduler&) = delete;
  SecondaryIndexScheduler& operator=(const SecondaryIndexScheduler&) = delete;

  // One record of the table, stored in data block `block`.
  void add(const TableHeader& h, const std::uint8_t* record, std::uint16_t block);

  // After the last add(): waits for the indexes fed on the side threads.
  void endOfRecords();

  // Writes each .X/.Y pair under the names the files have now (or the
  // names of their slots); `h` is the table's header as finally written,
  // `blocks` its blocks. Throws IndexOrderMismatch when an index was to
  // keep the order of an .X file that does not agree with the table. With
  // `keepEarlier`, returns the failure of the first index that failed
  // (written neither it nor any after it) instead of throwing it.
  std::exception_ptr writeInto(FileReplacement& rep, const TableHeader& h,
                               const std::vector<WrittenBlock>& blocks);

 private:
  // Feeds the indexes on side threads, each taking copies of the records
  // from one feed: with a processor for every index beside this thread
  // (which reads the records and copies them), every index is fed on a
  // side thread; with fewer, this thread feeds a share too. The indexes,
  // heaviest first, go each to the side that weighs least so far (this
  // thread's first: a name index's keys cost more than its weight says).
  // With fewer threads to be had, fewer sides; with none, this thread feeds
  // them all.
  void startSideFeeds(const std::vector<std::size_t>& weights);

  // The bytes of a record the side threads' indexes read, in spans of
  // rising offset, touching ones joined.
  std::vector<ByteSpan> sideSpans();

  template <class F>
  void forEachSideBuilder(const F& f) {
    for (const auto& group : theirs_)
      for (std::size_t i : group)
        if (builders_[i]) f(*builders_[i]);
  }

  void feedAll(const std::vector<std::size_t>& which, const std::uint8_t* record,
               std::size_t recordSize, std::uint16_t block);

  // Whether every index copies an old order (and may finish on any thread).
  bool allFollowOldOrders() const;
  bool anyFollowsOldOrder() const;

  // Whether the disk of the table's folder has `bytes` free (false when it
  // cannot tell).
  bool roomFor(std::uint64_t bytes) const;

  // The most the indexes' sorts and files, and the table's .PX, take
  // together (an upper bound).
  std::uint64_t roomOfAll(const TableHeader& h) const;

  // Finishes the first `count` indexes on this thread and, with `helpers`,
  // up to indexThreads() - 1 more, each taking the next one left; each
  // failure is kept in `failures`.
  void finishSideBySide(std::size_t count, const std::vector<std::unique_ptr<WritableFile>>& files,
                        std::vector<std::exception_ptr>& failures, const SecondaryIndexTable& table,
                        const std::vector<WrittenBlock>& blocks, bool helpers);

  // The threads a table's indexes are fed and finished on at most.
  static std::size_t indexThreads();

  FileSystem& fs_;
  const TableLocation& t_;
  const std::vector<SecondaryIndexFiles>& indexes_;
  bool keepEarlier_;
  std::uint64_t records_;  // the table's
  std::vector<std::unique_ptr<SecondaryIndexBuilder>> builders_;

  // With keepEarlier_: each index's failure, from its making or its feeding.
  std::vector<std::exception_ptr> failures_;

  // The indexes this thread feeds, and those each side thread does.
  std::vector<std::size_t> mine_;
  std::vector<std::vector<std::size_t>> theirs_;
  std::unique_ptr<BatchFeed> side_;
  std::unique_ptr<Worker> checker_;  // checkOldOrder() of every builder, while records come
};

// How much of the memory the indexes' sorts share (`budget`) each index
// takes: in proportion to what a record of it takes in its sort (the sort's
// entry, the index record, a key about as long as the fields), so that a
// name index is not made to spill while a date index beside it has room.
// Each gets at least one byte.
std::vector<std::size_t> secondaryIndexSortBudgets(const TableHeader& h,
                                                   const std::vector<SecondaryIndexFiles>& indexes,
                                                   std::size_t budget);

}  // namespace paradox
