// libFuzzer entry point for a secondary index: the .XGn/.Xnn file (its
// definition through readSecondaryIndexDef, its blocks and records through a
// TableReader, each field decoded) and the .YGn/.Ynn tree over it
// (readIndexTree, bounded by the blocks of the .X, as the verifier reads
// it). An input holds both files: a 4-byte little-endian length n, then n
// bytes of the .X file, then the .Y file (`kalvon-fuzz-seeds xy` makes such
// inputs from a folder). Refusing input with paradox::EDatabaseError is the
// normal outcome; crashes, other exceptions, hangs and sanitizer reports are
// the findings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/index/IndexTree.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/MemoryFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t xSize = data[0] | data[1] << 8 | data[2] << 16 | std::size_t{data[3]} << 24;
  data += 4, size -= 4;
  if (xSize > size) xSize = size;

  fuzzing::MemoryFileSystem fs;
  const std::string xPath = fs.add("t.XG0", data, xSize);
  const std::string yPath = fs.add("t.YG0", data + xSize, size - xSize);

  // Read without and with the table's key length (as a rewrite reads it;
  // the key length here comes from the .X length, 0 to 3).
  for (const int keyFields : {-1, static_cast<int>(xSize % 4)}) {
    try {
      const paradox::SecondaryIndexDef def =
          paradox::readSecondaryIndexDef(*fs.openRead(xPath), keyFields);
      if (def.fieldNumbers.empty()) fuzzing::propertyFailed("an index has an indexed field");
      (void)paradox::secondaryIndexExtension(def, 0, false);
    } catch (const paradox::EDatabaseError&) {
    }
  }

  std::uint32_t xBlocks = 0;
  try {
    paradox::TableReader reader(fs, xPath);
    const paradox::TableHeader& h = reader.header();
    xBlocks = reader.blocksInFile();
    const std::vector<std::size_t> offsets = h.fieldOffsets();
    reader.forEachRecord([&](const std::uint8_t* record, std::uint16_t) {
      for (std::size_t i = 0; i < h.fields.size(); ++i)
        (void)paradox::formatField(h.fields[i], record + offsets[i], h.codePage, nullptr);
    });
  } catch (const paradox::EDatabaseError&) {
  }

  try {
    std::vector<paradox::IndexBlockEntry> level1;
    paradox::readIndexTree(*fs.openRead(yPath), &level1, xBlocks);
    for (const paradox::IndexBlockEntry& e : level1)
      if (e.block < 1 || (xBlocks != 0 && e.block > xBlocks))
        fuzzing::propertyFailed("the tree points at blocks of the .X file");
  } catch (const paradox::EDatabaseError&) {
  }
  return 0;
}
