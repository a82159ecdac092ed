#include "support/QuotaFileSystem.h"

#include <algorithm>

#include "paradox/platform/Errors.h"

namespace kalvon::test {

class QuotaWritableFile final : public paradox::WritableFile {
 public:
  QuotaWritableFile(QuotaFileSystem& fs, std::unique_ptr<paradox::WritableFile> inner)
      : fs_(fs), inner_(std::move(inner)) {}

  void append(const void* data, std::size_t n) override {
    fs_.grow(path(), end_ + n);
    inner_->append(data, n);
    end_ += n;
  }
  void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
    if (offset + n > end_) fs_.grow(path(), offset + n);
    inner_->writeAt(offset, data, n);
    end_ = std::max<std::uint64_t>(end_, offset + n);
  }
  void sync() override { inner_->sync(); }
  void close() override { inner_->close(); }
  const std::string& path() const override { return inner_->path(); }
  void markScratch() override { inner_->markScratch(); }

 private:
  QuotaFileSystem& fs_;
  std::unique_ptr<paradox::WritableFile> inner_;
  std::uint64_t end_ = 0;
};

QuotaFileSystem::QuotaFileSystem(paradox::FileSystem& inner, const std::string& dir,
                                 std::uint64_t quota)
    : ForwardingFileSystem(inner), quota_(quota) {
  for (const auto& e : inner.list(dir)) {
    if (e.isDirectory || e.isSymlink) continue;
    const std::string path = dir + "/" + e.name;
    const std::uint64_t size = inner.openRead(path)->size();
    sizes_[path] = size;
    live_ += roomOf(size);
  }
  peak_ = live_;
}

std::uint64_t QuotaFileSystem::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

std::uint64_t QuotaFileSystem::lowest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lowest_;
}

std::uint64_t QuotaFileSystem::peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

std::vector<QuotaFileSystem::High> QuotaFileSystem::highs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return highs_;
}

bool QuotaFileSystem::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

void QuotaFileSystem::grow(const std::string& path, std::uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t& size = sizes_[path];
  const std::uint64_t more = roomOf(end) - roomOf(size);
  if (more > 0) lowest_ = std::min(lowest_, live_);
  if (live_ + more > quota_) {
    refused_ = true;
    throw paradox::EDBEngineError("Cannot write " + path + ": No space left on device (quota)",
                                  paradox::ErrorKind::DiskFull);
  }
  size = end;
  live_ += more;
  peak_ = std::max(peak_, live_);
  if (live_ > highest_) {
    highest_ = live_;
    highs_.push_back({path, live_});
  }
}

std::unique_ptr<paradox::WritableFile> QuotaFileSystem::create(const std::string& path) {
  auto inner = target().create(path);
  std::lock_guard<std::mutex> lock(mutex_);
  sizes_[path] = 0;
  return std::make_unique<QuotaWritableFile>(*this, std::move(inner));
}

void QuotaFileSystem::rename(const std::string& from, const std::string& to) {
  target().rename(from, to);
  std::lock_guard<std::mutex> lock(mutex_);
  if (from == to) return;
  auto replaced = sizes_.find(to);
  if (replaced != sizes_.end()) {
    live_ -= roomOf(replaced->second);
    sizes_.erase(replaced);
  }
  auto moved = sizes_.find(from);
  if (moved != sizes_.end()) {
    sizes_[to] = moved->second;
    sizes_.erase(moved);
  }
}

void QuotaFileSystem::remove(const std::string& path) {
  target().remove(path);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sizes_.find(path);
  if (it == sizes_.end()) return;
  live_ -= roomOf(it->second);
  sizes_.erase(it);
}

std::uint64_t QuotaFileSystem::freeSpace(const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return quota_ > live_ ? quota_ - live_ : 0;
}

}  // namespace kalvon::test
