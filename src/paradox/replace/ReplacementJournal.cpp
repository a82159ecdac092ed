// Encoding and decoding the redo journal of a FileReplacement (see
// ReplacementJournal.h).
#include "paradox/replace/ReplacementJournal.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace paradox {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'R', 'P', 'L', 'J', '0', '3'};
constexpr char kChainedMagic[8] = {'K', 'V', 'R', 'P', 'L', 'J', '0', '2'};
constexpr char kEarlierMagic[8] = {'K', 'V', 'R', 'P', 'L', 'J', '0', '1'};

std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void putU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putName(std::string& out, const std::string& name) {
  putU16(out, name.size());
  out += name;
}

void putContents(std::string& out, const FileContents& c) {
  out.push_back(c.present ? 1 : 0);
  if (!c.present) return;
  putU64(out, c.size);
  putU64(out, c.hash);
}

// Reads a payload front to back; any read past its end marks it bad.
class PayloadReader {
 public:
  explicit PayloadReader(const std::string& data) : data_(data) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == data_.size(); }

  std::size_t u16() {
    if (!ok_ || data_.size() - pos_ < 2) {
      ok_ = false;
      return 0;
    }
    const auto lo = static_cast<unsigned char>(data_[pos_]);
    const auto hi = static_cast<unsigned char>(data_[pos_ + 1]);
    pos_ += 2;
    return lo | (hi << 8);
  }

  std::uint64_t u64() {
    if (!ok_ || data_.size() - pos_ < 8) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += 8;
    return v;
  }

  FileContents contents() {
    FileContents c;
    if (!ok_ || data_.size() - pos_ < 1) {
      ok_ = false;
      return c;
    }
    const auto flag = static_cast<unsigned char>(data_[pos_++]);
    if (flag > 1) ok_ = false;
    if (flag != 1) return c;
    c.present = true;
    c.size = u64();
    c.hash = u64();
    return c;
  }

  std::string name() {
    const std::size_t n = u16();
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

std::uint32_t getU32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

std::uint64_t contentHash(const void* data, std::size_t n, std::uint64_t seed) {
  // Each 8-byte word goes through a step that is one-to-one in the state,
  // so that a file differing from another in one word always hashes
  // differently; the mixing spreads every bit over the state.
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = seed ^ 0x6A09E667F3BCC908ull;
  auto step = [&h](std::uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | p[i + k];
    step(w);
  }
  if (i < n) {
    std::uint64_t w = 0;
    for (std::size_t k = n; k > i; --k) w = (w << 8) | p[k - 1];
    step(w ^ (static_cast<std::uint64_t>(n - i) << 56));
  }
  return h ^ 0x6A09E667F3BCC908ull;
}

std::uint64_t combineChunkHashes(const std::vector<std::uint64_t>& chunkHashes,
                                 std::uint64_t size) {
  std::string bytes;
  bytes.reserve(8 * (chunkHashes.size() + 1));
  for (std::uint64_t h : chunkHashes) putU64(bytes, h);
  putU64(bytes, size);
  return contentHash(bytes.data(), bytes.size(), 0);
}

std::uint64_t chunkedContentHash(const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  std::vector<std::uint64_t> chunks;
  for (std::size_t at = 0; at < n; at += kContentChunk)
    chunks.push_back(contentHash(p + at, std::min(n - at, kContentChunk), 0));
  return combineChunkHashes(chunks, n);
}

namespace {

std::string sealed(const char (&magic)[8], const std::string& payload) {
  std::string out(magic, sizeof magic);
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  putU32(out, crc32(payload));
  return out + payload;
}

}  // namespace

std::string encodeJournal(const ReplacementJournal& j) {
  std::string payload;
  putName(payload, j.base);
  putU16(payload, j.renames.size());
  for (const auto& r : j.renames) {
    putName(payload, r.temp);
    putName(payload, r.fin);
    putContents(payload, r.finalBefore);
    putContents(payload, r.written);
  }
  putU16(payload, j.removals.size());
  for (const auto& f : j.removals) {
    putName(payload, f.name);
    putContents(payload, f.found);
  }
  putU16(payload, j.sources.size());
  for (const auto& f : j.sources) {
    putName(payload, f.name);
    putContents(payload, f.found);
  }
  if (j.hashing == ContentHashing::None) return encodeJournalOfEarlierLayout(j);
  return sealed(j.hashing == ContentHashing::Chained ? kChainedMagic : kMagic, payload);
}

std::string encodeJournalOfEarlierLayout(const ReplacementJournal& j) {
  std::string payload;
  putName(payload, j.base);
  putU16(payload, j.renames.size());
  for (const auto& r : j.renames) {
    putName(payload, r.temp);
    putName(payload, r.fin);
  }
  putU16(payload, j.removals.size());
  for (const auto& f : j.removals) putName(payload, f.name);
  return sealed(kEarlierMagic, payload);
}

std::optional<ReplacementJournal> decodeJournal(const std::string& bytes) {
  if (bytes.size() < kJournalHeaderSize) return std::nullopt;
  ContentHashing hashing;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0)
    hashing = ContentHashing::Chunked;
  else if (std::memcmp(bytes.data(), kChainedMagic, sizeof kChainedMagic) == 0)
    hashing = ContentHashing::Chained;
  else if (std::memcmp(bytes.data(), kEarlierMagic, sizeof kEarlierMagic) == 0)
    hashing = ContentHashing::None;
  else
    return std::nullopt;
  const bool current = hashing != ContentHashing::None;  // the payload holds contents
  const std::string payload = bytes.substr(kJournalHeaderSize);
  if (getU32(bytes, 8) != payload.size() || getU32(bytes, 12) != crc32(payload)) {
    return std::nullopt;
  }
  PayloadReader r(payload);
  ReplacementJournal j;
  j.verifiable = current;
  j.hashing = hashing;
  j.base = r.name();
  const std::size_t nRenames = r.u16();
  for (std::size_t i = 0; r.ok() && i < nRenames; ++i) {
    JournalRename rename;
    rename.temp = r.name();
    rename.fin = r.name();
    if (current) {
      rename.finalBefore = r.contents();
      rename.written = r.contents();
    }
    j.renames.push_back(std::move(rename));
  }
  const std::size_t nRemovals = r.u16();
  for (std::size_t i = 0; r.ok() && i < nRemovals; ++i) {
    JournalFile f{r.name(), {}};
    if (current) f.found = r.contents();
    j.removals.push_back(std::move(f));
  }
  if (current) {
    const std::size_t nSources = r.u16();
    for (std::size_t i = 0; r.ok() && i < nSources; ++i) {
      JournalFile f{r.name(), {}};
      f.found = r.contents();
      j.sources.push_back(std::move(f));
    }
  }
  if (!r.ok() || !r.atEnd()) return std::nullopt;
  return j;
}

}  // namespace paradox
