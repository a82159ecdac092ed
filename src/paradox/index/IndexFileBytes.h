// The bytes the index files share, for the engine's index readers and
// writers only (the format's numbers are in format/IndexFormat.h): the
// short fields of index records (stored like record data), which field
// types an index key may hold, and a growing buffer for writing a header.
// Every helper checks nothing beyond what its comment says; the callers
// validate sizes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/format/Format.h"
#include "paradox/format/Header.h"
#include "paradox/format/IndexFormat.h"
#include "paradox/index/IndexTree.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"

namespace paradox::indexfile {

// Levels of a tree over at most 65535 blocks with at least 2 records a block.
inline constexpr int kMaxLevels = 16;
inline constexpr int kMaxIndexFields = 255;

// "Index file <path>: <what>", of `kind`.
[[noreturn]] inline void fail(const std::string& path, const std::string& what,
                              ErrorKind kind = ErrorKind::Other) {
  throw EDBEngineError(
      "Index file " + (path.empty() ? std::string("(unnamed)") : path) + ": " + what, kind);
}
// The same for an index file whose bytes break its format.
[[noreturn]] inline void damaged(const std::string& path, const std::string& what) {
  fail(path, what, ErrorKind::Damaged);
}

// Short fields of an index record are stored like record data: big-endian
// with the top bit flipped.
inline std::uint16_t getDataShort(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(be(p, 2) ^ 0x8000u);
}
inline void putDataShort(std::uint8_t* p, std::uint16_t v) {
  putBe(p, v ^ 0x8000u, 2);
}

// Whether a field of this type and descriptor size can be part of an index key.
inline bool validKeyField(std::uint8_t type, std::uint8_t size) {
  switch (static_cast<FieldType>(type)) {
    case FieldType::Alpha:
    case FieldType::Bytes:
      return size >= 1;
    case FieldType::Date:
    case FieldType::Long:
    case FieldType::Time:
    case FieldType::AutoInc:
      return size == 4;
    case FieldType::Short:
      return size == 2;
    case FieldType::Currency:
    case FieldType::Number:
    case FieldType::Timestamp:
      return size == 8;
    case FieldType::Logical:
      return size == 1;
    case FieldType::BCD:
      return size <= 32;
    default:
      return false;
  }
}

inline int keyLengthOf(const std::vector<IndexField>& fields) {
  int n = 0;
  for (const IndexField& f : fields) n += f.length();
  return n;
}

// A header being written: bytes set at offsets, the buffer growing to hold them.
class ByteSink {
 public:
  explicit ByteSink(std::size_t size) : bytes_(size, 0) {}
  std::uint8_t* at(std::size_t off, std::size_t n) {
    if (off + n > bytes_.size()) bytes_.resize(off + n, 0);
    return bytes_.data() + off;
  }
  void u8(std::size_t off, std::uint8_t v) { *at(off, 1) = v; }
  void u16(std::size_t off, std::uint16_t v) { putLe16(at(off, 2), v); }
  void u32(std::size_t off, std::uint32_t v) { putLe32(at(off, 4), v); }
  void str(std::size_t off, std::string_view s) {
    if (!s.empty()) std::memcpy(at(off, s.size()), s.data(), s.size());
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace paradox::indexfile
