// Reading and checking index trees (see IndexTree.h). The byte layout is
// described in docs/index-format.md; the comments here say why the code does
// what it does.
#include "paradox/index/IndexTree.h"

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

namespace {

struct TreeReader {
  const ReadableFile& file;
  IndexTreeInfo& info;
  std::uint32_t dataBlockLimit;
  std::vector<bool> visited;
  std::vector<IndexBlockEntry>* level1;
  std::uint32_t totalRecords = 0;
  std::uint32_t level1Records = 0;

  // Reads the records of index block `block`, which must sit at `level`.
  std::vector<IndexBlockEntry> readBlock(std::uint16_t block, int level) {
    const std::string& path = info.path;
    if (block < 1 || block > info.fileBlocks)
      damaged(path, "block number " + std::to_string(block) + " outside the file's " +
                        std::to_string(info.fileBlocks) + " blocks");
    if (visited[block])
      damaged(path, "block " + std::to_string(block) + " is reached twice in the index tree");
    visited[block] = true;
    const std::uint64_t start =
        info.headerSize + static_cast<std::uint64_t>(block - 1) * info.blockSize;
    if (start + kDataBlockHeadSize > file.size())
      damaged(path, "block " + std::to_string(block) + " lies beyond the end of the file");
    std::uint8_t head[kDataBlockHeadSize];
    file.readAt(start, head, kDataBlockHeadSize);
    const std::int16_t lastOffset = readDataBlockHead(head).lastRecordOffset;
    if (lastOffset < 0)
      damaged(path, "index block " + std::to_string(block) + " of the tree holds no record");
    if (lastOffset % info.recordSize != 0)
      damaged(path, "index block " + std::to_string(block) + " has a record offset (" +
                        std::to_string(lastOffset) + ") that is not a multiple of the record size");
    const std::size_t count = static_cast<std::size_t>(lastOffset) / info.recordSize + 1;
    const std::size_t used = count * info.recordSize;
    if (kDataBlockHeadSize + used > info.blockSize)
      damaged(path, "index block " + std::to_string(block) + " claims more records than fit");
    // The original engine may leave the unused tail of the last block out of
    // the file; only the records themselves must be present.
    if (start + kDataBlockHeadSize + used > file.size())
      damaged(path,
              "index block " + std::to_string(block) + " is cut short by the end of the file");
    std::vector<std::uint8_t> data(used);
    file.readAt(start + kDataBlockHeadSize, data.data(), used);
    const std::size_t keyLen = info.keyLength();
    std::vector<IndexBlockEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* r = data.data() + i * info.recordSize;
      entries[i].key.assign(reinterpret_cast<const char*>(r), keyLen);
      entries[i].block = getDataShort(r + keyLen);
      entries[i].count = getDataShort(r + keyLen + 2);
    }
    totalRecords += static_cast<std::uint32_t>(count);
    if (level == 1) level1Records += static_cast<std::uint32_t>(count);
    return entries;
  }

  // Walks the subtree under `block`; returns the sum of its level-1 counts.
  std::uint64_t walk(std::uint16_t block, int level) {
    std::vector<IndexBlockEntry> entries = readBlock(block, level);
    std::uint64_t sum = 0;
    for (const IndexBlockEntry& e : entries) {
      if (level == 1) {
        if (e.block < 1 || (dataBlockLimit != 0 && e.block > dataBlockLimit))
          damaged(info.path, "index record points at data block " + std::to_string(e.block) +
                                 (dataBlockLimit != 0 ? " of " + std::to_string(dataBlockLimit)
                                                      : std::string()));
        sum += e.count;
        if (level1 != nullptr) level1->push_back(e);
      } else {
        const std::uint64_t below = walk(e.block, level - 1);
        // Counts above level 1 are the sums below them; a sum beyond the
        // 15 bits of a stored short is kept at the largest value.
        const std::uint64_t expected = std::min<std::uint64_t>(below, 0x7FFF);
        if (e.count != expected)
          damaged(info.path, "index record of block " + std::to_string(block) + " counts " +
                                 std::to_string(e.count) + " records where the blocks below hold " +
                                 std::to_string(below));
        sum += below;
      }
    }
    return sum;
  }
};

}  // namespace

std::size_t indexRecordsPerBlock(std::size_t blockSize, std::size_t keyLength) {
  return recordsPerBlock(blockSize, keyLength + kIndexRecordTail);
}

namespace {

// The index of a table whose records were all deleted, as the original
// engine leaves it: the header counts no index record, levels 0 (or 1), the
// root still 1, and either no block at all or blocks that hold no record
// (the root's last-record offset negative, old bytes after it). Such an
// index covers no record; whether that fits its table is the caller's
// check (verify compares it with the table's blocks).
bool isEmptiedIndex(const ReadableFile& f, const IndexTreeInfo& info) {
  if (info.numRecords != 0 || info.levels > 1) return false;
  if (info.fileBlocks == 0) return true;
  if (info.root < 1 || info.root > info.fileBlocks) return false;
  const std::uint64_t start =
      info.headerSize + static_cast<std::uint64_t>(info.root - 1) * info.blockSize;
  if (start + kDataBlockHeadSize > f.size()) return false;
  std::uint8_t head[kDataBlockHeadSize];
  f.readAt(start, head, kDataBlockHeadSize);
  return readDataBlockHead(head).lastRecordOffset < 0;
}

}  // namespace

IndexTreeInfo readIndexTree(const ReadableFile& f, std::vector<IndexBlockEntry>* level1,
                            std::uint32_t dataBlockLimit) {
  IndexTreeInfo info;
  info.path = f.path();
  if (level1 != nullptr) level1->clear();
  const std::uint64_t size = f.size();
  if (size < kFixedPartV3) damaged(info.path, "the file is too short for an index header");
  std::vector<std::uint8_t> h(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kIndexHeaderSize)));
  f.readAt(0, h.data(), h.size());

  info.recordSize = le16(&h[headerfield::kRecordSize]);
  info.headerSize = le16(&h[headerfield::kHeaderSize]);
  const std::uint8_t type = h[headerfield::kFileType];
  if (type != static_cast<std::uint8_t>(FileType::PrimaryIndex) &&
      type != static_cast<std::uint8_t>(FileType::SecondaryYnn) &&
      type != static_cast<std::uint8_t>(FileType::SecondaryYGn))
    damaged(info.path, "file type " + std::to_string(type) + " is not a primary index or .Y file");
  info.fileType = static_cast<FileType>(type);
  const std::uint8_t code = h[headerfield::kBlockSizeKiB];
  if (code < 1 || code > 32) damaged(info.path, "invalid block size code " + std::to_string(code));
  info.blockSize = std::size_t{code} * 1024;
  info.numRecords = le32(&h[headerfield::kNumRecords]);
  info.usedBlocks = le16(&h[headerfield::kNextBlock]);
  info.fileBlocks = le16(&h[headerfield::kFileBlocks]);
  info.firstBlock = le16(&h[headerfield::kFirstBlock]);
  info.lastBlock = le16(&h[headerfield::kLastBlock]);
  info.sequence = le16(&h[headerfield::kSequence]);
  info.root = le16(&h[treeheader::kRoot]);
  info.levels = h[treeheader::kLevels];
  const std::uint16_t numFields = le16(&h[headerfield::kNumFields]);
  info.sortOrder = h[headerfield::kSortOrder];
  info.tableChangeCount = h[treeheader::kTableChangeCount];
  info.versionId = h[headerfield::kVersion];

  if (numFields < 1 || numFields > kMaxIndexFields)
    damaged(info.path, "invalid number of key fields (" + std::to_string(numFields) + ")");
  const std::size_t fieldsEnd = kFixedPartV3 + 2 * std::size_t{numFields};
  if (info.headerSize < fieldsEnd || info.headerSize > size || fieldsEnd > h.size())
    damaged(info.path, "invalid header size " + std::to_string(info.headerSize));
  for (std::size_t i = 0; i < numFields; ++i) {
    const std::uint8_t t = h[kFixedPartV3 + 2 * i];
    const std::uint8_t s = h[kFixedPartV3 + 2 * i + 1];
    if (!validKeyField(t, s))
      damaged(info.path, "key field " + std::to_string(i + 1) + " has an invalid type or size");
    info.keyFields.push_back({static_cast<FieldType>(t), s});
  }
  if (info.recordSize != keyLengthOf(info.keyFields) + kIndexRecordTail)
    damaged(info.path,
            "record size " + std::to_string(info.recordSize) + " does not match the key fields");
  if (kDataBlockHeadSize + info.recordSize > info.blockSize)
    damaged(info.path, "an index record does not fit in a block");
  // The stored name follows the field descriptors and a 4-byte pointer.
  const std::size_t nameStart = fieldsEnd + 4;
  if (nameStart < std::min<std::size_t>(h.size(), info.headerSize)) {
    const std::size_t limit = std::min<std::size_t>(
        {h.size(), std::size_t{info.headerSize}, nameStart + tableNameField(info.versionId)});
    const auto* b = reinterpret_cast<const char*>(h.data() + nameStart);
    info.tableName.assign(b, strnlen(b, limit - nameStart));
  }

  if (info.firstBlock > info.fileBlocks || info.lastBlock > info.fileBlocks)
    damaged(info.path, "first or last block outside the file's blocks");
  if (isEmptiedIndex(f, info)) {
    if (level1 != nullptr) level1->clear();
    if (info.fileBlocks > 0) {
      info.treeBlocks.assign(info.fileBlocks + 1u, false);
      info.treeBlocks[info.root] = true;
    }
    return info;
  }
  if (info.fileBlocks == 0 || info.root == 0) {
    // An index of an empty table: a header and no tree.
    if (info.numRecords != 0 || info.root != 0)
      damaged(info.path, "the header counts " + std::to_string(info.numRecords) +
                             " records but the index has no blocks");
    return info;
  }
  if (info.levels < 1 || info.levels > kMaxLevels)
    damaged(info.path, "invalid number of index levels (" + std::to_string(info.levels) + ")");

  TreeReader reader{f, info, dataBlockLimit, std::vector<bool>(info.fileBlocks + 1u, false),
                    level1};
  const std::uint64_t covered = reader.walk(info.root, info.levels);
  if (info.numRecords < reader.level1Records || info.numRecords > reader.totalRecords)
    damaged(info.path, "the header counts " + std::to_string(info.numRecords) +
                           " index records, the tree holds " + std::to_string(reader.totalRecords));
  info.indexedRecords = static_cast<std::uint32_t>(covered);
  info.treeBlocks = std::move(reader.visited);
  return info;
}

std::vector<std::string> indexChainProblems(const ReadableFile& f, const IndexTreeInfo& info) {
  std::vector<std::string> problems;
  const std::string prefix =
      "Index file " + (info.path.empty() ? std::string("(unnamed)") : info.path) + ": ";
  const auto report = [&](const std::string& what) { problems.push_back(prefix + what); };
  const std::size_t n = info.fileBlocks;
  if (n == 0) return problems;

  // The links of every block whose header lies in the file.
  std::vector<std::uint16_t> next(n + 1, 0), prev(n + 1, 0);
  std::vector<bool> present(n + 1, false);
  std::size_t firstMissing = 0;
  for (std::size_t b = 1; b <= n; ++b) {
    const std::uint64_t start =
        info.headerSize + static_cast<std::uint64_t>(b - 1) * info.blockSize;
    if (start + kDataBlockHeadSize > f.size()) {
      if (firstMissing == 0) firstMissing = b;
      continue;
    }
    std::uint8_t head[kDataBlockHeadSize];
    f.readAt(start, head, sizeof head);
    const DataBlockHead links = readDataBlockHead(head);
    next[b] = links.next;
    prev[b] = links.previous;
    present[b] = true;
  }
  if (firstMissing != 0)
    report(firstMissing == n ? "block " + std::to_string(n) + " lies beyond the end of the file"
                             : "blocks " + std::to_string(firstMissing) + " to " +
                                   std::to_string(n) + " lie beyond the end of the file");

  // The chain from the header's first block, following the next links.
  std::vector<bool> onChain(n + 1, false);
  const std::uint16_t first = info.firstBlock;
  if (first == 0) {
    report("the header names no first block of the chain");
  } else if (first > n) {
    report("the header's first block " + std::to_string(first) + " lies outside the file's " +
           std::to_string(n) + " blocks");
  } else if (present[first]) {
    if (prev[first] != 0)
      report("the header's first block " + std::to_string(first) +
             " is not the start of the chain: its previous block is " +
             std::to_string(prev[first]));
    onChain[first] = true;
    std::uint16_t at = first;
    bool ended = false;
    while (present[at]) {
      const std::uint16_t to = next[at];
      if (to == 0) {
        ended = true;
        break;
      }
      if (to > n) {
        report("block " + std::to_string(at) + " names block " + std::to_string(to) +
               " as its next, outside the file's " + std::to_string(n) + " blocks");
        break;
      }
      if (onChain[to]) {
        report("the chain loops: block " + std::to_string(at) + " leads back to block " +
               std::to_string(to));
        break;
      }
      if (present[to] && prev[to] != at)
        report("block " + std::to_string(to) + " follows block " + std::to_string(at) +
               " on the chain but names block " + std::to_string(prev[to]) + " as its previous");
      onChain[to] = true;
      at = to;
    }
    if (ended && at != info.lastBlock)
      report("the header's last block is " + std::to_string(info.lastBlock) +
             " but the chain ends at block " + std::to_string(at));
  }

  // Only a block of the tree off the chain hides records from a reader
  // that walks it; the others off it are spare.
  const auto inTree = [&](std::size_t b) {
    return b < info.treeBlocks.size() && info.treeBlocks[b];
  };
  std::vector<std::size_t> off, pastUsed;
  for (std::size_t b = 1; b <= n; ++b) {
    if (inTree(b) && !onChain[b]) off.push_back(b);
    if (inTree(b) && b > info.usedBlocks) pastUsed.push_back(b);
  }
  if (!pastUsed.empty())
    report("block " + std::to_string(pastUsed.front()) + " of the index tree lies past the " +
           std::to_string(info.usedBlocks) + " blocks the header counts in use");
  if (!off.empty()) {
    std::string list;
    for (std::size_t i = 0; i < off.size() && i < 10; ++i)
      list += (i ? ", " : "") + std::to_string(off[i]);
    if (off.size() > 10) list += ", ...";
    report(off.size() == 1
               ? "block " + list + " is not on the block chain"
               : std::to_string(off.size()) + " blocks are not on the block chain: " + list);
  }
  return problems;
}

}  // namespace paradox
