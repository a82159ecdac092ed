// .MB block types: 2 holds one blob (9-byte block header, then the data);
// 3 is a 4 KiB block shared by up to 64 small blobs, with a table of 5-byte
// slots from offset 12: data offset / 16, length in 16-byte units, the
// modification number (2 bytes) and the length modulo 16.
#include "paradox/table/Blob.h"

#include <algorithm>

#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

namespace paradox {

namespace {
constexpr std::uint32_t kMaxBlobLength = 256u * 1024 * 1024;
}

std::string blobFromLeader(const FieldDesc& f, const std::uint8_t* field, bool& inLeader) {
  const int leader = f.descSize - 10;
  const std::uint32_t where = le32(field + leader);
  const std::uint32_t length = le32(field + leader + 4);
  inLeader = where == 0 && length <= static_cast<std::uint32_t>(leader);
  if (!inLeader) return {};
  return std::string(reinterpret_cast<const char*>(field), length);
}

BlobFile::BlobFile(FileSystem& fs, const std::string& path) : file_(fs.openRead(path)) {}
BlobFile::~BlobFile() = default;

std::string BlobFile::read(const FieldDesc& f, const std::uint8_t* field) const {
  bool inLeader = false;
  std::string small = blobFromLeader(f, field, inLeader);
  if (inLeader) return small;
  const Place place = locate(f, field);
  if (!place.problem.empty()) throwDamaged(file_->path(), place.problem);
  std::string out(place.length, '\0');
  if (place.length > 0) file_->readAt(place.at, out.data(), place.length);
  return out;
}

std::string BlobFile::problem(const FieldDesc& f, const std::uint8_t* field) const {
  bool inLeader = false;
  blobFromLeader(f, field, inLeader);
  return inLeader ? std::string() : locate(f, field).problem;
}

BlobFile::Place BlobFile::locate(const FieldDesc& f, const std::uint8_t* field) const {
  const int leader = f.descSize - 10;
  const std::uint32_t where = le32(field + leader);
  const std::uint32_t length = le32(field + leader + 4);
  const auto bad = [](std::string why) {
    Place p;
    p.problem = std::move(why);
    return p;
  };
  if (where == 0)
    return bad("a blob of " + std::to_string(length) + " bytes has no place in the blob file");
  if (length > kMaxBlobLength)
    return bad("blob length " + std::to_string(length) + " is out of range");
  const std::uint64_t offset = where & 0xFFFFFF00u;
  const std::uint8_t slot = static_cast<std::uint8_t>(where & 0xFF);
  const std::uint64_t size = file_->size();
  std::uint8_t head[9];
  if (offset + sizeof head > size) return bad("a blob points beyond the end of the blob file");
  file_->readAt(offset, head, sizeof head);
  std::uint64_t dataAt = 0;
  if (slot == 0xFF) {
    if (head[0] != 2) return bad("a blob points to a block that holds no single blob");
    dataAt = offset + 9;
  } else {
    if (head[0] != 3 || slot >= 64) return bad("a blob points to a bad slot of a shared block");
    std::uint8_t entry[5];
    if (offset + 12 + slot * 5u + 5 > size)
      return bad("a blob slot lies beyond the end of the blob file");
    file_->readAt(offset + 12 + slot * 5u, entry, 5);
    if (entry[0] == 0) return bad("a blob points to an empty slot");
    const std::uint32_t room = entry[1] * 16u;
    if (length > room || entry[0] * 16u + room > 4096) return bad("a blob is longer than its slot");
    dataAt = offset + entry[0] * 16u;
  }
  if (dataAt + length > size) return bad("a blob runs beyond the end of the blob file");
  Place p;
  p.at = dataAt;
  p.length = length;
  return p;
}

}  // namespace paradox
