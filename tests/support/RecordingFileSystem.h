// A file system that counts the bytes read from each file and keeps the
// bytes appended to each file made, so that a test can tell what a commit
// read back and read the journal it wrote after the journal is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "paradox/platform/FileSystem.h"
#include "paradox/replace/ReplacementJournal.h"

namespace kalvon::test {

class RecordingFileSystem final : public paradox::ForwardingFileSystem {
 public:
  explicit RecordingFileSystem(paradox::FileSystem& target = paradox::FileSystem::real())
      : ForwardingFileSystem(target) {}

  std::unique_ptr<paradox::ReadableFile> openRead(const std::string& path) override {
    return std::make_unique<CountedRead>(*this, target().openRead(path));
  }
  std::unique_ptr<paradox::WritableFile> create(const std::string& path) override {
    return std::make_unique<KeptWrite>(*this, target().create(path));
  }

  std::uint64_t bytesRead(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_);
    return read_[path];
  }
  void forgetReads() {
    std::lock_guard<std::mutex> hold(m_);
    read_.clear();
  }
  // The journal the last commit wrote (it is deleted once carried out).
  std::optional<paradox::ReplacementJournal> journal() {
    std::lock_guard<std::mutex> hold(m_);
    for (const auto& [path, bytes] : appended_)
      if (path.find(".~kj") != std::string::npos) return paradox::decodeJournal(bytes);
    return std::nullopt;
  }

 private:
  class CountedRead final : public paradox::ReadableFile {
   public:
    CountedRead(RecordingFileSystem& fs, std::unique_ptr<paradox::ReadableFile> f)
        : fs_(fs), f_(std::move(f)) {}
    std::uint64_t size() const override { return f_->size(); }
    void readAt(std::uint64_t offset, void* buf, std::size_t n) const override {
      f_->readAt(offset, buf, n);
      std::lock_guard<std::mutex> hold(fs_.m_);
      fs_.read_[f_->path()] += n;
    }
    const std::string& path() const override { return f_->path(); }

   private:
    RecordingFileSystem& fs_;
    std::unique_ptr<paradox::ReadableFile> f_;
  };

  class KeptWrite final : public paradox::WritableFile {
   public:
    KeptWrite(RecordingFileSystem& fs, std::unique_ptr<paradox::WritableFile> f)
        : fs_(fs), f_(std::move(f)) {}
    void append(const void* data, std::size_t n) override {
      f_->append(data, n);
      std::lock_guard<std::mutex> hold(fs_.m_);
      fs_.appended_[f_->path()].append(static_cast<const char*>(data), n);
    }
    void writeAt(std::uint64_t offset, const void* data, std::size_t n) override {
      f_->writeAt(offset, data, n);
    }
    void sync() override { f_->sync(); }
    void close() override { f_->close(); }
    const std::string& path() const override { return f_->path(); }

   private:
    RecordingFileSystem& fs_;
    std::unique_ptr<paradox::WritableFile> f_;
  };

  std::mutex m_;
  std::map<std::string, std::uint64_t> read_;
  std::map<std::string, std::string> appended_;
};

}  // namespace kalvon::test
