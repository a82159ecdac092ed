// Hashing an old file's chunks as a rewrite reads it (see ReadContents.h).
#include "paradox/replace/ReadContents.h"

#include <algorithm>

namespace paradox {

ReadContents::ReadContents(std::uint64_t size)
    : size_(size), chunks_(static_cast<std::size_t>((size + kContentChunk - 1) / kContentChunk)) {}

void ReadContents::take(const unsigned char* p, std::size_t n) {
  // contentHash() continues from a seed only after whole words: the bytes
  // of a word begun wait for the rest.
  if (!pending_.empty()) {
    const std::size_t fill = std::min(n, 8 - pending_.size());
    pending_.append(reinterpret_cast<const char*>(p), fill);
    p += fill;
    n -= fill;
    if (pending_.size() < 8) return;
    running_ = contentHash(pending_.data(), 8, running_);
    pending_.clear();
  }
  const std::size_t whole = n & ~std::size_t{7};
  if (whole > 0) running_ = contentHash(p, whole, running_);
  pending_.assign(reinterpret_cast<const char*>(p + whole), n - whole);
}

void ReadContents::read(std::uint64_t offset, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::lock_guard<std::mutex> hold(m_);
  const std::uint64_t end = std::min<std::uint64_t>(offset + n, size_);
  while (at_ < size_) {
    if (offset > at_) {
      // A gap: the running chunk is not read whole; hashing starts again at
      // the first chunk that begins inside this read.
      at_ = (offset + kContentChunk - 1) / kContentChunk * kContentChunk;
      running_ = 0;
      pending_.clear();
      continue;
    }
    if (end <= at_) return;  // read again, or nothing new
    const std::uint64_t chunk = at_ / kContentChunk;
    const std::uint64_t chunkEnd = std::min<std::uint64_t>(size_, (chunk + 1) * kContentChunk);
    const std::uint64_t upTo = std::min(end, chunkEnd);
    take(p + (at_ - offset), static_cast<std::size_t>(upTo - at_));
    at_ = upTo;
    if (at_ == chunkEnd) {
      chunks_[static_cast<std::size_t>(chunk)] =
          contentHash(pending_.data(), pending_.size(), running_);
      running_ = 0;
      pending_.clear();
    }
  }
}

std::uint64_t ReadContents::bytesLeftToRead() const {
  std::lock_guard<std::mutex> hold(m_);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < chunks_.size(); ++i)
    if (!chunks_[i]) n += std::min<std::uint64_t>(kContentChunk, size_ - i * kContentChunk);
  return n;
}

std::optional<FileContents> ReadContents::contents(const ReadableFile& file) const {
  std::lock_guard<std::mutex> hold(m_);
  if (file.size() != size_) return std::nullopt;
  std::vector<std::uint64_t> hashes;
  hashes.reserve(chunks_.size());
  // Chunks not read whole in a row are read again together, up to a
  // mebibyte at a time (on a share each read is a round trip).
  constexpr std::size_t kMostAtOnce = (std::size_t{1} << 20) / kContentChunk;
  std::vector<char> buf;
  for (std::size_t i = 0; i < chunks_.size();) {
    if (chunks_[i]) {
      hashes.push_back(*chunks_[i++]);
      continue;
    }
    std::size_t last = i + 1;
    while (last < chunks_.size() && last - i < kMostAtOnce && !chunks_[last]) ++last;
    const std::uint64_t at = std::uint64_t{i} * kContentChunk;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::uint64_t{last - i} * kContentChunk, size_ - at));
    buf.resize(n);
    file.readAt(at, buf.data(), n);
    for (std::size_t k = 0; k < n; k += kContentChunk)
      hashes.push_back(contentHash(buf.data() + k, std::min(n - k, kContentChunk), 0));
    i = last;
  }
  return FileContents{true, size_, combineChunkHashes(hashes, size_)};
}

namespace {

class WatchedFile final : public ReadableFile {
 public:
  WatchedFile(std::unique_ptr<ReadableFile> file, std::shared_ptr<ReadContents> seen)
      : file_(std::move(file)), seen_(std::move(seen)) {}
  std::uint64_t size() const override { return file_->size(); }
  void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
    file_->readAt(offset, buf, n);
    seen_->read(offset, buf, n);
  }
  const std::string& path() const override { return file_->path(); }
  void willNotNeed(std::uint64_t offset, std::size_t n) const override {
    file_->willNotNeed(offset, n);
  }

 private:
  std::unique_ptr<ReadableFile> file_;
  std::shared_ptr<ReadContents> seen_;
};

}  // namespace

std::unique_ptr<ReadableFile> watchReads(std::unique_ptr<ReadableFile> file,
                                         std::shared_ptr<ReadContents> seen) {
  return std::make_unique<WatchedFile>(std::move(file), std::move(seen));
}

}  // namespace paradox
