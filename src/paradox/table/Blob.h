// Reading blob contents (memos, binary blobs, graphics, OLE) from a table's
// .MB file. A blob field in a record is a leader (the first bytes of the
// contents) followed by 10 little-endian bytes: the blob's place in the .MB
// file with its slot index in the low byte, its length, and a modification
// number. A blob that fits in the leader is not stored in the .MB at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "paradox/format/Header.h"

namespace paradox {

class FileSystem;
class ReadableFile;

class BlobFile {
 public:
  BlobFile(FileSystem& fs, const std::string& path);
  ~BlobFile();

  // The contents of the blob field at `field` (leader + 10 bytes).
  // Throws EDBEngineError when the .MB file does not hold what the field says.
  std::string read(const FieldDesc& f, const std::uint8_t* field) const;
  // Why the .MB file does not hold what the field says, as read() would
  // tell it (without the path); empty when it does. Checks the field's place
  // in the .MB file, its block and slot, and its length (against the one
  // its block or slot gives, its block's bounds and the start of the next
  // blob in a shared block), without reading the contents. Throws only when the file cannot be
  // read.
  std::string problem(const FieldDesc& f, const std::uint8_t* field) const;

 private:
  // Where the contents of a blob outside its leader lie in the .MB file, or
  // why they cannot be found.
  struct Place {
    std::uint64_t at = 0;
    std::uint32_t length = 0;
    std::string problem;
  };
  Place locate(const FieldDesc& f, const std::uint8_t* field) const;

  std::unique_ptr<ReadableFile> file_;
};

// The contents of a blob that lies wholly in its leader; std::nullopt-like
// behaviour is expressed by `inLeader` false when the .MB file is needed.
std::string blobFromLeader(const FieldDesc& f, const std::uint8_t* field, bool& inLeader);

}  // namespace paradox
