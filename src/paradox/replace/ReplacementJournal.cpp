// Encoding and decoding the redo journal of a FileReplacement (see
// ReplacementJournal.h).
#include "paradox/replace/ReplacementJournal.h"

#include <array>
#include <cstring>

namespace paradox {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'R', 'P', 'L', 'J', '0', '1'};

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

void putName(std::string& out, const std::string& name) {
  putU16(out, name.size());
  out += name;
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

std::string encodeJournal(const ReplacementJournal& j) {
  std::string payload;
  putName(payload, j.base);
  putU16(payload, j.renames.size());
  for (const auto& [temp, fin] : j.renames) {
    putName(payload, temp);
    putName(payload, fin);
  }
  putU16(payload, j.removals.size());
  for (const auto& name : j.removals) putName(payload, name);

  std::string out(kMagic, sizeof kMagic);
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  putU32(out, crc32(payload));
  return out + payload;
}

std::optional<ReplacementJournal> decodeJournal(const std::string& bytes) {
  if (bytes.size() < kJournalHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const std::string payload = bytes.substr(kJournalHeaderSize);
  if (getU32(bytes, 8) != payload.size() || getU32(bytes, 12) != crc32(payload)) {
    return std::nullopt;
  }
  PayloadReader r(payload);
  ReplacementJournal j;
  j.base = r.name();
  const std::size_t nRenames = r.u16();
  for (std::size_t i = 0; r.ok() && i < nRenames; ++i) {
    std::string temp = r.name();
    std::string fin = r.name();
    j.renames.emplace_back(std::move(temp), std::move(fin));
  }
  const std::size_t nRemovals = r.u16();
  for (std::size_t i = 0; r.ok() && i < nRemovals; ++i) j.removals.push_back(r.name());
  if (!r.ok() || !r.atEnd()) return std::nullopt;
  return j;
}

}  // namespace paradox
