// Writing index tree files (.PX, .YGn/.Ynn) from sorted input.
//
// Guarantee: a written tree is laid out the way the original engine lays out
// a freshly built index (docs/index-format.md): the root in block 1, the
// levels below it in order, every block on one chain in block order, so that
// programs that walk the chain (pxlib among them) find every record. A
// layout or input the format cannot hold is refused with an EDBEngineError
// before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "paradox/format/Format.h"
#include "paradox/format/Header.h"
#include "paradox/index/IndexTree.h"

namespace paradox {

class WritableFile;

// What a new tree file's header holds besides the tree itself.
struct IndexTreeLayout {
  FileType fileType = FileType::PrimaryIndex;  // or SecondaryYnn, SecondaryYGn
  std::vector<IndexField> keyFields;
  std::uint8_t blockSizeKiB = 2;             // 1..32; the original engine mostly uses 2
  std::uint8_t versionId = kVersionFormat7;  // the table's version byte
  std::uint8_t sortOrder = 0;                // the table's sort order byte
  // Offset 0x12: a per-table sequence number; the original engine gives the
  // .PX the data file's value + 1 (see docs/index-format.md).
  std::uint16_t sequence = 0;
  // Offset 0x2C: the indexed file's change counter (its offset 0x2D) at the
  // time the index was built.
  std::uint8_t tableChangeCount = 0;
  std::string tableName;  // stored in the header, e.g. "ugyfel.PX"
};

// Writes a complete index tree file laid out as the original engine lays out
// a freshly built one: the header block, the root in block 1, then the blocks
// of each level below it, level by level from the top, each level's blocks
// filled in key order, the level-1 blocks last; every block on one chain in
// block order (1, 2, ..., n) and the header naming 1 as the first block and
// the root, n as the last. `dataBlocks` holds one record per block of the
// indexed file, in key order (the first key of the block, its number, its
// record count). Throws EDBEngineError when the layout is invalid or the
// tree does not fit the format's 16-bit numbers.
void writeIndexTree(WritableFile& out, const IndexTreeLayout& layout,
                    const std::vector<IndexBlockEntry>& dataBlocks);

}  // namespace paradox
