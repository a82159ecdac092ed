// External merge sort with runs in scratch files (see ExternalSort.h).
//
// A run file is a sequence of items in key order, each stored as four
// numbers (LEB128: seven bits a byte, low bits first) — how many leading
// bytes its key shares with the key before it, how many key bytes follow,
// how many leading bytes its payload shares with the payload before it,
// how many payload bytes follow — then those key bytes and payload bytes.
// Keys in order share most of their bytes with the one before (names,
// telephone numbers), and so do the index records they carry, so a run
// holds far fewer bytes than its items.
#include "paradox/index/ExternalSort.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

#include "paradox/platform/BufferPool.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/platform/Threads.h"
#include "paradox/replace/ReplacementNames.h"

namespace paradox {

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
constexpr std::size_t kMinReadBuffer = std::size_t{64} << 10;
constexpr std::size_t kMaxReadBuffer = std::size_t{4} << 20;
// Every this many runs the next ones may take twice the memory, up to
// kMostGrowth times the budget given: a sort of a table of gigabytes then
// merges a hundred runs or so, not a file open for every few megabytes.
constexpr std::size_t kRunsPerGrowth = 32;
constexpr std::size_t kMostGrowth = 8;

// Writes `v` in LEB128 at `out` (at most 10 bytes); returns the end.
char* putNumber(char* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

// How many leading bytes `a` and `b` share.
std::size_t sharedPrefix(std::string_view a, std::string_view b) {
  const std::size_t most = std::min(a.size(), b.size());
  std::size_t i = 0;
#if defined(__GNUC__)
  // Eight bytes at a time; the lowest differing bit of two little-endian
  // words lies in their first differing byte.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= most; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return i + static_cast<std::size_t>(__builtin_ctzll(x ^ y) >> 3);
    }
  }
#endif
  while (i < most && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

class ExternalSorter::RunReader {
 public:
  RunReader(FileSystem& fs, const Run& run, std::size_t bufferSize)
      : file_(fs.openRead(run.path)), size_(run.bytes), buf_(bufferSize) {}

  // Loads the next item into key/payload; false at the end of the run.
  bool next() {
    if (!ensure(1)) return false;
    std::uint64_t shared, k, sharedPayload, n;
    if (end_ - begin_ >= 40) {
      // The whole head is in the buffer (four numbers, ten bytes at most each).
      shared = numberAt();
      k = numberAt();
      sharedPayload = numberAt();
      n = numberAt();
    } else {
      shared = number();
      k = number();
      sharedPayload = number();
      n = number();
    }
    if (shared > key_.size() || sharedPayload > payload_.size() || k > 0xFFFFFFFFu ||
        n > 0xFFFFFFFFu || k + n > (size_ - read_) + (end_ - begin_))
      throwDamaged(file_->path(), "the sort's scratch file holds an item that cannot be");
    if (!ensure(static_cast<std::size_t>(k + n)))
      throwDamaged(file_->path(), "the sort's scratch file ends inside an item");
    const char* at = buf_.data() + begin_;
    key_.resize(static_cast<std::size_t>(shared));
    key_.append(at, static_cast<std::size_t>(k));
    key = key_;
    payload_.resize(static_cast<std::size_t>(sharedPayload));
    payload_.append(at + k, static_cast<std::size_t>(n));
    payload = payload_;
    begin_ += static_cast<std::size_t>(k + n);
    return true;
  }

  std::string_view key, payload;

 private:
  // Makes n bytes available at begin_; false when the run ended cleanly
  // before them.
  bool ensure(std::size_t n) {
    if (end_ - begin_ >= n) return true;
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() < n) buf_.resize(n);
    const std::uint64_t left = size_ - read_;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - end_, left));
    if (want > 0) {
      file_->readAt(read_, buf_.data() + end_, want);
      read_ += want;
      end_ += want;
    }
    if (end_ >= n) return true;
    if (end_ == 0) return false;
    throwDamaged(file_->path(), "the sort's scratch file ends inside an item");
  }

  // A number of an item's head (the run ended cleanly before it only where
  // next() looked).
  std::uint64_t number() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift > 63 || !ensure(1))
        throwDamaged(file_->path(), "the sort's scratch file ends inside an item");
      const auto byte = static_cast<std::uint8_t>(buf_[begin_++]);
      v |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return v;
    }
  }

  // number() where ten bytes are at begin_.
  std::uint64_t numberAt() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift > 63) throwDamaged(file_->path(), "the sort's scratch file ends inside an item");
      const auto byte = static_cast<std::uint8_t>(buf_[begin_++]);
      v |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return v;
    }
  }

  std::unique_ptr<ReadableFile> file_;
  std::string key_;      // the item's whole key
  std::string payload_;  // and payload
  std::uint64_t size_;
  std::uint64_t read_ = 0;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

ExternalSorter::ExternalSorter(FileSystem& fs, std::string scratchDir, std::string scratchStem,
                               std::size_t memoryBudget)
    : fs_(fs),
      dir_(std::move(scratchDir)),
      stem_(std::move(scratchStem)),
      budget_(std::max<std::size_t>(memoryBudget, 1)),
      budgetGiven_(budget_) {}

ExternalSorter::~ExternalSorter() {
  sorting_.reset();  // joins
  for (const Run& r : runs_) {
    try {
      fs_.remove(r.path);
    } catch (...) {
      // A scratch file that cannot be deleted now (nor its error told,
      // short of memory) is deleted by the next recoverFolder() of this
      // folder.
    }
  }
}

void ExternalSorter::reserveBuffer() {
  if (arena_.capacity() != 0 || budget_ > (std::size_t{1} << 30)) return;
  // Untouched pages cost no memory. Filled from the front, in large pages
  // where the system has them: a 4 KiB page fault for every 4 KiB of a
  // 100 MB arena took more time than the sort itself. Each may take the
  // whole budget, so that however the items split it between their bytes
  // and their entries (a date index's items are mostly entry, a name
  // index's mostly bytes), neither has to move.
  arena_.reserve(budget_);
  items_.reserve(budget_ / sizeof(Item));
  fs_.adviseLargeBuffer(arena_.data(), arena_.capacity());
  fs_.adviseLargeBuffer(items_.data(), items_.capacity() * sizeof(Item));
}

void ExternalSorter::add(std::string_view key, std::string_view payload) {
  if (merged_)
    throw EDBEngineError("internal error: item added to a sorter after its merge",
                         ErrorKind::Other);
  if (key.size() > 0xFFFFFFFFu || payload.size() > 0xFFFFFFFFu)
    throw EDBEngineError("internal error: sort item too large", ErrorKind::Other);
  const std::size_t need = key.size() + payload.size();
  reserveBuffer();
  // The memory touched stays within the budget; a vector that has to grow
  // past what it reserved takes twice what it holds for a moment.
  const std::size_t touched = arena_.size() + need + (items_.size() + 1) * sizeof(Item);
  if (!items_.empty() && touched > budget_) spill();
  if (!items_.empty() && arena_.size() + need > arena_.capacity() &&
      (arena_.size() + need) * 2 + items_.size() * sizeof(Item) > budget_)
    spill();
  if (!items_.empty() && items_.size() == items_.capacity() &&
      arena_.size() + items_.capacity() * 2 * sizeof(Item) > budget_)
    spill();
  const std::uint64_t at = arena_.size();
  arena_.insert(arena_.end(), key.begin(), key.end());
  arena_.insert(arena_.end(), payload.begin(), payload.end());
  items_.push_back({{keyPrefix(key, 0), keyPrefix(key, 8)},
                    at,
                    static_cast<std::uint32_t>(key.size()),
                    static_cast<std::uint32_t>(payload.size())});
  ++count_;
}

namespace {

// Items are visited in key order, their bytes scattered over the arena: the
// bytes of the item this many places ahead are asked for early, so that
// they are in the cache by the time they are read.
constexpr std::size_t kPrefetchAhead = 8;

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// A key's length as seen from `depth`: 0 when it ends before it, 1 to 16
// when it ends within the 16 bytes from there, 17 when it goes on past them.
inline std::size_t lengthFrom(std::uint32_t keyLength, std::size_t depth) {
  return keyLength <= depth ? 0 : std::min<std::size_t>(keyLength - depth, 17);
}

// Below this many items a range is left to std::sort: a radix pass's
// count and moves cost more than the comparisons they save.
constexpr std::ptrdiff_t kRadixMin = 256;

// Byte k (0 to 15) of the 16 key bytes an item holds.
template <class ItemT>
inline unsigned byteAt(const ItemT& it, unsigned k) {
  const std::uint64_t word = k < 8 ? it.prefix[0] : it.prefix[1];
  return static_cast<unsigned>(word >> (56 - 8 * (k % 8))) & 0xFFu;
}

// Counts the items of [first, last) by their byte k, from `k` on up to the
// first byte in which they differ; returns that byte (16 when they agree on
// all).
template <class It>
unsigned countFirstDifference(It first, It last, unsigned k, std::size_t (&count)[256]) {
  for (; k < 16; ++k) {
    std::fill(std::begin(count), std::end(count), std::size_t{0});
    for (It i = first; i != last; ++i) ++count[byteAt(*i, k)];
    if (count[byteAt(*first, k)] != static_cast<std::size_t>(last - first)) break;
  }
  return k;
}

// Moves each item from `first` on into the range of its byte k, the ranges
// in byte order (`count`: how many items have each byte); each item is
// swapped straight into place, as an American flag sort does. `begin`
// receives where each range starts.
template <class It>
void distribute(It first, const std::size_t (&count)[256], unsigned k,
                std::ptrdiff_t (&begin)[256]) {
  std::ptrdiff_t next[256];
  std::ptrdiff_t at = 0;
  for (unsigned b = 0; b < 256; ++b) {
    begin[b] = next[b] = at;
    at += static_cast<std::ptrdiff_t>(count[b]);
  }
  for (unsigned b = 0; b < 256; ++b) {
    const std::ptrdiff_t end = begin[b] + static_cast<std::ptrdiff_t>(count[b]);
    while (next[b] < end) {
      const It i = first + next[b];
      for (unsigned v = byteAt(*i, k); v != b; v = byteAt(*i, k))
        std::iter_swap(i, first + next[v]++);
      ++next[b];
    }
  }
}

// Sorts [first, last) by `less`, which orders items by their 16 held bytes
// first: the items are distributed by the first byte from k on in which
// they differ, and each range of a byte sorted the same way from the next
// byte on; small ranges, and ranges that agree on all 16 bytes, by `less`
// itself. A byte every item of a range shares costs a count and no moves.
template <class It, class Less>
void radixSort(It first, It last, unsigned k, const Less& less) {
  if (last - first <= kRadixMin) {
    std::sort(first, last, less);
    return;
  }
  std::size_t count[256];
  k = countFirstDifference(first, last, k, count);
  if (k == 16) {
    std::sort(first, last, less);
    return;
  }
  std::ptrdiff_t begin[256];
  distribute(first, count, k, begin);
  for (unsigned b = 0; b < 256; ++b)
    if (count[b] > 1)
      radixSort(first + begin[b], first + begin[b] + static_cast<std::ptrdiff_t>(count[b]), k + 1,
                less);
}

}  // namespace

// The items are ordered by the 16 key bytes from a depth, held in the items
// (a key that ends within them padded with zeros, so the shorter of two keys
// that agree there comes first, being a prefix of the other), then by the
// order of adding. Items that agree on those bytes and go on past them are
// then ordered among themselves by the next 16, loaded once per item: the
// comparisons themselves never leave the items, however many bytes the keys
// share (names repeat: thousands of keys agree on their first 32 bytes).
void ExternalSorter::sortBuffered(std::vector<Item>& items, const char* base) {
  using It = std::vector<Item>::iterator;
  const auto lessFrom = [](std::size_t depth) {
    return [depth](const Item& a, const Item& b) {
      if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
      if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
      const std::size_t la = lengthFrom(a.keyLength, depth), lb = lengthFrom(b.keyLength, depth);
      if (la != lb) return la < lb;
      // Ties fall to the arena offset, the order of adding: the order is
      // total, so how the work is split cannot change the result.
      return a.offset < b.offset;
    };
  };
  std::function<void(It, It, std::size_t)> refine = [&](It first, It last, std::size_t depth) {
    for (It i = first; i != last;) {
      It j = i + 1;
      while (j != last && j->prefix[0] == i->prefix[0] && j->prefix[1] == i->prefix[1] &&
             lengthFrom(j->keyLength, depth) == lengthFrom(i->keyLength, depth))
        ++j;
      if (j - i >= 2 && lengthFrom(i->keyLength, depth) == 17) {
        const std::size_t next = depth + 16;
        for (It k = i; k != j; ++k) {
          if (j - k > static_cast<std::ptrdiff_t>(kPrefetchAhead))
            prefetch(base + (k + kPrefetchAhead)->offset + next);
          const std::string_view key(base + k->offset, k->keyLength);
          k->prefix[0] = keyPrefix(key, next);
          k->prefix[1] = keyPrefix(key, next + 8);
        }
        radixSort(i, j, 0, lessFrom(next));
        refine(i, j, next);
      }
      i = j;
    }
  };
  if (items.size() < std::max<std::size_t>(engineTuning().parallelSortMin, 2)) {
    radixSort(items.begin(), items.end(), 0, lessFrom(0));
    refine(items.begin(), items.end(), 0);
    return;
  }
  // A large buffer is distributed by the first byte in which its items
  // differ, and the ranges of the upper half of the items sorted on a second
  // thread while this one sorts the rest: the other processor does half of
  // the work, and nothing is merged. Only memory is touched on the second
  // thread; every file operation stays on the caller's.
  std::size_t count[256];
  const unsigned k = countFirstDifference(items.begin(), items.end(), 0, count);
  if (k == 16) {
    std::sort(items.begin(), items.end(), lessFrom(0));
    refine(items.begin(), items.end(), 0);
    return;
  }
  std::ptrdiff_t begin[256];
  distribute(items.begin(), count, k, begin);
  // The cut between two ranges nearest the middle.
  const auto all = static_cast<std::ptrdiff_t>(items.size());
  std::ptrdiff_t cut = 0;
  for (unsigned b = 0; b < 256; ++b) {
    const std::ptrdiff_t end = begin[b] + static_cast<std::ptrdiff_t>(count[b]);
    if (std::abs(end - all / 2) < std::abs(cut - all / 2)) cut = end;
  }
  // Each side sorts its ranges from the next byte on; equal 16 bytes never
  // span two ranges, so neither does a refinement.
  const auto sortRanges = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    for (unsigned b = 0; b < 256; ++b) {
      if (count[b] == 0 || begin[b] < from || begin[b] >= to) continue;
      const It first = items.begin() + begin[b];
      const It last = first + static_cast<std::ptrdiff_t>(count[b]);
      radixSort(first, last, k + 1, lessFrom(0));
      refine(first, last, 0);
    }
  };
  if (auto other = startThread([&] { sortRanges(cut, all); })) {
    sortRanges(0, cut);
    other->join();
  } else {
    sortRanges(0, all);
  }
}

void ExternalSorter::spill() {
  // Without reserved buffers (a budget past what add() reserves) the two
  // buffers' capacities would decide where runs end: sorted here then.
  if (!behind_ || budget_ > (std::size_t{1} << 30)) {
    waitForRunBehind();
    sortBuffered(items_, arena_.data());
    writeRun(arena_, items_);
    arena_.clear();
    items_.clear();
    growAfterSpill();
    reserveBuffer();
    return;
  }
  // The run before this one is waited for first, and its buffer filled
  // next.
  waitForRunBehind();
  // A buffer filled under another budget (the spare, filled before the
  // last growth) is reserved again, as the buffer of a sort without a
  // second one would be.
  if (heldBudget_ != budget_) {
    std::vector<char>().swap(spareArena_);
    std::vector<Item>().swap(spareItems_);
  }
  heldArena_.swap(arena_);
  heldItems_.swap(items_);
  held_ = true;
  heldBudget_ = budget_;
  arena_.swap(spareArena_);
  items_.swap(spareItems_);
  growAfterSpill();
  reserveBuffer();
  // The held buffer is sorted and written out as a run on a thread of its
  // own (here when none is to be had); the next spill or the merge waits
  // for it. One run at a time: the runs' files are made in their order.
  const auto sortAndWrite = [this] {
    sortBuffered(heldItems_, heldArena_.data());
    writeRun(heldArena_, heldItems_);
  };
  sorting_ = startThread([this, sortAndWrite] {
    try {
      sortAndWrite();
    } catch (...) {
      sortFailure_ = std::current_exception();
    }
  });
  if (!sorting_) sortAndWrite();
}

// Every kRunsPerGrowth runs the next ones may take twice the memory; the
// buffer to fill next is then reserved again, as large as the new budget.
void ExternalSorter::growAfterSpill() {
  ++spills_;
  if (spills_ % kRunsPerGrowth == 0 && budget_ / budgetGiven_ < kMostGrowth) {
    budget_ *= 2;
    std::vector<char>().swap(arena_);
    std::vector<Item>().swap(items_);
  }
}

// Waits for the run sorted and written behind, if any (rethrowing what
// stopped it), and keeps its buffer to fill next.
void ExternalSorter::waitForRunBehind() {
  if (!held_) return;
  if (sorting_) sorting_->join();
  sorting_.reset();
  held_ = false;
  if (sortFailure_) std::rethrow_exception(std::exchange(sortFailure_, nullptr));
  heldArena_.clear();
  heldItems_.clear();
  spareArena_.swap(heldArena_);
  spareItems_.swap(heldItems_);
}

void ExternalSorter::writeRun(const std::vector<char>& arena, const std::vector<Item>& items) {
  Run run;
  run.path = joinPath(dir_, temporaryNameFor(stem_ + ".SRT"));
  auto out = fs_.create(run.path);
  out->markScratch();
  runs_.push_back(run);  // from here the destructor deletes it
  // Filled up to `used`; an item larger than the buffer has it grow.
  PooledBuffer buffer(kWriteBuffer);
  std::vector<std::uint8_t>& buf = buffer.bytes;
  std::size_t used = 0;
  auto flush = [&] {
    out->append(buf.data(), used);
    runs_.back().bytes += used;
    used = 0;
  };
  std::string_view previous, previousPayload;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i + kPrefetchAhead < items.size())
      prefetch(arena.data() + items[i + kPrefetchAhead].offset);
    const Item& it = items[i];
    const char* at = arena.data() + it.offset;
    const std::string_view key(at, it.keyLength);
    const std::string_view payload(at + it.keyLength, it.payloadLength);
    const std::size_t shared = sharedPrefix(previous, key);
    const std::size_t sharedPayload = sharedPrefix(previousPayload, payload);
    previous = key;
    previousPayload = payload;
    const std::size_t k = it.keyLength - shared, p = it.payloadLength - sharedPayload;
    if (used + 40 + k + p > kWriteBuffer && used > 0) flush();
    if (used + 40 + k + p > buf.size()) buf.resize(used + 40 + k + p);
    char* o = reinterpret_cast<char*>(buf.data()) + used;
    o = putNumber(o, shared);
    o = putNumber(o, k);
    o = putNumber(o, sharedPayload);
    o = putNumber(o, p);
    std::memcpy(o, at + shared, k);
    std::memcpy(o + k, payload.data() + sharedPayload, p);
    used = static_cast<std::size_t>(o + k + p - reinterpret_cast<char*>(buf.data()));
  }
  if (used > 0) flush();
  out->close();
}

void ExternalSorter::forEachSorted(const Visitor& visit) {
  if (merged_)
    throw EDBEngineError("internal error: a sorter's items were merged twice", ErrorKind::Other);
  merged_ = true;
  waitForRunBehind();
  if (runs_.empty()) {
    sortBuffered(items_, arena_.data());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i + kPrefetchAhead < items_.size())
        prefetch(arena_.data() + items_[i + kPrefetchAhead].offset);
      const Item& it = items_[i];
      const char* at = arena_.data() + it.offset;
      visit(std::string_view(at, it.keyLength),
            std::string_view(at + it.keyLength, it.payloadLength));
    }
    return;
  }
  // The items still in memory are the last run: sorted where they are and
  // merged from there, not written out and read back.
  sortBuffered(items_, arena_.data());
  const std::size_t held = arena_.size() + items_.size() * sizeof(Item);
  const std::size_t bufferSize = std::clamp((budget_ > held ? budget_ - held : 0) / runs_.size(),
                                            kMinReadBuffer, kMaxReadBuffer);
  std::vector<std::unique_ptr<RunReader>> readers;
  for (const Run& r : runs_) readers.push_back(std::make_unique<RunReader>(fs_, r, bufferSize));
  // Source s < readers.size() is a run file, the last one the memory.
  const std::size_t memory = readers.size();
  std::size_t nextInMemory = 0;
  std::string_view memoryKey, memoryPayload;
  auto advance = [&](std::size_t s) {
    if (s < memory) return readers[s]->next();
    if (nextInMemory == items_.size()) return false;
    if (nextInMemory + kPrefetchAhead < items_.size())
      prefetch(arena_.data() + items_[nextInMemory + kPrefetchAhead].offset);
    const Item& it = items_[nextInMemory++];
    const char* at = arena_.data() + it.offset;
    memoryKey = std::string_view(at, it.keyLength);
    memoryPayload = std::string_view(at + it.keyLength, it.payloadLength);
    return true;
  };
  // The sources' current items, merged through a tree of losers: each
  // inner node holds the source that lost the match there, the root's
  // winner is the least item, and taking it replays only the matches on its
  // path, one comparison a level. An item comes before another when its key
  // does, or, the keys equal, when its source is earlier: the runs hold
  // items added before those of the runs after them, the memory the last.
  struct Head {
    // The key's first 16 bytes, for most matches (names share their first
    // eight often).
    std::uint64_t prefix = 0, prefix2 = 0;
    std::string_view key;
    bool live = false;
  };
  const std::size_t n = memory + 1;
  std::vector<Head> heads(n);
  const auto load = [&](std::size_t s) {
    Head& h = heads[s];
    h.live = advance(s);
    if (!h.live) return;
    h.key = s < memory ? readers[s]->key : memoryKey;
    h.prefix = keyPrefix(h.key);
    h.prefix2 = keyPrefix(h.key, 8);
  };
  const auto beats = [&](std::size_t a, std::size_t b) {
    const Head& x = heads[a];
    const Head& y = heads[b];
    if (!x.live || !y.live) return x.live || (!y.live && a < b);
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (x.prefix2 != y.prefix2) return x.prefix2 < y.prefix2;
    const int c = x.key.compare(y.key);
    return c != 0 ? c < 0 : a < b;
  };
  for (std::size_t s = 0; s < n; ++s) load(s);
  // Leaves n..2n-1 are the sources, nodes 1..n-1 the matches; loser[0]
  // holds the winner of them all.
  std::vector<std::size_t> loser(n, 0);
  {
    std::vector<std::size_t> winner(2 * n);
    for (std::size_t s = 0; s < n; ++s) winner[n + s] = s;
    for (std::size_t node = n - 1; node >= 1; --node) {
      const std::size_t a = winner[2 * node], b = winner[2 * node + 1];
      const bool aWins = beats(a, b);
      winner[node] = aWins ? a : b;
      loser[node] = aWins ? b : a;
    }
    loser[0] = winner[1];  // with one source, that source's leaf
  }
  for (std::size_t s = loser[0]; heads[s].live; s = loser[0]) {
    if (s < memory)
      visit(readers[s]->key, readers[s]->payload);
    else
      visit(memoryKey, memoryPayload);
    load(s);
    for (std::size_t node = (s + n) / 2; node > 0; node /= 2)
      if (beats(loser[node], s)) std::swap(loser[node], s);
    loser[0] = s;
  }
}

}  // namespace paradox
