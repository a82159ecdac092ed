// Writing index trees in the fresh layout (see IndexTreeWriter.h).
#include "paradox/index/IndexTreeWriter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "paradox/index/IndexFileBytes.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

namespace paradox {

using namespace indexfile;

void writeIndexTree(WritableFile& out, const IndexTreeLayout& layout,
                    const std::vector<IndexBlockEntry>& dataBlocks) {
  const std::string& path = out.path();
  if (layout.fileType != FileType::PrimaryIndex && layout.fileType != FileType::SecondaryYnn &&
      layout.fileType != FileType::SecondaryYGn)
    fail(path, "not an index tree file type");
  if (layout.keyFields.empty() || layout.keyFields.size() > kMaxIndexFields)
    fail(path, "an index needs 1 to 255 key fields");
  for (const IndexField& k : layout.keyFields)
    if (!validKeyField(static_cast<std::uint8_t>(k.type), k.descSize))
      fail(path, "a key field has a type or size an index cannot hold");
  if (layout.blockSizeKiB < 1 || layout.blockSizeKiB > 32) fail(path, "invalid index block size");
  const std::size_t keyLen = static_cast<std::size_t>(keyLengthOf(layout.keyFields));
  const std::size_t recSize = keyLen + kIndexRecordTail;
  const std::size_t blockSize = std::size_t{layout.blockSizeKiB} * 1024;
  const std::size_t perBlock = indexRecordsPerBlock(blockSize, keyLen);
  // With fewer than two records a block, upper levels would never shrink.
  if (perBlock < 2 || recSize > 0xFFFF) fail(path, "the key is too long for an index block");
  for (const IndexBlockEntry& e : dataBlocks)
    if (e.key.size() != keyLen) fail(path, "an index key has the wrong length");

  // The levels are built from level 1 up, until one block (the root) holds
  // a level; an upper record's block number is first the position of its
  // child within the level below.
  std::vector<std::vector<std::vector<IndexBlockEntry>>> levelBlocks;  // [level - 1][block]
  std::uint32_t totalRecords = 0;
  std::size_t totalBlocks = 0;
  std::vector<IndexBlockEntry> level = dataBlocks;
  while (!level.empty()) {
    if (levelBlocks.size() == kMaxLevels) fail(path, "the index tree grows too deep");
    auto& blocksOfLevel = levelBlocks.emplace_back();
    for (std::size_t i = 0; i < level.size(); i += perBlock)
      blocksOfLevel.emplace_back(
          level.begin() + static_cast<std::ptrdiff_t>(i),
          level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), i + perBlock)));
    totalBlocks += blocksOfLevel.size();
    if (totalBlocks > 0xFFFF) fail(path, "the index needs more than 65535 blocks");
    totalRecords += static_cast<std::uint32_t>(level.size());
    if (blocksOfLevel.size() == 1) break;
    std::vector<IndexBlockEntry> upper;
    for (std::size_t i = 0; i < blocksOfLevel.size(); ++i) {
      std::uint64_t sum = 0;
      for (const IndexBlockEntry& e : blocksOfLevel[i]) sum += e.count;
      upper.push_back({blocksOfLevel[i].front().key, static_cast<std::uint16_t>(i),
                       static_cast<std::uint16_t>(std::min<std::uint64_t>(sum, 0x7FFF))});
    }
    level = std::move(upper);
  }
  const auto levels = static_cast<std::uint8_t>(levelBlocks.size());
  // Numbered from the root down: the root is block 1, the blocks of each
  // level follow those of the level above in key order, level 1 comes last.
  // firstNumber[l] is the number of the first block of level l + 1.
  std::vector<std::uint16_t> firstNumber(levelBlocks.size());
  std::size_t number = 1;
  for (std::size_t l = levelBlocks.size(); l-- > 0;) {
    firstNumber[l] = static_cast<std::uint16_t>(number);
    number += levelBlocks[l].size();
  }
  std::vector<std::vector<IndexBlockEntry>> blocks;  // blocks[i] is block number i + 1
  blocks.reserve(totalBlocks);
  for (std::size_t l = levelBlocks.size(); l-- > 0;)
    for (std::vector<IndexBlockEntry>& b : levelBlocks[l]) {
      if (l > 0)
        for (IndexBlockEntry& e : b)
          e.block = static_cast<std::uint16_t>(firstNumber[l - 1] + e.block);
      blocks.push_back(std::move(b));
    }
  // An index of nothing, as the original engine builds it: a .PX is its
  // header alone (grille.PX and m_dispo.PX of the real tables), a .Y one
  // block holding no record, as its .X has (m_dispo.YG0); the root is 1
  // and the levels 0 in both.
  const bool emptyBlock = blocks.empty() && layout.fileType != FileType::PrimaryIndex;
  if (emptyBlock) blocks.emplace_back();
  const auto nBlocks = static_cast<std::uint16_t>(blocks.size());

  namespace hf = headerfield;
  ByteSink h(kIndexHeaderSize);
  h.u16(hf::kRecordSize, static_cast<std::uint16_t>(recSize));
  h.u16(hf::kHeaderSize, kIndexHeaderSize);
  h.u8(hf::kFileType, static_cast<std::uint8_t>(layout.fileType));
  h.u8(hf::kBlockSizeKiB, layout.blockSizeKiB);
  h.u32(hf::kNumRecords, totalRecords);
  h.u16(hf::kNextBlock, nBlocks);
  h.u16(hf::kFileBlocks, nBlocks);
  h.u16(hf::kFirstBlock, nBlocks ? 1 : 0);
  h.u16(hf::kLastBlock, nBlocks);
  h.u16(hf::kSequence, layout.sequence);
  h.u16(treeheader::kRoot, 1);
  h.u8(treeheader::kLevels, levels);
  h.u16(hf::kNumFields, static_cast<std::uint16_t>(layout.keyFields.size()));
  h.u8(hf::kSortOrder, layout.sortOrder);
  h.u8(treeheader::kTableChangeCount, layout.tableChangeCount);
  // Format 4 files keep a change counter of their own, 1 when built.
  if (layout.versionId < kVersionFormat5) h.u8(hf::kChangeCount1, 1);
  h.u8(hf::kVersion, layout.versionId);
  h.u16(hf::kMaxBlocks, nBlocks);
  h.u8(hf::kAutoInc, 1);
  std::size_t off = kFixedPartV3;
  for (const IndexField& k : layout.keyFields) {
    h.u8(off++, static_cast<std::uint8_t>(k.type));
    h.u8(off++, k.descSize);
  }
  off += 4;  // the in-memory pointer to the name
  const std::size_t nameField = tableNameField(layout.versionId);
  h.str(off, std::string_view(layout.tableName).substr(0, nameField - 1));
  off += nameField;
  h.u16(hf::kNamesEnd, static_cast<std::uint16_t>(off));
  out.append(h.bytes().data(), h.bytes().size());

  // Every block is on one chain in block order, as the original engine
  // leaves a freshly built index; readers that walk the chain (pxlib) see
  // the whole file.
  std::vector<std::uint8_t> buf(blockSize);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::vector<IndexBlockEntry>& b = blocks[i];
    std::fill(buf.begin(), buf.end(), 0);
    writeDataBlockHead(buf.data(), static_cast<std::uint16_t>(i + 1 < blocks.size() ? i + 2 : 0),
                       static_cast<std::uint16_t>(i), b.size(), recSize);
    std::uint8_t* r = &buf[kDataBlockHeadSize];
    for (const IndexBlockEntry& e : b) {
      std::memcpy(r, e.key.data(), keyLen);
      putDataShort(r + keyLen, e.block);
      putDataShort(r + keyLen + 2, e.count);
      putDataShort(r + keyLen + 4, 0);
      r += recSize;
    }
    out.append(buf.data(), buf.size());
  }
}

}  // namespace paradox
