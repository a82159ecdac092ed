// libFuzzer entry point for blob fields and the .MB file: a blob field's
// leader and its 10-byte pointer are resolved through a BlobFile over an
// in-memory .MB (BlobFile::read, and formatField as `kalvon-upd-cli dump`
// prints it). An input is: one byte choosing the blob type, one byte giving
// the leader length (modulo 241, as a header allows 0 to 240), the field
// (leader + 10 bytes), then the .MB file (`kalvon-fuzz-seeds blob` makes such
// inputs from a folder). Refusing input with paradox::EDatabaseError is the
// normal outcome; crashes, other exceptions and sanitizer reports are the
// findings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "paradox/platform/Bytes.h"
#include "paradox/table/Blob.h"
#include "paradox/table/Value.h"
#include "support/MemoryFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const paradox::FieldType kTypes[] = {paradox::FieldType::Memo, paradox::FieldType::Blob,
                                              paradox::FieldType::FmtMemo, paradox::FieldType::OLE,
                                              paradox::FieldType::Graphic};
  if (size < 2) return 0;
  paradox::FieldDesc f;
  f.name = "b";
  f.type = kTypes[data[0] % 5];
  const std::size_t leader = data[1] % 241u;
  f.descSize = static_cast<std::uint8_t>(leader + 10);
  data += 2, size -= 2;
  if (size < f.descSize) return 0;
  const std::uint8_t* field = data;
  data += f.descSize, size -= f.descSize;

  fuzzing::MemoryFileSystem fs;
  const std::string path = fs.add("t.MB", data, size);
  const std::uint32_t length = paradox::le32(field + leader + 4);

  bool inLeader = false;
  const std::string small = paradox::blobFromLeader(f, field, inLeader);
  if (inLeader && small.size() != length) fuzzing::propertyFailed("a leader blob has its length");

  try {
    const paradox::BlobFile blobs(fs, path);
    const std::string contents = blobs.read(f, field);
    if (contents.size() != length) fuzzing::propertyFailed("a blob has its stored length");
    if (inLeader && contents != small) fuzzing::propertyFailed("a leader blob reads the same");
  } catch (const paradox::EDatabaseError&) {
  }
  try {
    const paradox::BlobFile blobs(fs, path);
    (void)paradox::formatField(f, field, 1250, &blobs);
  } catch (const paradox::EDatabaseError&) {
  }
  return 0;
}
