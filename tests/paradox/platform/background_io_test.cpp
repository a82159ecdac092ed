// BackgroundWriter and BackgroundReader on files in memory that take their
// time: every append reaches the file whole and in order, one at a time; a
// failure comes back at the next submit() or at drain(); a read hands over
// the stretch asked for, prefetched or not, with the failure of that stretch
// only; and with no thread to be had (a thread budget of 0) every outcome is
// the same, the work done on the caller's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "paradox/platform/BackgroundIo.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"

namespace {

using paradox::BackgroundReader;
using paradox::BackgroundWriter;
using paradox::EDBEngineError;
using paradox::ErrorKind;

// The two ways the engine runs: with its threads, and with none to be had.
struct Mode {
  const char* name;
  bool threads;
};
const Mode kModes[] = {{"with threads", true}, {"without a thread", false}};

std::size_t budgetOf(const Mode& m) {
  return m.threads ? std::max<std::size_t>(paradox::threadBudget(), 1) : 0;
}

// A file being written, in memory. Each append takes a moment, so that the
// caller goes on while it is in flight; the append numbered `failAt` (from
// 1) fails as a full disk does, storing nothing.
class MemoryWritable final : public paradox::WritableFile {
 public:
  explicit MemoryWritable(std::size_t failAt = 0,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(1))
      : failAt_(failAt), pause_(pause) {}

  void append(const void* data, std::size_t n) override {
    const int inside = ++inside_;
    mostInside_ = std::max(mostInside_.load(), inside);
    std::this_thread::sleep_for(pause_);
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    --inside_;
    if (++appends_ == failAt_)
      throw EDBEngineError("Cannot write mem.DB: No space left on device", ErrorKind::DiskFull);
    bytes_.append(static_cast<const char*>(data), n);
  }
  void writeAt(std::uint64_t, const void*, std::size_t) override {}
  void sync() override {}
  void close() override {}
  const std::string& path() const override { return path_; }

  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  int mostAtOnce() const { return mostInside_; }

 private:
  const std::size_t failAt_;
  const std::chrono::milliseconds pause_;
  const std::string path_ = "mem.DB";
  mutable std::mutex mutex_;
  std::string bytes_;
  std::size_t appends_ = 0;
  std::vector<std::thread::id> threads_;
  std::atomic<int> inside_{0}, mostInside_{0};
};

// Pieces of distinct content and lengths from 0 to `bufferSize`.
std::vector<std::string> piecesFor(std::size_t count, std::size_t bufferSize) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < count; ++i)
    pieces.push_back(std::string((i * 37) % (bufferSize + 1), static_cast<char>('A' + i % 26)));
  return pieces;
}

// What a run of submits and a drain leaves.
struct WriterRun {
  std::string bytes;
  std::vector<std::size_t> spareSizes;  // the buffer's size after each submit
  std::string error;
  ErrorKind kind = ErrorKind::Other;
  std::size_t thrownAt = 0;  // the submit (from 1) that threw; pieces + 1 for the drain
  std::vector<std::thread::id> threads;
  int mostAtOnce = 0;
};

WriterRun writeAll(const std::vector<std::string>& pieces, std::size_t bufferSize,
                   std::size_t failAt = 0) {
  MemoryWritable file(failAt);
  WriterRun run;
  {
    BackgroundWriter writer(file);
    std::vector<std::uint8_t> buffer(bufferSize);
    try {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        run.thrownAt = i + 1;
        std::memcpy(buffer.data(), pieces[i].data(), pieces[i].size());
        writer.submit(buffer, pieces[i].size());
        run.spareSizes.push_back(buffer.size());
      }
      run.thrownAt = pieces.size() + 1;
      writer.drain();
      run.thrownAt = 0;
    } catch (const EDBEngineError& e) {
      run.error = e.what();
      run.kind = e.kind();
    }
  }
  run.bytes = file.bytes();
  run.threads = file.threads();
  run.mostAtOnce = file.mostAtOnce();
  return run;
}

TEST(BackgroundWriter, AppendsEveryBufferWholeInOrderOneAtATime) {
  const std::size_t bufferSize = 100;
  const auto pieces = piecesFor(40, bufferSize);
  std::string expected;
  for (const auto& p : pieces) expected += p;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    paradox::ScopedThreadBudget budget(budgetOf(mode));
    const WriterRun run = writeAll(pieces, bufferSize);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.bytes, expected);
    ASSERT_EQ(run.spareSizes.size(), pieces.size());
    for (const std::size_t size : run.spareSizes)
      EXPECT_GE(size, bufferSize) << "a spare at least as large comes back";
    EXPECT_EQ(run.mostAtOnce, 1);
    ASSERT_EQ(run.threads.size(), pieces.size());
    for (const auto& id : run.threads)
      EXPECT_EQ(id == std::this_thread::get_id(), !mode.threads)
          << "appended on the caller's thread exactly when no thread can be had";
  }
}

// The failed append is the first failure reported; nothing submitted after
// it reaches the file. With a thread it shows at the next submit, or at the
// drain after the last one; without, the failing submit itself throws.
TEST(BackgroundWriter, AFailureComesBackAtTheNextSubmitOrTheDrain) {
  const std::size_t bufferSize = 64;
  const auto pieces = piecesFor(10, bufferSize);
  for (const std::size_t failAt : {std::size_t{1}, std::size_t{5}, pieces.size()}) {
    std::string before;
    for (std::size_t i = 0; i + 1 < failAt; ++i) before += pieces[i];
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + ", append " + std::to_string(failAt) + " fails");
      paradox::ScopedThreadBudget budget(budgetOf(mode));
      const WriterRun run = writeAll(pieces, bufferSize, failAt);
      EXPECT_EQ(run.error, "Cannot write mem.DB: No space left on device");
      EXPECT_EQ(run.kind, ErrorKind::DiskFull);
      EXPECT_EQ(run.bytes, before);
      EXPECT_EQ(run.thrownAt, mode.threads ? failAt + 1 : failAt);
    }
  }
}

// Destroyed without a drain, the writer still lets the append in flight end
// (its failure, which nobody asked for, goes unreported).
TEST(BackgroundWriter, DestroyedItWaitsForTheAppendInFlight) {
  paradox::ScopedThreadBudget budget(budgetOf(kModes[0]));
  for (const std::size_t failAt : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(failAt ? "the append fails" : "the append succeeds");
    MemoryWritable file(failAt, std::chrono::milliseconds(30));
    {
      BackgroundWriter writer(file);
      std::vector<std::uint8_t> buffer = {'a', 'b', 'c'};
      writer.submit(buffer, 3);
    }
    ASSERT_EQ(file.threads().size(), 1u);
    EXPECT_NE(file.threads()[0], std::this_thread::get_id()) << "the append was not in flight";
    EXPECT_EQ(file.bytes(), failAt ? "" : "abc");
  }
}

// A file being read, in memory: each read takes a moment and is recorded
// with its thread, as is each stretch let go; a read past the end fails as
// a real file's does.
class MemoryReadable final : public paradox::ReadableFile {
 public:
  explicit MemoryReadable(std::string data) : data_(std::move(data)) {}

  struct Call {
    std::uint64_t offset;
    std::size_t n;
    std::thread::id thread;
  };

  std::uint64_t size() const override { return data_.size(); }
  void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads_.push_back({offset, n, std::this_thread::get_id()});
    }
    if (offset > data_.size() || n > data_.size() - offset)
      throw EDBEngineError("Cannot read mem.DB: unexpected end of file (" + std::to_string(n) +
                               " bytes at offset " + std::to_string(offset) + ")",
                           ErrorKind::Damaged);
    std::memcpy(buf, data_.data() + offset, n);
  }
  void willNotNeed(std::uint64_t offset, std::size_t n) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    letGo_.push_back({offset, n, std::this_thread::get_id()});
  }
  const std::string& path() const override { return path_; }

  std::vector<Call> reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  std::vector<Call> letGo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return letGo_;
  }

 private:
  const std::string data_;
  const std::string path_ = "mem.DB";
  mutable std::mutex mutex_;
  mutable std::vector<Call> reads_, letGo_;
};

std::string fileData() {
  std::string data(64 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  return data;
}

// One step of a reader's use: an optional prefetch, then a read.
struct Step {
  const char* what;
  bool prefetch;
  std::uint64_t prefetchAt;
  std::size_t prefetchBytes;
  std::uint64_t readAt;
  std::size_t readBytes;
};

// What a read gave: its bytes, or its failure.
struct Outcome {
  std::string bytes;
  std::string error;
  ErrorKind kind = ErrorKind::Other;
  std::size_t bufferSize = 0;
  bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> readSteps(const MemoryReadable& file, const std::vector<Step>& steps,
                               bool letGo) {
  BackgroundReader reader(file, letGo);
  std::vector<std::uint8_t> buffer(8192);
  std::vector<Outcome> outcomes;
  for (const Step& s : steps) {
    if (s.prefetch) reader.prefetch(s.prefetchAt, s.prefetchBytes);
    Outcome o;
    try {
      reader.read(s.readAt, buffer, s.readBytes);
      o.bytes.assign(reinterpret_cast<const char*>(buffer.data()), s.readBytes);
    } catch (const EDBEngineError& e) {
      o.error = e.what();
      o.kind = e.kind();
    }
    o.bufferSize = buffer.size();
    outcomes.push_back(o);
  }
  return outcomes;
}

const std::vector<Step> kSteps = {
    {"prefetched", true, 0, 4096, 0, 4096},
    {"another stretch than the one prefetched", true, 4096, 4096, 8192, 4096},
    {"not prefetched", false, 0, 0, 4096, 4096},
    {"a short stretch, prefetched", true, 100, 50, 100, 50},
    {"past the end, prefetched", true, 65000, 4096, 65000, 4096},
    {"a good stretch after a failed prefetch of another", true, 65000, 4096, 0, 1000},
    {"past the end, not prefetched", false, 0, 0, 65536, 1},
};

TEST(BackgroundReader, GivesTheStretchAskedForWithItsOwnFailureOnly) {
  const std::string data = fileData();
  std::vector<Outcome> expected;
  for (const Step& s : kSteps) {
    Outcome o;
    o.bufferSize = 8192;
    if (s.readAt + s.readBytes <= data.size()) {
      o.bytes = data.substr(s.readAt, s.readBytes);
    } else {
      o.error = "Cannot read mem.DB: unexpected end of file (" + std::to_string(s.readBytes) +
                " bytes at offset " + std::to_string(s.readAt) + ")";
      o.kind = ErrorKind::Damaged;
    }
    expected.push_back(o);
  }
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    paradox::ScopedThreadBudget budget(budgetOf(mode));
    MemoryReadable file(data);
    const std::vector<Outcome> outcomes = readSteps(file, kSteps, false);
    ASSERT_EQ(outcomes.size(), kSteps.size());
    for (std::size_t i = 0; i < kSteps.size(); ++i)
      EXPECT_EQ(outcomes[i], expected[i]) << kSteps[i].what;
    // A prefetched stretch asked for is read once, on the reader's thread;
    // without one, every read is the caller's and nothing is read ahead.
    const auto reads = file.reads();
    const auto readsOf = [&](std::uint64_t offset, std::size_t n) {
      return std::count_if(reads.begin(), reads.end(),
                           [&](const auto& c) { return c.offset == offset && c.n == n; });
    };
    EXPECT_EQ(readsOf(0, 4096), 1);
    EXPECT_EQ(readsOf(4096, 4096), mode.threads ? 2 : 1) << "prefetched, then read when asked";
    if (!mode.threads) {
      for (const auto& c : reads) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.offset;
    }
    const auto first = std::find_if(reads.begin(), reads.end(),
                                    [](const auto& c) { return c.offset == 0 && c.n == 4096; });
    ASSERT_NE(first, reads.end());
    EXPECT_EQ(first->thread == std::this_thread::get_id(), !mode.threads);
  }
}

// With `letGo`, every stretch read is let go behind the read, on the thread
// that read it; without, none is.
TEST(BackgroundReader, LetsGoOfEachStretchOnTheThreadThatReadIt) {
  for (const Mode& mode : kModes) {
    for (const bool letGo : {true, false}) {
      SCOPED_TRACE(std::string(mode.name) + (letGo ? ", letting go" : ", keeping"));
      paradox::ScopedThreadBudget budget(budgetOf(mode));
      MemoryReadable file(fileData());
      readSteps(file, {kSteps[0], kSteps[1], kSteps[2]}, letGo);
      const auto reads = file.reads();
      const auto letGoes = file.letGo();
      if (!letGo) {
        EXPECT_TRUE(letGoes.empty());
        continue;
      }
      ASSERT_EQ(letGoes.size(), reads.size());
      for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(letGoes[i].offset, reads[i].offset);
        EXPECT_EQ(letGoes[i].n, reads[i].n);
        EXPECT_EQ(letGoes[i].thread, reads[i].thread);
      }
    }
  }
}

// A reader that cannot take its buffer (the memory has run out) throws
// from its constructor, and promptly: it must not leave a thread behind
// that waits to be told to stop while the constructor's unwinding waits for
// that thread to end.
TEST(BackgroundReader, ThrowsWithoutHangingWhenItsBufferCannotBeHad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stops the program instead of failing an allocation";
#endif
  paradox::ScopedThreadBudget budget(std::max<std::size_t>(paradox::threadBudget(), 1));
  const MemoryReadable file(fileData());
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<bool> threw = ended->get_future();
  std::thread([&file, ended] {
    try {
      BackgroundReader reader(file, false, std::size_t{1} << 62);
      ended->set_value(false);
    } catch (const std::bad_alloc&) {
      ended->set_value(true);
    }
  }).detach();
  ASSERT_EQ(threw.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the constructor hangs";
  EXPECT_TRUE(threw.get());
}

}  // namespace
