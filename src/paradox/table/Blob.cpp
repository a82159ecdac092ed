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
    // The block says how long its blob is and how many 4 KiB it takes: a
    // length in the record that is not the block's was damaged (in one or
    // the other), and a blob longer than its block reads the next block.
    const std::uint32_t stored = le32(head + 3);
    const std::uint64_t room = std::uint64_t{le16(head + 1)} * 4096;
    if (length != stored)
      return bad("a blob's length (" + std::to_string(length) + " bytes) is not its block's (" +
                 std::to_string(stored) + ")");
    if (std::uint64_t{length} + 9 > room) return bad("a blob is longer than its block");
    dataAt = offset + 9;
  } else {
    if (head[0] != 3 || slot >= 64) return bad("a blob points to a bad slot of a shared block");
    std::uint8_t slots[64 * 5];
    if (offset + 12 + sizeof slots > size)
      return bad("a blob slot lies beyond the end of the blob file");
    file_->readAt(offset + 12, slots, sizeof slots);
    const std::uint8_t* entry = slots + slot * 5u;
    if (entry[0] == 0) return bad("a blob points to an empty slot");
    const std::uint32_t room = entry[1] * 16u;
    if (length > room || entry[0] * 16u + room > 4096) return bad("a blob is longer than its slot");
    // The slot gives the length in 16-byte units, rounded up, and what
    // the last unit holds (1 to 16): the record's length must be that one.
    if (length + 16 <= room || (entry[4] != 0 && length + 16 != room + entry[4]))
      return bad("a blob's length (" + std::to_string(length) + " bytes) is not its slot's");
    // Nor may it run into the blob that begins next in the block.
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint32_t start = slots[i * 5] * 16u;
      if (i != slot && start > entry[0] * 16u && start < entry[0] * 16u + length)
        return bad("a blob runs into the next blob of its block");
    }
    dataAt = offset + entry[0] * 16u;
  }
  if (dataAt + length > size) return bad("a blob runs beyond the end of the blob file");
  Place p;
  p.at = dataAt;
  p.length = length;
  return p;
}

}  // namespace paradox
