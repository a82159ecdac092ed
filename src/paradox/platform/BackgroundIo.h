// Reading and writing the bulk of a large file on a second thread.
//
// A rewrite that converts records and writes them on one thread leaves the
// kernel's copying of every written byte into the page cache (a quarter of
// a large rewrite) to the thread that could be converting the next
// records. A BackgroundWriter takes a filled buffer, gives back a spare one
// to fill meanwhile, and appends the filled one to the file on its own
// thread: one write in flight at a time, in the order submitted.
//
// Guarantees: the file sees exactly the appends the caller submitted, in
// order, each whole; drain() returns once every one of them is written and
// rethrows the first failure (as does the next submit() after one). The
// file is touched by the writer thread only between submit() and drain().
// When no thread can be had (Threads.h), the appends are made on the
// caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace paradox {

class ReadableFile;
class WritableFile;
class Worker;

class BackgroundWriter {
 public:
  explicit BackgroundWriter(WritableFile& out);
  // Waits for the write in flight; a failure of it that drain() did not
  // report is dropped (the caller is unwinding from another error).
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Appends the first `n` bytes of `buffer` to the file, after what was
  // submitted before; `buffer` is swapped with a spare at least as large
  // (its content undefined) to be filled meanwhile.
  void submit(std::vector<std::uint8_t>& buffer, std::size_t n);
  // Waits until every submitted append is written; rethrows a failure.
  void drain();

 private:
  void run();
  void waitIdle(std::unique_lock<std::mutex>& lock);

  WritableFile& out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> inFlight_;
  std::size_t inFlightBytes_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<Worker> thread_;  // last: it stops before the state it uses
};

// Reading the next stretch of a file on a thread of its own while the
// caller works through the one before (TableReader's windows of blocks).
// prefetch() starts a read into a spare buffer; read() hands it over when
// it is the stretch asked for, and otherwise reads on the caller's thread
// (a prefetch of a stretch not asked for is dropped, with its failure).
// Without a thread (Threads.h), every read is made on the caller's thread.
class BackgroundReader {
 public:
  // `letGo`: each stretch read is let go from the system's cache behind
  // the read (ReadableFile::willNotNeed()), on the thread that read it.
  // `bufferSize`: the size of the buffers read() is given, which its
  // spare buffer takes from the start (BufferPool.h).
  BackgroundReader(const ReadableFile& in, bool letGo, std::size_t bufferSize = 0);
  ~BackgroundReader();  // waits for the read in flight; gives its buffer back
  BackgroundReader(const BackgroundReader&) = delete;
  BackgroundReader& operator=(const BackgroundReader&) = delete;

  // Starts reading `n` bytes at `offset` (at most the buffers' size).
  void prefetch(std::uint64_t offset, std::size_t n);
  // Puts `n` bytes at `offset` at the start of `buffer` (which keeps its
  // size, at least n); throws as ReadableFile::readAt() does.
  void read(std::uint64_t offset, std::vector<std::uint8_t>& buffer, std::size_t n);

 private:
  void run();

  const ReadableFile& in_;
  const bool letGo_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> spare_;
  std::uint64_t offset_ = 0;
  std::size_t bytes_ = 0;
  bool requested_ = false;  // a prefetch was asked for and not taken yet
  bool busy_ = false;       // the thread is reading it
  bool stop_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<Worker> thread_;  // last: it stops before the state it uses
};

}  // namespace paradox
