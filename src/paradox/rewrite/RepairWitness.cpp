// The witnesses a repair reads (see RepairWitness.h).
#include "paradox/rewrite/RepairWitness.h"

#include "paradox/index/IndexTree.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/BlockSalvage.h"
#include "paradox/table/Table.h"

namespace paradox {

void addPrimaryIndexWitness(FileSystem& fs, const TableLocation& t, BlockSalvage& salvage) {
  const TableHeader& h = salvage.header();
  if (h.keyFields == 0) return;
  const auto pxName = findFile(fs, t.dir, t.base + ".PX");
  if (!pxName) return;
  std::vector<IndexBlockEntry> level1;
  try {
    const auto file = fs.openRead(t.dir + "/" + *pxName);
    const IndexTreeInfo info = readIndexTree(*file, &level1, salvage.blocksInFile());
    if (info.keyLength() != keyLength(h)) return;
  } catch (const EDatabaseError&) {
    return;  // damaged itself: no witness
  }
  std::vector<BlockWitness> entries;
  entries.reserve(level1.size());
  for (auto& e : level1) entries.push_back({e.block, e.count, std::move(e.key)});
  salvage.setWitness(std::move(entries), *pxName);
}

}  // namespace paradox
