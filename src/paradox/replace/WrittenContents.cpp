// Following a new file's contents as it is written (see WrittenContents.h).
#include "paradox/replace/WrittenContents.h"

#include <algorithm>
#include <cstring>

namespace paradox {

// Cuts a growing file into chunks and keeps just enough to give its journal hash at the end.
// appended() fills head_ with the first chunk, puts the hashes of later full chunks in hashes_ and
// holds the unfinished last one in tail_. patched() changes the held bytes in place or marks a
// hashed chunk in dirty_, and contents() joins the parts in file order. Calls must follow the
// order of the writes, and once known_ is false nothing here sets it again.
void WrittenContents::appended(const void* data, std::size_t n) {
  if (!known_) return;
  const auto* p = static_cast<const char*>(data);
  size_ += n;
  while (n > 0) {
    std::size_t take;
    if (hashes_.empty() && tail_.empty() && head_.size() < kContentChunk) {
      take = std::min(n, kContentChunk - head_.size());
      head_.append(p, take);
    } else if (tail_.empty() && n >= kContentChunk) {
      take = kContentChunk;  // a whole chunk: hashed where it lies
      hashes_.push_back(contentHash(p, take, 0));
    } else {
      take = std::min(n, kContentChunk - tail_.size());
      tail_.append(p, take);
      if (tail_.size() == kContentChunk) {
        hashes_.push_back(contentHash(tail_.data(), tail_.size(), 0));
        tail_.clear();
      }
    }
    p += take;
    n -= take;
  }
}

void WrittenContents::patched(std::uint64_t offset, const void* data, std::size_t n) {
  if (!known_ || n == 0) return;
  // Compared by subtraction so that offset + n cannot overflow. With size_ 100, 20 bytes at 90
  // exceed the 10 left.
  if (offset > size_ || n > size_ - offset) {
    known_ = false;  // the file grows by a write at an offset: not followed
    return;
  }
  const auto* p = static_cast<const char*>(data);
  // One chunk for head_ plus the hashed ones: with two hashes the tail starts at 3 * 65536 =
  // 196608.
  const std::uint64_t tailStart = (std::uint64_t{1} + hashes_.size()) * kContentChunk;
  while (n > 0) {
    const std::uint64_t chunk = offset / kContentChunk;
    const std::uint64_t within = offset % kContentChunk;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, kContentChunk - within));
    if (chunk == 0)
      std::memcpy(head_.data() + within, p, take);
    else if (offset >= tailStart)
      std::memcpy(tail_.data() + within, p, take);
    else
      dirty_.insert(chunk);
    p += take;
    n -= take;
    offset += take;
  }
}

std::optional<FileContents> WrittenContents::contents(const ReadableFile* file) const {
  if (!known_) return std::nullopt;
  std::vector<std::uint64_t> chunks;
  chunks.reserve(hashes_.size() + 2);
  if (size_ > 0) chunks.push_back(contentHash(head_.data(), head_.size(), 0));
  if (!dirty_.empty()) {
    if (file == nullptr || file->size() != size_) return std::nullopt;
    std::vector<char> buf(kContentChunk);
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      const std::uint64_t chunk = i + 1;
      if (dirty_.count(chunk) == 0) {
        chunks.push_back(hashes_[i]);
        continue;
      }
      // Reading a full buffer is right because only complete chunks are in hashes_; hashes_[0] is
      // chunk 1, as head_ holds chunk 0.
      file->readAt(chunk * kContentChunk, buf.data(), buf.size());
      chunks.push_back(contentHash(buf.data(), buf.size(), 0));
    }
  } else {
    chunks.insert(chunks.end(), hashes_.begin(), hashes_.end());
  }
  if (!tail_.empty()) chunks.push_back(contentHash(tail_.data(), tail_.size(), 0));
  return FileContents{true, size_, combineChunkHashes(chunks, size_)};
}

}  // namespace paradox
