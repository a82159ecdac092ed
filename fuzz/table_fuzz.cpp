// libFuzzer entry point for a data file's blocks and records: a TableReader
// over an in-memory .DB walks the block chain, and every field of the records
// is decoded to the text `kalvon-upd-cli dump` prints (formatField; blob
// fields from their leader, as without a .MB file). Refusing input with
// paradox::EDatabaseError is the normal outcome; crashes, other exceptions,
// hangs and sanitizer reports are the findings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/MemoryFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::MemoryFileSystem fs;
  const std::string path = fs.add("t.DB", data, size);
  try {
    paradox::TableReader reader(fs, path);
    const paradox::TableHeader& h = reader.header();
    const std::vector<std::size_t> offsets = h.fieldOffsets();
    const std::uint64_t most = std::uint64_t{reader.blocksInFile()} * h.recordsPerBlock();
    std::uint64_t records = 0;
    reader.forEachRecord([&](const std::uint8_t* record, std::uint16_t block) {
      if (block < 1 || block > reader.blocksInFile())
        fuzzing::propertyFailed("a record lies in a block of the file");
      if (++records > most) fuzzing::propertyFailed("no more records than the blocks hold");
      for (std::size_t i = 0; i < h.fields.size(); ++i) {
        const std::uint8_t* p = record + offsets[i];
        const paradox::FieldDesc& f = h.fields[i];
        const bool null = paradox::isNullField(f, p);
        const std::string text = paradox::formatField(f, p, h.codePage, nullptr);
        if (null && !text.empty()) fuzzing::propertyFailed("a null field prints as empty");
      }
    });
  } catch (const paradox::EDatabaseError&) {
    // Refused with a message.
  }
  return 0;
}
