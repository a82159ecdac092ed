// libFuzzer entry point for the index trees: readIndexTree over an
// in-memory .PX (or .Ynn/.YGn, which share its layout). A file that reads
// must read the same again when the number of blocks of the indexed file is
// given as exactly the highest data block it points at, and must be refused
// when that number is one less. Refusing input with paradox::EDatabaseError
// is the normal outcome; crashes, other exceptions, hangs and sanitizer
// reports are the findings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "paradox/index/IndexTree.h"
#include "support/MemoryFileSystem.h"

namespace {

bool sameEntries(const std::vector<paradox::IndexBlockEntry>& a,
                 const std::vector<paradox::IndexBlockEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].block != b[i].block || a[i].count != b[i].count) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::MemoryFile file("/mem/t.PX", data, size);
  std::vector<paradox::IndexBlockEntry> level1;
  paradox::IndexTreeInfo info;
  try {
    info = paradox::readIndexTree(file, &level1);
  } catch (const paradox::EDatabaseError&) {
    return 0;  // refused with a message
  }

  std::uint64_t covered = 0;
  std::uint16_t highest = 0;
  for (const paradox::IndexBlockEntry& e : level1) {
    if (e.key.size() != info.keyLength()) fuzzing::propertyFailed("keys have the key length");
    if (e.block < 1) fuzzing::propertyFailed("level-1 records point at a block");
    covered += e.count;
    highest = std::max(highest, e.block);
  }
  if (covered != info.indexedRecords) fuzzing::propertyFailed("indexedRecords sums level 1");

  if (highest >= 1) {
    std::vector<paradox::IndexBlockEntry> again;
    try {
      paradox::readIndexTree(file, &again, highest);
    } catch (const paradox::EDatabaseError&) {
      fuzzing::propertyFailed("an index within the block limit is refused");
    }
    if (!sameEntries(level1, again)) fuzzing::propertyFailed("a limit changes the entries");
  }
  if (highest >= 2) {
    try {
      paradox::readIndexTree(file, nullptr, highest - 1u);
      fuzzing::propertyFailed("an index beyond the block limit is accepted");
    } catch (const paradox::EDatabaseError&) {
    }
  }
  return 0;
}
