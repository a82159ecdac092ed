// libFuzzer entry point for the salvage of a damaged data file: BlockSalvage
// over an in-memory .DB walks the chain forward and back and scans the
// blocks off it, and every record it hands over is checked field by field
// as a repair checks it (FieldChecker, without a .MB file). Refusing a header
// with paradox::EDatabaseError is the normal outcome; crashes, other
// exceptions, hangs and sanitizer reports are the findings, and so is a
// broken property: every record lies in a block of the file, no block is
// handed over twice (a block's records come together, once), and no more
// records come than the file's blocks hold.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "paradox/table/BlockSalvage.h"
#include "paradox/table/FieldCheck.h"
#include "support/MemoryFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::MemoryFileSystem fs;
  const std::string path = fs.add("t.DB", data, size);
  try {
    paradox::BlockSalvage salvage(fs, path);
    const paradox::TableHeader& h = salvage.header();
    const paradox::FieldChecker checker(h, nullptr, "t.MB");
    const std::uint64_t most = std::uint64_t{salvage.blocksInFile()} * h.recordsPerBlock();
    std::uint64_t records = 0;
    std::set<std::uint16_t> done;
    std::uint16_t current = 0;
    std::vector<paradox::FieldFault> faults;
    const auto visit = [&](const std::uint8_t* record, std::uint16_t block) {
      if (block < 1 || block > salvage.blocksInFile())
        fuzzing::propertyFailed("a record lies in a block of the file");
      if (block != current) {
        if (!done.insert(block).second) fuzzing::propertyFailed("each block is handed over once");
        current = block;
      }
      if (++records > most) fuzzing::propertyFailed("no more records than the blocks hold");
      faults.clear();
      checker.check(record, faults);
      for (const auto& f : faults)
        if (f.field >= h.fields.size() || f.why.empty())
          fuzzing::propertyFailed("a fault names a field and says why");
    };
    salvage.read(visit, visit);
    if (salvage.chainRecords() + salvage.offChainRecords() != records)
      fuzzing::propertyFailed("the counts are the records handed over");
  } catch (const paradox::EDatabaseError&) {
    // Refused with a message.
  }
  return 0;
}
