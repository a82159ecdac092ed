// BackgroundWriter and BackgroundReader: one append or one read in flight
// on a thread of its own (see BackgroundIo.h).
#include "paradox/platform/BackgroundIo.h"

#include "paradox/platform/BufferPool.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"

namespace paradox {

BackgroundWriter::BackgroundWriter(WritableFile& out) : out_(out) {
  // Without a thread, submit() writes on the caller's thread.
  thread_ = startThread([this] { run(); });
}

BackgroundWriter::~BackgroundWriter() {
  if (!thread_) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waitIdle(lock);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.reset();  // joins
  keepBuffer(std::move(inFlight_));
}

void BackgroundWriter::waitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !busy_; });
}

void BackgroundWriter::submit(std::vector<std::uint8_t>& buffer, std::size_t n) {
  if (!thread_) {
    out_.append(buffer.data(), n);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waitIdle(lock);
    if (failure_) std::rethrow_exception(failure_);
    // The spare handed back is as large as the buffer it stands for.
    if (inFlight_.size() < buffer.size()) {
      keepBuffer(std::move(inFlight_));
      inFlight_ = takeBuffer(buffer.size());
    }
    inFlight_.swap(buffer);
    inFlightBytes_ = n;
    busy_ = true;
  }
  changed_.notify_all();
}

void BackgroundWriter::drain() {
  if (!thread_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  waitIdle(lock);
  if (failure_) std::rethrow_exception(failure_);
}

void BackgroundWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;  // stopped with nothing in flight
    lock.unlock();
    std::exception_ptr failed;
    try {
      if (!failure_) out_.append(inFlight_.data(), inFlightBytes_);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed && !failure_) failure_ = failed;
    busy_ = false;
    changed_.notify_all();
  }
}

BackgroundReader::BackgroundReader(const ReadableFile& in, bool letGo, std::size_t bufferSize)
    : in_(in), letGo_(letGo) {
  // The spare is taken before the thread starts: a constructor that failed
  // after the start would leave the thread waiting for ever to be stopped.
  if (bufferSize > 0) spare_ = takeBuffer(bufferSize);
  // Without a thread, every read is made on the caller's thread.
  thread_ = startThread([this] { run(); });
  if (!thread_) keepBuffer(std::move(spare_));
}

BackgroundReader::~BackgroundReader() {
  if (!thread_) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  thread_.reset();  // joins
  keepBuffer(std::move(spare_));
}

void BackgroundReader::prefetch(std::uint64_t offset, std::size_t n) {
  if (!thread_) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    offset_ = offset;
    bytes_ = n;
    failure_ = nullptr;
    requested_ = busy_ = true;
  }
  changed_.notify_all();
}

void BackgroundReader::read(std::uint64_t offset, std::vector<std::uint8_t>& buffer,
                            std::size_t n) {
  if (thread_) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    const bool hit = requested_ && offset_ == offset && bytes_ == n;
    requested_ = false;
    if (hit) {
      if (failure_) std::rethrow_exception(failure_);
      const std::size_t size = buffer.size();
      buffer.swap(spare_);
      if (buffer.size() < size) buffer.resize(size);
      return;
    }
  }
  in_.readAt(offset, buffer.data(), n);
  if (letGo_) in_.willNotNeed(offset, n);
}

void BackgroundReader::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;
    const std::uint64_t offset = offset_;
    const std::size_t n = bytes_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      if (spare_.size() < n) spare_.resize(n);
      in_.readAt(offset, spare_.data(), n);
      if (letGo_) in_.willNotNeed(offset, n);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    failure_ = failed;
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace paradox
