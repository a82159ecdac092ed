// The kept buffers (see BufferPool.h): a short list under a lock, taken
// and given back once per table read, never per record.
#include "paradox/platform/BufferPool.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace paradox {
namespace {

struct Pool {
  // Room for every buffer kept is made once, when the pool is: keeping one
  // never allocates.
  Pool() { kept.reserve(bufferpool::kMostKept); }
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> kept;
  std::size_t bytes = 0;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

std::vector<std::uint8_t> takeBuffer(std::size_t n) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it)
      if (it->size() >= n && (best == p.kept.end() || it->size() < best->size())) best = it;
    if (best != p.kept.end()) {
      std::vector<std::uint8_t> out = std::move(*best);
      p.kept.erase(best);
      p.bytes -= out.size();
      return out;
    }
  }
  return std::vector<std::uint8_t>(n);
}

void keepBuffer(std::vector<std::uint8_t>&& buffer) noexcept {
  if (buffer.size() < bufferpool::kLeastKept || buffer.size() > bufferpool::kMostKeptBytes) return;
  Pool* pp = nullptr;
  try {
    pp = &pool();  // made on first use, its room too
  } catch (...) {  // no memory for the pool: the buffer is freed
    return;
  }
  Pool& p = *pp;
  std::lock_guard<std::mutex> lock(p.mutex);
  // Room is made by dropping the smallest kept first: large buffers are
  // the ones worth keeping.
  while (!p.kept.empty() && (p.kept.size() >= bufferpool::kMostKept ||
                             p.bytes + buffer.size() > bufferpool::kMostKeptBytes)) {
    auto smallest =
        std::min_element(p.kept.begin(), p.kept.end(),
                         [](const auto& a, const auto& b) { return a.size() < b.size(); });
    if (smallest->size() >= buffer.size()) return;  // keeps the larger ones
    p.bytes -= smallest->size();
    p.kept.erase(smallest);
  }
  p.bytes += buffer.size();
  p.kept.push_back(std::move(buffer));
}

std::size_t bytesKept() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.bytes;
}

}  // namespace paradox
