// Table changes as whole-table rewrites (see TableOps.h): the streaming
// write of a table's new files, the sort it falls back on, and the building
// of its indexes in place when the .DB already holds its records in order.
#include "paradox/rewrite/TableOps.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>

#include "paradox/format/CodePage.h"
#include "paradox/format/SortOrder.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/ExternalSort.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/BatchFeed.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace paradox {

namespace {

std::string finalNameFor(FileSystem& fs, const TableLocation& t, const std::string& ext) {
  auto found = findFile(fs, t.dir, t.base + "." + ext);
  return found ? *found : t.base + "." + ext;
}

std::string keyText(const TableHeader& h, const std::uint8_t* record) {
  const auto offsets = h.fieldOffsets();
  std::string out;
  for (std::size_t i = 0; i < h.keyFields; ++i) {
    if (i) out += ", ";
    out += formatField(h.fields[i], record + offsets[i], h.codePage, nullptr);
  }
  return out;
}

[[noreturn]] void missingField(const std::string& field, const TableLocation& t) {
  throw EDBEngineError("Field " + field + " does not exist in table " + t.dbName,
                       ErrorKind::Missing);
}

[[noreturn]] void throwRepeatedKey(const TableLocation& t, const TableHeader& h,
                                   const std::uint8_t* record) {
  throw EDBEngineError("Key violation in table " + t.dbName + ": the key (" + keyText(h, record) +
                           ") occurs more than once",
                       ErrorKind::Other);
}

std::vector<IndexField> indexFields(const TableHeader& h, std::size_t count) {
  std::vector<IndexField> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({h.fields[i].type, h.fields[i].descSize});
  return out;
}

// Refuses, before anything is written, indexes whose Alpha values could not
// be ordered here (an order this engine has no tables for, text in a code
// page it only reads): such an index would be built in a wrong order. The
// .PX of a keyed table and each of `secondaries` are looked at.
void requireOrderableIndexes(const TableHeader& h,
                             const std::vector<SecondaryIndexFiles>& secondaries,
                             const TableLocation& t) {
  std::string why = h.isKeyed() ? whyIndexCannotBeOrdered(h, primaryIndexOrder(h)) : "";
  std::string index = t.base + ".PX";
  for (std::size_t i = 0; why.empty() && i < secondaries.size(); ++i) {
    why = whyIndexCannotBeOrdered(h, secondaryIndexOrder(h, secondaries[i].def.fieldNumbers));
    const SecondaryIndexFiles& s = secondaries[i];
    index =
        s.xName.empty() ? t.base + "." + secondaryIndexExtension(s.def, s.slot, false) : s.xName;
    if (!s.def.name.empty()) index += " (index " + s.def.name + ")";
  }
  if (!why.empty())
    throw EDBEngineError("Table " + t.dbName + ": the index " + index + " cannot be built: " + why,
                         ErrorKind::Unsupported);
}

// Writes the .PX over the blocks a TableWriter wrote.
void writePrimaryIndexFor(FileReplacement& rep, const TableHeader& h,
                          const std::vector<WrittenBlock>& blocks, const std::string& pxName) {
  std::vector<IndexBlockEntry> entries;
  entries.reserve(blocks.size());
  for (const auto& b : blocks) entries.push_back({b.firstKey, b.number, b.count});
  IndexTreeLayout px;
  px.keyFields = indexFields(h, h.keyFields);
  px.versionId = h.versionId;
  px.sortOrder = h.sortOrder;
  px.tableName = pxName;
  if (h.raw.size() >= 0x2E) {
    px.sequence = static_cast<std::uint16_t>(le16(h.raw.data() + 0x12) + 1);
    px.tableChangeCount = h.raw[0x2D];
  }
  auto out = rep.create(pxName);
  writeIndexTree(*out, px, entries);
}

// Memory the sorts of one rewrite may take before they spill to scratch
// files beside the table. Records that come in key order need no sort of
// their own, and the secondary indexes' sorts share all of it; otherwise
// the records' sort takes half and the indexes share the other half.
std::size_t recordSortBudget(const SortOptions& sort) {
  return sort.budget() / 2;
}
std::size_t indexSortBudget(const SortOptions& sort, bool recordsSorted) {
  return recordsSorted ? sort.budget() / 2 : sort.budget();
}

// Feeds every record of the new table, in the new layout, to its argument.
using RecordSink = std::function<void(const std::uint8_t* record)>;
using RecordSource = std::function<void(const RecordSink&)>;

// Thrown out of a streaming write when a record's key is below the one
// before it; the write is then redone through a sort.
struct NotInKeyOrder {};

std::size_t blocksFor(std::uint64_t records, std::size_t recordSize, std::size_t kib) {
  const std::size_t perBlock = kib * 1024 > 6 ? (kib * 1024 - 6) / recordSize : 0;
  if (perBlock == 0) return SIZE_MAX;
  return static_cast<std::size_t>((records + perBlock - 1) / perBlock);
}

// A data file numbers its blocks with 16 bits. When `records` need more
// blocks than that at the table's block size, a larger block size that the
// table's format allows is chosen (16 and 32 KiB since format 7).
void fitBlockSize(TableHeader& layout, std::uint64_t records, const std::string& tableName) {
  if (blocksFor(records, layout.recordSize, layout.maxTableSize) <= 0xFFFF) return;
  const int largest = layout.versionId >= 0x0C ? 32 : 4;
  for (int kib : {4, 16, 32}) {
    if (kib <= layout.maxTableSize || kib > largest) continue;
    if (blocksFor(records, layout.recordSize, static_cast<std::size_t>(kib)) <= 0xFFFF) {
      layout.maxTableSize = static_cast<std::uint8_t>(kib);
      return;
    }
  }
  throw EDBEngineError("Table " + tableName + " would need more than 65535 blocks for its " +
                           std::to_string(records) + " records, even with the largest block size " +
                           "its format allows",
                       ErrorKind::Other);
}

SortScratch scratchBeside(FileSystem& fs, const TableLocation& t, std::size_t budget) {
  return SortScratch(fs, t.dir, t.base, budget);
}

// How much of the memory the indexes' sorts share each index takes: in
// proportion to what a record of it takes in its sort (the sort's entry,
// the index record, a key about as long as the fields), so that a name
// index is not made to spill while a date index beside it has room.
std::vector<std::size_t> sortBudgets(const TableHeader& h,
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
class SecondaryIndexes {
 public:
  // `budget`: the memory the indexes' sorts share.
  SecondaryIndexes(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                   const std::vector<SecondaryIndexFiles>& indexes, std::size_t budget,
                   bool keepEarlier = false)
      : fs_(fs), t_(t), indexes_(indexes), keepEarlier_(keepEarlier), records_(h.numRecords) {
    const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
    const std::vector<std::size_t> budgets = sortBudgets(h, indexes, budget);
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

  ~SecondaryIndexes() {
    side_.reset();
    if (checker_) checker_->join();
  }
  SecondaryIndexes(const SecondaryIndexes&) = delete;
  SecondaryIndexes& operator=(const SecondaryIndexes&) = delete;

  // Feeds the indexes on side threads, each taking copies of the records
  // from one feed: with a processor for every index beside this thread
  // (which reads the records and copies them), every index is fed on a
  // side thread; with fewer, this thread feeds a share too. The indexes,
  // heaviest first, go each to the side that weighs least so far (this
  // thread's first: a name index's keys cost more than its weight says).
  // With fewer threads to be had, fewer sides; with none, this thread feeds
  // them all.
  void startSideFeeds(const std::vector<std::size_t>& weights) {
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
  std::vector<ByteSpan> sideSpans() {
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

  template <class F>
  void forEachSideBuilder(const F& f) {
    for (const auto& group : theirs_)
      for (std::size_t i : group)
        if (builders_[i]) f(*builders_[i]);
  }

  void add(const TableHeader& h, const std::uint8_t* record, std::uint16_t block) {
    if (side_) side_->add(record, block);
    feedAll(mine_, record, h.recordSize, block);
  }

  // After the last add(): waits for the indexes fed on the side threads.
  void endOfRecords() {
    if (side_) side_->finish();
    side_.reset();
  }

  // Writes each .X/.Y pair under the names the files have now (or the
  // names of their slots); `h` is the table's header as finally written,
  // `blocks` its blocks. Throws IndexOrderMismatch when an index was to
  // keep the order of an .X file that does not agree with the table. With
  // `keepEarlier`, returns the failure of the first index that failed
  // (written neither it nor any after it) instead of throwing it.
  std::exception_ptr writeInto(FileReplacement& rep, const TableHeader& h,
                               const std::vector<WrittenBlock>& blocks) {
    endOfRecords();
    if (checker_) checker_->join();
    const SecondaryIndexTable table = secondaryIndexTableOf(h, t_.base);
    auto finalName = [&](std::size_t i, bool y) {
      const SecondaryIndexFiles& s = indexes_[i];
      const std::string& stored = y ? s.yName : s.xName;
      return stored.empty() ? finalNameFor(fs_, t_, secondaryIndexExtension(s.def, s.slot, y))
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

 private:
  void feedAll(const std::vector<std::size_t>& which, const std::uint8_t* record,
               std::size_t recordSize, std::uint16_t block) {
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
  bool allFollowOldOrders() const {
    if (builders_.empty()) return false;
    for (const auto& b : builders_)
      if (!b || !b->followsOldOrder()) return false;
    return true;
  }
  bool anyFollowsOldOrder() const {
    for (const auto& b : builders_)
      if (b && b->followsOldOrder()) return true;
    return false;
  }

  // Whether the disk of the table's folder has `bytes` free (false when it
  // cannot tell).
  bool roomFor(std::uint64_t bytes) const {
    try {
      return fs_.freeSpace(t_.dir) >= bytes;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The most the indexes' sorts and files, and the table's .PX, take
  // together (an upper bound).
  std::uint64_t roomOfAll(const TableHeader& h) const {
    std::uint64_t room = 8192 + 2 * records_ * (keyLength(h) + 6);
    for (const auto& b : builders_)
      if (b) room += b->scratchRoom(records_) + b->filesRoom(records_);
    return room;
  }

  // Finishes the first `count` indexes on this thread and, with `helpers`,
  // up to indexThreads() - 1 more, each taking the next one left; each
  // failure is kept in `failures`.
  void finishSideBySide(std::size_t count, const std::vector<std::unique_ptr<WritableFile>>& files,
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
  static std::size_t indexThreads() {
    const std::size_t tuned = engineTuning().indexThreads;
    return std::max<std::size_t>(tuned != 0 ? tuned : processorCount(), 2);
  }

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

// Writes the new files of the table from `each` (records in the order they
// are to be stored) into `rep`: the .DB, the .PX when keyed, and every
// secondary index. With `checkOrder`, a record out of key order throws
// NotInKeyOrder; a repeated key always throws a key violation. Returns the
// .DB's header as written.
TableHeader writeTableFiles(FileSystem& fs, const TableLocation& t, FileReplacement& rep,
                            TableHeader layout, const RecordSource& each, std::uint64_t total,
                            const std::vector<SecondaryIndexFiles>& secondaries, bool checkOrder,
                            const ProgressFn& progress, const SortOptions& sort) {
  const std::size_t perBlock = layout.recordsPerBlock();
  // Records checked for order are streaming, not sorted: no sort of theirs
  // holds memory meanwhile.
  SecondaryIndexes indexes(fs, t, layout, secondaries, indexSortBudget(sort, !checkOrder));
  auto db = rep.create(t.dbName);
  TableWriter writer(*db, layout);
  const bool keyed = layout.keyFields > 0;
  KeyOrderWalk order(layout);
  std::uint64_t done = 0;
  each([&](const std::uint8_t* record) {
    if (keyed) {
      const KeyStep step = order.next(record);
      if (step == KeyStep::Repeated) throwRepeatedKey(t, layout, record);
      if (step == KeyStep::Falling && checkOrder) throw NotInKeyOrder{};
    }
    const auto block = static_cast<std::uint16_t>(done / perBlock + 1);
    writer.append(record);
    indexes.add(layout, record, block);
    ++done;
    if (progress && (done % 65536 == 0 || done == total)) progress(done, total);
  });
  layout = writer.finish();
  db.reset();
  if (keyed) {
    writePrimaryIndexFor(rep, layout, writer.blocks(), finalNameFor(fs, t, "PX"));
  } else if (auto pxName = findFile(fs, t.dir, t.base + ".PX")) {
    rep.removeOnCommit(*pxName);
  }
  indexes.writeInto(rep, layout, writer.blocks());
  return layout;
}

// The indexes, each to be sorted afresh.
std::vector<SecondaryIndexFiles> allSorted(std::vector<SecondaryIndexFiles> indexes) {
  for (auto& s : indexes) s.keepsOrder = false;
  return indexes;
}

// Writes the table anew with `layout` from `source` (records in the new
// layout, `total` of them), stored in key order when keyed, with the .PX and
// every secondary index rebuilt, into a replacement that is flushed but not
// committed. Records that already come in key order stream straight
// through; otherwise they are sorted first, in bounded memory.
std::unique_ptr<FileReplacement> writeTable(FileSystem& fs, const TableLocation& t,
                                            TableHeader layout, const RecordSource& source,
                                            std::uint64_t total,
                                            const std::vector<SecondaryIndexFiles>& secondaries,
                                            const ProgressFn& progress, const SortOptions& sort) {
  layout.fileType = layout.keyFields > 0 ? FileType::IndexedDB : FileType::NonIndexedDB;
  requireOrderableIndexes(layout, secondaries, t);
  fitBlockSize(layout, total, t.dbName);
  try {
    auto rep = std::make_unique<FileReplacement>(fs, t.dir, t.base);
    writeTableFiles(fs, t, *rep, layout, source, total, secondaries, true, progress, sort);
    rep->flush();
    return rep;
  } catch (const NotInKeyOrder&) {
    // The temporary files are gone with `rep`; sort, then write again.
  } catch (const IndexOrderMismatch&) {
    // An index whose .X file was out of step with the table: all again,
    // every index sorted afresh.
    return writeTable(fs, t, layout, source, total, allSorted(secondaries), progress, sort);
  }
  // Sorting is the slow way anyway: the indexes are sorted too.
  const std::vector<SecondaryIndexFiles> sorted = allSorted(secondaries);
  ExternalSorter sorter(fs, t.dir, t.base, recordSortBudget(sort));
  source([&](const std::uint8_t* record) {
    sorter.add(primaryKeyOf(layout, record),
               std::string_view(reinterpret_cast<const char*>(record), layout.recordSize));
  });
  auto rep = std::make_unique<FileReplacement>(fs, t.dir, t.base);
  writeTableFiles(
      fs, t, *rep, layout,
      [&](const RecordSink& sink) {
        sorter.forEachSorted([&](std::string_view, std::string_view record) {
          sink(reinterpret_cast<const std::uint8_t*>(record.data()));
        });
      },
      sorter.size(), sorted, false, progress, sort);
  rep->flush();
  return rep;
}

// writeTable(), committed.
void storeTable(FileSystem& fs, const TableLocation& t, TableHeader layout,
                const RecordSource& source, std::uint64_t total,
                const std::vector<SecondaryIndexFiles>& secondaries, const ProgressFn& progress,
                const SortOptions& sort) {
  writeTable(fs, t, std::move(layout), source, total, secondaries, progress, sort)->commit();
}

// Builds the .PX (a keyed table) and the secondary indexes `secondaries`
// over the table's blocks as they stand, leaving the .DB untouched, when
// they already hold the records in key order: the usual case of a table
// whose index files were deleted. Free blocks off the chain and blocks
// without records are no obstacle: the indexes name the blocks that hold
// the records, as the original's own do (Ligne_Fact.PX of the real tables
// over a data file whose block 2 is free). A .PX beside an unkeyed table is
// removed. Returns false, having written nothing, when the table must be
// rewritten instead (records out of key order, a header whose record count
// is not the blocks'). A repeated key throws a key violation. With
// `keepEarlier`, a secondary index that fails leaves out itself and those
// after it: the files of the others are committed, then its failure thrown.
bool indexInPlace(FileSystem& fs, const TableLocation& t, const TableReader& reader,
                  const std::vector<SecondaryIndexFiles>& secondaries, const ProgressFn& progress,
                  const SortOptions& sort, bool keepEarlier = false) {
  const TableHeader& h = reader.header();
  const bool keyed = h.keyFields > 0;
  if (keyed != (h.fileType == FileType::IndexedDB)) return false;
  requireOrderableIndexes(h, secondaries, t);
  SecondaryIndexes indexes(fs, t, h, secondaries, indexSortBudget(sort, false), keepEarlier);
  std::vector<WrittenBlock> blocks;
  const std::size_t keyLen = keyLength(h);
  const std::uint64_t total = h.numRecords;
  std::uint64_t done = 0;
  KeyOrderWalk order(h);
  bool inOrder = true;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t block) {
    if (!inOrder) return;
    if (blocks.empty() || blocks.back().number != block)
      blocks.push_back({block, 0, std::string(reinterpret_cast<const char*>(r), keyLen)});
    ++blocks.back().count;
    if (keyed) {
      const KeyStep step = order.next(r);
      if (step == KeyStep::Repeated) throwRepeatedKey(t, h, r);
      if (step == KeyStep::Falling) {
        inOrder = false;
        return;
      }
    }
    indexes.add(h, r, block);
    ++done;
    if (progress && (done % 65536 == 0 || done == total)) progress(done, total);
  });
  if (!inOrder || done != total) return false;
  FileReplacement rep(fs, t.dir, t.base);
  if (keyed) {
    writePrimaryIndexFor(rep, h, blocks, finalNameFor(fs, t, "PX"));
  } else if (auto pxName = findFile(fs, t.dir, t.base + ".PX")) {
    rep.removeOnCommit(*pxName);
  }
  const std::exception_ptr failed = indexes.writeInto(rep, h, blocks);
  rep.commit();
  if (failed) std::rethrow_exception(failed);
  return true;
}

// The table's records converted to the new layout by `convert`, which is
// given a record of `newSize` bytes to fill whole (it holds the record
// before's bytes).
RecordSource convertedRecords(const TableReader& reader, std::size_t newSize,
                              std::function<void(const std::uint8_t*, std::uint8_t*)> convert) {
  return [&reader, newSize, convert = std::move(convert)](const RecordSink& sink) {
    std::vector<std::uint8_t> out(newSize);
    reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
      convert(rec, out.data());
      sink(out.data());
    });
  };
}

RecordSource sameRecords(const TableReader& reader) {
  return [&reader](const RecordSink& sink) {
    reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) { sink(rec); });
  };
}

std::unique_ptr<FileLock> lockForRewrite(FileSystem& fs, const TableLocation& t) {
  return fs.lock(t.dbPath(), LockMode::Exclusive);
}

}  // namespace

void createTable(FileSystem& fs, const std::string& dir, const std::string& name,
                 std::vector<FieldDesc> fields, std::uint16_t keyFields,
                 const TableSettings& settings) {
  createTableWithRecords(fs, dir, name, std::move(fields), keyFields, settings,
                         [](std::uint8_t*) { return false; });
}

void createTableWithRecords(FileSystem& fs, const std::string& dir, const std::string& name,
                            std::vector<FieldDesc> fields, std::uint16_t keyFields,
                            const TableSettings& settings,
                            const std::function<bool(std::uint8_t* record)>& next,
                            std::uint64_t expectedRecords) {
  if (locateTable(fs, dir, name))
    throw EDBEngineError("Table " + name + ".DB already exists in " + dir, ErrorKind::Other);
  TableHeader h = newTableHeader(name + ".DB", std::move(fields), keyFields, settings.codePage,
                                 settings.sortOrder, settings.sortOrderName);
  h.path = dir + "/" + name + ".DB";
  fitBlockSize(h, expectedRecords, name + ".DB");
  TableLocation t{dir, name, name + ".DB"};
  FileReplacement rep(fs, t.dir, t.base);
  auto db = rep.create(t.dbName);
  TableWriter writer(*db, h);
  std::vector<std::uint8_t> record(h.recordSize);
  KeyOrderWalk order(h);
  while (true) {
    std::fill(record.begin(), record.end(), 0);
    if (!next(record.data())) break;
    if (keyFields > 0 && order.next(record.data()) != KeyStep::Rising)
      throw EDBEngineError("Records for table " + t.dbName + " are not in key order at (" +
                               keyText(h, record.data()) + ")",
                           ErrorKind::Other);
    writer.append(record.data());
  }
  h = writer.finish();
  if (keyFields > 0) writePrimaryIndexFor(rep, h, writer.blocks(), t.base + ".PX");
  // Another program may have created the table meanwhile: it is not replaced.
  if (locateTable(fs, dir, name))
    throw EDBEngineError("Table " + name + ".DB already exists in " + dir, ErrorKind::Other);
  rep.commit();
}

void insertRecords(FileSystem& fs, const TableLocation& t, const std::vector<RecordFiller>& fill,
                   const ProgressFn& progress, const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  const RecordSource source = [&](const RecordSink& sink) {
    sameRecords(reader)(sink);
    std::vector<std::uint8_t> record(h.recordSize);
    for (const auto& f : fill) {
      std::fill(record.begin(), record.end(), 0);
      f(h, record.data());
      sink(record.data());
    }
  };
  storeTable(fs, t, h, source, std::uint64_t{h.numRecords} + fill.size(),
             listSecondaryIndexes(fs, t), progress, sort);
}

void updateAllRecords(FileSystem& fs, const TableLocation& t, const RecordFiller& change,
                      const ProgressFn& progress, const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  storeTable(fs, t, h,
             convertedRecords(reader, h.recordSize,
                              [&](const std::uint8_t* a, std::uint8_t* b) {
                                std::memcpy(b, a, h.recordSize);
                                change(h, b);
                              }),
             h.numRecords, listSecondaryIndexes(fs, t), progress, sort);
}

PreparedRewrite::PreparedRewrite(std::unique_ptr<FileLock> lock,
                                 std::unique_ptr<FileReplacement> files)
    : lock_(std::move(lock)), files_(std::move(files)) {}

// The files go before the lock: they are deleted while the table is still
// locked against another rewrite.
PreparedRewrite::~PreparedRewrite() {
  files_.reset();
}

void PreparedRewrite::commit() {
  files_->commit();
}

std::uint64_t layoutChangeRoom(FileSystem& fs, const TableLocation& t, const LayoutChange& change) {
  const TableHeader old = TableReader(fs, t.dbPath()).header();
  std::uint64_t grow = 0;  // bytes a record grows by
  for (const auto& w : change.widen) {
    const int index = old.fieldIndex(w.field);
    const int now = index < 0 ? 0 : old.fields[static_cast<std::size_t>(index)].length();
    if (w.newSize > now) grow += static_cast<std::uint64_t>(w.newSize - now);
  }
  for (const auto& a : change.add) grow += static_cast<std::uint64_t>(a.length());
  const std::uint64_t n = old.numRecords;
  const std::uint64_t record = old.recordSize + grow, key = keyLength(old) + grow;
  constexpr std::uint64_t kJournal = 64 * 1024;

  // The data file at the block size fitBlockSize() would choose.
  std::uint64_t blockBytes = old.blockSize(), blocks = SIZE_MAX;
  for (const std::size_t kib : {std::size_t{old.maxTableSize}, std::size_t{16}, std::size_t{32}}) {
    if (kib < old.maxTableSize) continue;
    const std::size_t b = blocksFor(n, static_cast<std::size_t>(record), kib);
    if (b == SIZE_MAX) continue;
    blockBytes = kib * 1024;
    blocks = b;
    if (b <= 0xFFFF) break;
  }
  if (blocks == SIZE_MAX) blocks = n;  // refused by the preparation itself
  std::uint64_t room = old.headerSize + 2048 + (blocks + 1) * blockBytes;
  // The primary index: an entry a block, its tree half full, and the
  // records' sort when they are not in key order.
  room += 2048 + 2 * (blocks + 1) * (key + 6) + 2 * blockBytes;
  room += n * (record + key + 32);
  // Each index file grown by the change.
  for (const auto& name : familyFiles(fs, t.dir, t.base)) {
    const std::string ext = upperAscii(name.substr(name.rfind('.') + 1));
    if (ext != "PX" && !isSecondaryIndexExtension(ext)) continue;
    room += 2 * fs.openRead(t.dir + "/" + name)->size() + 2 * n * grow + 2 * blockBytes;
  }
  // The sort's scratch files of each index whose order the change may
  // change (a field of it, or of the key, widened or set): its entries with
  // their sort keys, a collation key taking a few bytes a letter. The
  // others copy their old order.
  auto changed = [&](const SecondaryIndexFiles& s, const std::string& field) {
    const int i = old.fieldIndex(field);
    if (i < 0) return false;
    return static_cast<std::size_t>(i) < old.keyFields ||
           std::find(s.def.fieldNumbers.begin(), s.def.fieldNumbers.end(), i + 1) !=
               s.def.fieldNumbers.end();
  };
  for (const auto& s : listSecondaryIndexes(fs, t)) {
    bool sorted = false;
    for (const auto& w : change.widen) sorted = sorted || changed(s, w.field);
    for (const auto& v : change.set) sorted = sorted || changed(s, v.field);
    if (sorted) room += 5 * fs.openRead(t.dir + "/" + s.xName)->size() + n * (5 * grow + 48);
  }
  return room + kJournal;
}

std::unique_ptr<PreparedRewrite> prepareLayoutChange(FileSystem& fs, const TableLocation& t,
                                                     const LayoutChange& change,
                                                     const ProgressFn& progress,
                                                     const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  reader.readOnce();
  const TableHeader& old = reader.header();
  TableHeader layout = old;
  for (const auto& w : change.widen) {
    const int index = layout.fieldIndex(w.field);
    if (index < 0) missingField(w.field, t);
    FieldDesc& f = layout.fields[static_cast<std::size_t>(index)];
    if (f.type != FieldType::Alpha)
      throw EDBEngineError("Field " + w.field + " of table " + t.dbName + " is not a CHAR field",
                           ErrorKind::Other);
    if (w.newSize < f.descSize)
      throw EDBEngineError("Field " + w.field + " cannot be made narrower", ErrorKind::Other);
    f.descSize = descriptorSize(FieldType::Alpha, w.newSize);
  }
  for (const auto& a : change.add) {
    if (layout.fieldIndex(a.name) >= 0)
      throw EDBEngineError("Field " + a.name + " already exists in table " + t.dbName,
                           ErrorKind::Other);
    layout.fields.push_back(a);
    layout.fieldNumbers.push_back(static_cast<std::uint16_t>(layout.fields.size()));
  }
  if (layout.fields.size() > 255)
    throw EDBEngineError("Table " + t.dbName + " would have more than 255 fields",
                         ErrorKind::Other);
  layout.computeRecordSize();
  if (layout.recordSize + 6u > layout.blockSize())
    throw EDBEngineError("Records of table " + t.dbName + " would no longer fit its " +
                             std::to_string(layout.blockSize() / 1024) + " KiB blocks",
                         ErrorKind::Other);

  // Every new record starts blank (the new fields null); the old fields are
  // copied over it in runs that keep their relative place, and the fields
  // set to a text get it last.
  const auto oldOffsets = old.fieldOffsets(), newOffsets = layout.fieldOffsets();
  struct Run {
    std::size_t from, to, length;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < old.fields.size(); ++i) {
    const std::size_t len = static_cast<std::size_t>(old.fields[i].length());
    if (!runs.empty() && runs.back().from + runs.back().length == oldOffsets[i] &&
        runs.back().to + runs.back().length == newOffsets[i])
      runs.back().length += len;
    else
      runs.push_back({oldOffsets[i], newOffsets[i], len});
  }
  std::vector<std::uint8_t> blank(layout.recordSize, 0);
  struct Stamp {
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Stamp> stamps;
  std::vector<bool> setAlready(layout.fields.size(), false);
  for (const auto& v : change.set) {
    const int index = layout.fieldIndex(v.field);
    if (index < 0) missingField(v.field, t);
    const auto i = static_cast<std::size_t>(index);
    const FieldDesc& f = layout.fields[i];
    if (f.type != FieldType::Alpha)
      throw EDBEngineError(
          "Field " + v.field + " of table " + t.dbName + " can be set to a text only when CHAR",
          ErrorKind::Other);
    if (setAlready[i])
      throw EDBEngineError("Field " + v.field + " is set more than once", ErrorKind::Other);
    setAlready[i] = true;
    const std::string bytes = encodeText(v.text, layout.codePage);
    if (bytes.size() > static_cast<std::size_t>(f.length()))
      throw EDBEngineError("Text of " + std::to_string(bytes.size()) +
                               " characters does not fit field " + v.field + " (CHAR(" +
                               std::to_string(f.length()) + ")) of table " + t.dbName,
                           ErrorKind::Other);
    Stamp stamp{newOffsets[i], std::vector<std::uint8_t>(static_cast<std::size_t>(f.length()), 0)};
    encodeAlpha(f, bytes, stamp.bytes.data());
    if (i >= old.fields.size())  // a new field: its text is part of the blank record
      std::memcpy(blank.data() + stamp.at, stamp.bytes.data(), stamp.bytes.size());
    else
      stamps.push_back(std::move(stamp));
  }
  // The parts of a new record that no old field fills: the blank record's
  // bytes there (the runs rise through the new record, as the fields keep
  // their order).
  struct Gap {
    std::size_t at, length;
  };
  std::vector<Gap> gaps;
  std::size_t filled = 0;
  for (const Run& r : runs) {
    if (r.to > filled) gaps.push_back({filled, r.to - filled});
    filled = std::max(filled, r.to + r.length);
  }
  if (filled < layout.recordSize) gaps.push_back({filled, layout.recordSize - filled});
  // The records keep their key and order; an index on fields that keep
  // their width and their values keeps its order too.
  auto secondaries = listSecondaryIndexes(fs, t);
  for (auto& s : secondaries) {
    s.keepsOrder = true;
    auto changes = [&](const std::string& field) {
      const auto i = static_cast<std::size_t>(old.fieldIndex(field));
      return i < old.keyFields || std::find(s.def.fieldNumbers.begin(), s.def.fieldNumbers.end(),
                                            static_cast<int>(i) + 1) != s.def.fieldNumbers.end();
    };
    for (const auto& w : change.widen)
      if (changes(w.field)) s.keepsOrder = false;
    for (const auto& v : change.set)
      if (old.fieldIndex(v.field) >= 0 && changes(v.field)) s.keepsOrder = false;
  }
  auto files =
      writeTable(fs, t, layout,
                 convertedRecords(reader, layout.recordSize,
                                  [&](const std::uint8_t* a, std::uint8_t* b) {
                                    for (const Gap& g : gaps)
                                      std::memcpy(b + g.at, blank.data() + g.at, g.length);
                                    for (const Run& r : runs)
                                      std::memcpy(b + r.to, a + r.from, r.length);
                                    for (const Stamp& st : stamps)
                                      std::memcpy(b + st.at, st.bytes.data(), st.bytes.size());
                                  }),
                 old.numRecords, secondaries, progress, sort);
  return std::make_unique<PreparedRewrite>(std::move(lock), std::move(files));
}

void changeLayout(FileSystem& fs, const TableLocation& t, const LayoutChange& change,
                  const ProgressFn& progress, const SortOptions& sort) {
  prepareLayoutChange(fs, t, change, progress, sort)->commit();
}

void addFields(FileSystem& fs, const TableLocation& t, const std::vector<FieldDesc>& fields,
               const ProgressFn& progress, const SortOptions& sort) {
  changeLayout(fs, t, {{}, fields, {}}, progress, sort);
}

void widenAlphaField(FileSystem& fs, const TableLocation& t, std::string_view field, int newSize,
                     const ProgressFn& progress, const SortOptions& sort) {
  changeLayout(fs, t, {{{std::string(field), newSize}}, {}, {}}, progress, sort);
}

namespace {

// Refuses `names` as the primary key of the table of header `old` unless
// they are its first fields, in order, of types a key may have.
void checkPrimaryKeyFields(const TableHeader& old, const std::vector<std::string>& names,
                           const TableLocation& t) {
  if (names.empty())
    throw EDBEngineError("A primary index needs at least one field", ErrorKind::Other);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int index = old.fieldIndex(names[i]);
    if (index < 0) missingField(names[i], t);
    if (index != static_cast<int>(i))
      throw EDBEngineError("The primary index of table " + t.dbName +
                               " must be on the first fields of the record, in order (" + names[i] +
                               " is field " + std::to_string(index + 1) + ")",
                           ErrorKind::Other);
    if (isBlob(old.fields[i].type) || old.fields[i].type == FieldType::Logical ||
        old.fields[i].type == FieldType::Bytes)
      throw EDBEngineError("Field " + names[i] + " cannot be part of a primary index",
                           ErrorKind::Other);
  }
}

// The definition of secondary index `name` over `fieldNames` of the table of
// header `h`, refused when it names no field, a field the table lacks or
// one that cannot be indexed.
SecondaryIndexDef secondaryIndexDefOf(const TableHeader& h, const TableLocation& t,
                                      const std::string& name,
                                      const std::vector<std::string>& fieldNames,
                                      bool caseInsensitive) {
  if (name.empty()) throw EDBEngineError("A secondary index needs a name", ErrorKind::Other);
  if (fieldNames.empty())
    throw EDBEngineError("Index " + name + " names no field", ErrorKind::Other);
  SecondaryIndexDef def;
  def.name = name;
  def.composite = true;
  def.maintained = true;
  def.caseInsensitive = caseInsensitive;
  for (const auto& f : fieldNames) {
    const int index = h.fieldIndex(f);
    if (index < 0) missingField(f, t);
    if (isBlob(h.fields[index].type))
      throw EDBEngineError("Field " + f + " cannot be indexed", ErrorKind::Other);
    def.fieldNumbers.push_back(index + 1);
  }
  return def;
}

// Where index `def` goes among the table's secondary indexes `existing`:
// the slot and files of the one of its name, else the next free slot.
// Refused when its values cannot be ordered here or no slot is left.
SecondaryIndexFiles placeSecondaryIndex(const TableHeader& h, const TableLocation& t,
                                        const SecondaryIndexDef& def,
                                        const std::vector<SecondaryIndexFiles>& existing) {
  SecondaryIndexFiles target;
  target.def = def;
  const std::string why = whyIndexCannotBeOrdered(h, secondaryIndexOrder(h, def.fieldNumbers));
  if (!why.empty())
    throw EDBEngineError(
        "Table " + t.dbName + ": the index " + def.name + " cannot be built: " + why,
        ErrorKind::Unsupported);
  int next = 0;
  bool replaced = false;
  for (const auto& e : existing) {
    if (e.def.composite) next = std::max(next, e.slot + 1);
    if (equalsIgnoreCase(e.def.name, def.name)) {
      target.slot = e.slot;
      target.xName = e.xName;
      target.yName = e.yName;
      replaced = true;
    }
  }
  if (!replaced) {
    if (next > 15)
      throw EDBEngineError("Table " + t.dbName + " has too many secondary indexes",
                           ErrorKind::Other);
    target.slot = next;
  }
  return target;
}

// The table of `reader` keyed on its first `keyCount` fields, `secondaries`
// built again: over the blocks as they stand when the records are in key
// order (unless `notInPlace` says they were found not to be), otherwise
// rewritten in key order.
void keyTable(FileSystem& fs, const TableLocation& t, const TableReader& reader,
              std::size_t keyCount, const std::vector<SecondaryIndexFiles>& secondaries,
              bool notInPlace, const ProgressFn& progress, const SortOptions& sort) {
  const TableHeader& old = reader.header();
  if (!notInPlace && old.keyFields == keyCount &&
      indexInPlace(fs, t, reader, secondaries, progress, sort))
    return;
  TableHeader layout = old;
  layout.keyFields = static_cast<std::uint16_t>(keyCount);
  storeTable(fs, t, layout, sameRecords(reader), old.numRecords, secondaries, progress, sort);
}

}  // namespace

void setPrimaryKey(FileSystem& fs, const TableLocation& t, const std::vector<std::string>& names,
                   const ProgressFn& progress, const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  checkPrimaryKeyFields(reader.header(), names, t);
  keyTable(fs, t, reader, names.size(), listSecondaryIndexes(fs, t), false, progress, sort);
}

void buildIndexes(FileSystem& fs, const TableLocation& t, const std::vector<std::string>& keyNames,
                  const std::vector<NewSecondaryIndex>& secondaries, const ProgressFn& progress,
                  const SortOptions& sort) {
  {
    auto lock = lockForRewrite(fs, t);
    TableReader reader(fs, t.dbPath());
    const TableHeader& old = reader.header();
    checkPrimaryKeyFields(old, keyNames, t);
    const std::vector<SecondaryIndexFiles> existing = listSecondaryIndexes(fs, t);
    // Together when nothing but the new indexes is to be built and no name
    // repeats (one by one, a second index of a name replaces the first).
    bool together = old.keyFields == keyNames.size() && existing.empty();
    for (std::size_t i = 0; together && i < secondaries.size(); ++i)
      for (std::size_t j = 0; together && j < i; ++j)
        together = !equalsIgnoreCase(secondaries[i].name, secondaries[j].name);
    if (together) {
      // The indexes up to the first one refused as it would be on its turn.
      std::vector<SecondaryIndexFiles> planned;
      std::exception_ptr refused;
      for (const NewSecondaryIndex& n : secondaries) {
        try {
          planned.push_back(placeSecondaryIndex(
              old, t, secondaryIndexDefOf(old, t, n.name, n.fieldNames, n.caseInsensitive),
              planned));
        } catch (const EDatabaseError&) {
          refused = std::current_exception();
          break;
        }
      }
      if (indexInPlace(fs, t, reader, planned, progress, sort, true)) {
        if (refused) std::rethrow_exception(refused);
        return;
      }
      // Records out of key order: the table is rewritten first, then each
      // index is added, as one after the other goes.
    }
    keyTable(fs, t, reader, keyNames.size(), existing, together, progress, sort);
  }
  for (const NewSecondaryIndex& n : secondaries)
    addSecondaryIndex(fs, t, n.name, n.fieldNames, n.caseInsensitive, sort);
}

void rebuildIndexes(FileSystem& fs, const TableLocation& t,
                    const std::vector<SecondaryIndexFiles>& secondaries, bool othersKept,
                    const ProgressFn& progress, const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  if (indexInPlace(fs, t, reader, secondaries, progress, sort)) return;
  if (othersKept)
    throw EDBEngineError(
        "Table " + t.dbName +
            " must be rewritten to rebuild its indexes (its records are out of key "
            "order, or its header counts another number of them), which the index "
            "files left as they are would not follow: nothing was rebuilt",
        ErrorKind::Other);
  storeTable(fs, t, h, sameRecords(reader), h.numRecords, secondaries, progress, sort);
}

TableHeader rewriteTable(FileSystem& fs, const TableLocation& t, const TableHeader& layout,
                         const RecordFeed& records, std::uint64_t total, const ProgressFn& progress,
                         const SortOptions& sort) {
  return rewriteTableWith(fs, t, layout, records, total, listSecondaryIndexes(fs, t), {}, progress,
                          sort);
}

TableHeader rewriteTableWith(FileSystem& fs, const TableLocation& t, const TableHeader& layout,
                             const RecordFeed& records, std::uint64_t total,
                             std::vector<SecondaryIndexFiles> indexes,
                             const std::vector<std::string>& dropped, const ProgressFn& progress,
                             const SortOptions& sort) {
  TableHeader l = layout;
  l.fileType = l.keyFields > 0 ? FileType::IndexedDB : FileType::NonIndexedDB;
  const std::vector<SecondaryIndexFiles> secondaries = allSorted(std::move(indexes));
  requireOrderableIndexes(l, secondaries, t);
  fitBlockSize(l, total, t.dbName);
  FileReplacement rep(fs, t.dir, t.base);
  for (const auto& name : dropped) rep.removeOnCommit(name);
  try {
    l = writeTableFiles(fs, t, rep, l, records, total, secondaries, true, progress, sort);
  } catch (const NotInKeyOrder&) {
    throw EDBEngineError("Records for table " + t.dbName + " do not come in key order",
                         ErrorKind::Other);
  }
  rep.commit();
  return l;
}

void addSecondaryIndex(FileSystem& fs, const TableLocation& t, const std::string& name,
                       const std::vector<std::string>& fieldNames, bool caseInsensitive,
                       const SortOptions& sort) {
  auto lock = lockForRewrite(fs, t);
  TableReader reader(fs, t.dbPath());
  const TableHeader& h = reader.header();
  const SecondaryIndexDef def = secondaryIndexDefOf(h, t, name, fieldNames, caseInsensitive);
  const SecondaryIndexFiles target = placeSecondaryIndex(h, t, def, listSecondaryIndexes(fs, t));
  // The index points into the blocks as stored now.
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  SecondaryIndexBuilder builder(secondaryIndexTableOf(h, t.base), def, target.slot, so,
                                scratchBeside(fs, t, indexSortBudget(sort, false)));
  reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t block) {
    builder.add(std::string_view(reinterpret_cast<const char*>(rec), h.recordSize), block);
  });
  FileReplacement rep(fs, t.dir, t.base);
  auto x = rep.create(target.xName.empty()
                          ? finalNameFor(fs, t, secondaryIndexExtension(def, target.slot, false))
                          : target.xName);
  auto y = rep.create(target.yName.empty()
                          ? finalNameFor(fs, t, secondaryIndexExtension(def, target.slot, true))
                          : target.yName);
  builder.finish(*x, *y, secondaryIndexTableOf(h, t.base));
  rep.commit();
}

}  // namespace paradox
