// Reading, validating and writing the index files of a Paradox table (.PX,
// .XGn/.YGn, .Xnn/.Ynn). The byte layout is described in docs/index-format.md;
// the comments here say why the code does what it does.
#include "paradox/IndexFiles.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "paradox/Bytes.h"
#include "paradox/Errors.h"
#include "paradox/ExternalSort.h"
#include "paradox/FileSystem.h"
#include "paradox/SortOrder.h"
#include "paradox/Table.h"
#include "paradox/Value.h"

namespace paradox {
namespace {

constexpr std::size_t kIndexHeaderSize = 0x800;
constexpr std::size_t kBlockHeader = 6;
// Levels of a tree over at most 65535 blocks with at least 2 records a block.
constexpr int kMaxLevels = 16;
constexpr int kMaxIndexFields = 255;
// Bytes reserved for the stored table name: 79 before format 7, 261 since.
std::size_t tableNameField(std::uint8_t versionId) {
  return versionId >= 0x0C ? 261 : 79;
}

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw EDBEngineError("Index file " + (path.empty() ? std::string("(unnamed)") : path) + ": " +
                       what);
}

// Short fields of an index record are stored like record data: big-endian
// with the top bit flipped.
std::uint16_t getDataShort(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(be(p, 2) ^ 0x8000u);
}
void putDataShort(std::uint8_t* p, std::uint16_t v) {
  putBe(p, v ^ 0x8000u, 2);
}

// Whether a field of this type and descriptor size can be part of an index key.
bool validKeyField(std::uint8_t type, std::uint8_t size) {
  switch (static_cast<FieldType>(type)) {
    case FieldType::Alpha:
    case FieldType::Bytes:
      return size >= 1;
    case FieldType::Date:
    case FieldType::Long:
    case FieldType::Time:
    case FieldType::AutoInc:
      return size == 4;
    case FieldType::Short:
      return size == 2;
    case FieldType::Currency:
    case FieldType::Number:
    case FieldType::Timestamp:
      return size == 8;
    case FieldType::Logical:
      return size == 1;
    case FieldType::BCD:
      return size <= 32;
    default:
      return false;
  }
}

int keyLengthOf(const std::vector<IndexField>& fields) {
  int n = 0;
  for (const IndexField& f : fields) n += f.length();
  return n;
}

class ByteSink {
 public:
  explicit ByteSink(std::size_t size) : bytes_(size, 0) {}
  std::uint8_t* at(std::size_t off, std::size_t n) {
    if (off + n > bytes_.size()) bytes_.resize(off + n, 0);
    return bytes_.data() + off;
  }
  void u8(std::size_t off, std::uint8_t v) { *at(off, 1) = v; }
  void u16(std::size_t off, std::uint16_t v) { putLe16(at(off, 2), v); }
  void u32(std::size_t off, std::uint32_t v) { putLe32(at(off, 4), v); }
  void str(std::size_t off, std::string_view s) {
    if (!s.empty()) std::memcpy(at(off, s.size()), s.data(), s.size());
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// ---------------------------------------------------------------- reading

struct TreeReader {
  const ReadableFile& file;
  PrimaryIndexInfo& info;
  std::uint32_t dataBlockLimit;
  std::vector<bool> visited;
  std::vector<IndexBlockEntry>* level1;
  std::uint32_t totalRecords = 0;
  std::uint32_t level1Records = 0;

  // Reads the records of index block `block`, which must sit at `level`.
  std::vector<IndexBlockEntry> readBlock(std::uint16_t block, int level) {
    const std::string& path = info.path;
    if (block < 1 || block > info.fileBlocks)
      fail(path, "block number " + std::to_string(block) + " outside the file's " +
                     std::to_string(info.fileBlocks) + " blocks");
    if (visited[block])
      fail(path, "block " + std::to_string(block) + " is reached twice in the index tree");
    visited[block] = true;
    const std::uint64_t start =
        info.headerSize + static_cast<std::uint64_t>(block - 1) * info.blockSize;
    if (start + kBlockHeader > file.size())
      fail(path, "block " + std::to_string(block) + " lies beyond the end of the file");
    std::uint8_t head[kBlockHeader];
    file.readAt(start, head, kBlockHeader);
    const auto lastOffset = static_cast<std::int16_t>(le16(head + 4));
    if (lastOffset < 0)
      fail(path, "index block " + std::to_string(block) + " of the tree holds no record");
    if (lastOffset % info.recordSize != 0)
      fail(path, "index block " + std::to_string(block) + " has a record offset (" +
                     std::to_string(lastOffset) + ") that is not a multiple of the record size");
    const std::size_t count = static_cast<std::size_t>(lastOffset) / info.recordSize + 1;
    const std::size_t used = count * info.recordSize;
    if (kBlockHeader + used > info.blockSize)
      fail(path, "index block " + std::to_string(block) + " claims more records than fit");
    // The original engine may leave the unused tail of the last block out of
    // the file; only the records themselves must be present.
    if (start + kBlockHeader + used > file.size())
      fail(path, "index block " + std::to_string(block) + " is cut short by the end of the file");
    std::vector<std::uint8_t> data(used);
    file.readAt(start + kBlockHeader, data.data(), used);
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
          fail(info.path,
               "index record points at data block " + std::to_string(e.block) +
                   (dataBlockLimit != 0 ? " of " + std::to_string(dataBlockLimit) : std::string()));
        sum += e.count;
        if (level1 != nullptr) level1->push_back(e);
      } else {
        const std::uint64_t below = walk(e.block, level - 1);
        // Counts above level 1 are the sums below them; a sum beyond the
        // 15 bits of a stored short is kept at the largest value.
        const std::uint64_t expected = std::min<std::uint64_t>(below, 0x7FFF);
        if (e.count != expected)
          fail(info.path, "index record of block " + std::to_string(block) + " counts " +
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
  const std::size_t rec = keyLength + 6;
  return blockSize > kBlockHeader ? (blockSize - kBlockHeader) / rec : 0;
}

// ---------------------------------------------------------------- emptied

namespace {

// The index of a table whose records were all deleted, as the original
// engine leaves it: the header counts no index record, levels 0 (or 1), the
// root still 1, and either no block at all or blocks that hold no record
// (the root's last-record offset negative, old bytes after it). Such an
// index covers no record; whether that fits its table is the caller's
// check (verify compares it with the table's blocks).
bool isEmptiedIndex(const ReadableFile& f, const PrimaryIndexInfo& info) {
  if (info.numRecords != 0 || info.levels > 1) return false;
  if (info.fileBlocks == 0) return true;
  if (info.root < 1 || info.root > info.fileBlocks) return false;
  const std::uint64_t start =
      info.headerSize + static_cast<std::uint64_t>(info.root - 1) * info.blockSize;
  if (start + kBlockHeader > f.size()) return false;
  std::uint8_t head[kBlockHeader];
  f.readAt(start, head, kBlockHeader);
  return static_cast<std::int16_t>(le16(head + 4)) < 0;
}

}  // namespace

PrimaryIndexInfo readPrimaryIndex(const ReadableFile& f, std::vector<IndexBlockEntry>* level1,
                                  std::uint32_t dataBlockLimit) {
  PrimaryIndexInfo info;
  info.path = f.path();
  if (level1 != nullptr) level1->clear();
  const std::uint64_t size = f.size();
  if (size < 0x58) fail(info.path, "the file is too short for an index header");
  std::vector<std::uint8_t> h(static_cast<std::size_t>(std::min<std::uint64_t>(size, 0x800)));
  f.readAt(0, h.data(), h.size());

  info.recordSize = le16(&h[0x00]);
  info.headerSize = le16(&h[0x02]);
  const std::uint8_t type = h[0x04];
  if (type != static_cast<std::uint8_t>(FileType::PrimaryIndex) &&
      type != static_cast<std::uint8_t>(FileType::SecondaryYnn) &&
      type != static_cast<std::uint8_t>(FileType::SecondaryYGn))
    fail(info.path, "file type " + std::to_string(type) + " is not a primary index or .Y file");
  info.fileType = static_cast<FileType>(type);
  const std::uint8_t code = h[0x05];
  if (code < 1 || code > 32) fail(info.path, "invalid block size code " + std::to_string(code));
  info.blockSize = std::size_t{code} * 1024;
  info.numRecords = le32(&h[0x06]);
  info.fileBlocks = le16(&h[0x0C]);
  info.firstBlock = le16(&h[0x0E]);
  info.lastBlock = le16(&h[0x10]);
  info.sequence = le16(&h[0x12]);
  info.root = le16(&h[0x1E]);
  info.levels = h[0x20];
  const std::uint16_t numFields = le16(&h[0x21]);
  info.sortOrder = h[0x29];
  info.tableChangeCount = h[0x2C];
  info.versionId = h[0x39];

  if (numFields < 1 || numFields > kMaxIndexFields)
    fail(info.path, "invalid number of key fields (" + std::to_string(numFields) + ")");
  const std::size_t fieldsEnd = 0x58 + 2 * std::size_t{numFields};
  if (info.headerSize < fieldsEnd || info.headerSize > size || fieldsEnd > h.size())
    fail(info.path, "invalid header size " + std::to_string(info.headerSize));
  for (std::size_t i = 0; i < numFields; ++i) {
    const std::uint8_t t = h[0x58 + 2 * i];
    const std::uint8_t s = h[0x58 + 2 * i + 1];
    if (!validKeyField(t, s))
      fail(info.path, "key field " + std::to_string(i + 1) + " has an invalid type or size");
    info.keyFields.push_back({static_cast<FieldType>(t), s});
  }
  if (info.recordSize != keyLengthOf(info.keyFields) + 6)
    fail(info.path,
         "record size " + std::to_string(info.recordSize) + " does not match the key fields");
  if (kBlockHeader + info.recordSize > info.blockSize)
    fail(info.path, "an index record does not fit in a block");
  // The stored name follows the field descriptors and a 4-byte pointer.
  const std::size_t nameStart = fieldsEnd + 4;
  if (nameStart < std::min<std::size_t>(h.size(), info.headerSize)) {
    const std::size_t limit = std::min<std::size_t>(
        {h.size(), std::size_t{info.headerSize}, nameStart + tableNameField(info.versionId)});
    const auto* b = reinterpret_cast<const char*>(h.data() + nameStart);
    info.tableName.assign(b, strnlen(b, limit - nameStart));
  }

  if (info.firstBlock > info.fileBlocks || info.lastBlock > info.fileBlocks)
    fail(info.path, "first or last block outside the file's blocks");
  if (isEmptiedIndex(f, info)) {
    if (level1 != nullptr) level1->clear();
    return info;
  }
  if (info.fileBlocks == 0 || info.root == 0) {
    // An index of an empty table: a header and no tree.
    if (info.numRecords != 0 || info.root != 0)
      fail(info.path, "the header counts " + std::to_string(info.numRecords) +
                          " records but the index has no blocks");
    return info;
  }
  if (info.levels < 1 || info.levels > kMaxLevels)
    fail(info.path, "invalid number of index levels (" + std::to_string(info.levels) + ")");

  TreeReader reader{f, info, dataBlockLimit, std::vector<bool>(info.fileBlocks + 1u, false),
                    level1};
  const std::uint64_t covered = reader.walk(info.root, info.levels);
  if (info.numRecords < reader.level1Records || info.numRecords > reader.totalRecords)
    fail(info.path, "the header counts " + std::to_string(info.numRecords) +
                        " index records, the tree holds " + std::to_string(reader.totalRecords));
  info.indexedRecords = static_cast<std::uint32_t>(covered);
  return info;
}

std::vector<std::string> indexChainProblems(const ReadableFile& f, const PrimaryIndexInfo& info) {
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
    if (start + kBlockHeader > f.size()) {
      if (firstMissing == 0) firstMissing = b;
      continue;
    }
    std::uint8_t head[4];
    f.readAt(start, head, sizeof head);
    next[b] = le16(head);
    prev[b] = le16(head + 2);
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

  std::vector<std::size_t> off;
  for (std::size_t b = 1; b <= n; ++b)
    if (!onChain[b]) off.push_back(b);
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

// ---------------------------------------------------------------- writing

void writePrimaryIndex(WritableFile& out, const PrimaryIndexLayout& layout,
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
  const std::size_t recSize = keyLen + 6;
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
  const auto nBlocks = static_cast<std::uint16_t>(blocks.size());

  ByteSink h(kIndexHeaderSize);
  h.u16(0x00, static_cast<std::uint16_t>(recSize));
  h.u16(0x02, kIndexHeaderSize);
  h.u8(0x04, static_cast<std::uint8_t>(layout.fileType));
  h.u8(0x05, layout.blockSizeKiB);
  h.u32(0x06, totalRecords);
  h.u16(0x0A, nBlocks);
  h.u16(0x0C, nBlocks);
  h.u16(0x0E, nBlocks ? 1 : 0);
  h.u16(0x10, nBlocks);
  h.u16(0x12, layout.sequence);
  h.u16(0x1E, nBlocks ? 1 : 0);  // the root
  h.u8(0x20, levels);
  h.u16(0x21, static_cast<std::uint16_t>(layout.keyFields.size()));
  h.u8(0x29, layout.sortOrder);
  h.u8(0x2C, layout.tableChangeCount);
  // Format 4 files keep a change counter of their own here, 1 when built.
  if (layout.versionId < 0x0A) h.u8(0x2D, 1);
  h.u8(0x39, layout.versionId);
  h.u16(0x3A, nBlocks);
  h.u8(0x49, 1);
  std::size_t off = 0x58;
  for (const IndexField& k : layout.keyFields) {
    h.u8(off++, static_cast<std::uint8_t>(k.type));
    h.u8(off++, k.descSize);
  }
  off += 4;  // the in-memory pointer to the name
  const std::size_t nameField = tableNameField(layout.versionId);
  h.str(off, std::string_view(layout.tableName).substr(0, nameField - 1));
  off += nameField;
  h.u16(0x51, static_cast<std::uint16_t>(off));
  out.append(h.bytes().data(), h.bytes().size());

  // Every block is on one chain in block order, as the original engine
  // leaves a freshly built index; readers that walk the chain (pxlib) see
  // the whole file.
  std::vector<std::uint8_t> buf(blockSize);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::vector<IndexBlockEntry>& b = blocks[i];
    std::fill(buf.begin(), buf.end(), 0);
    putLe16(&buf[0], static_cast<std::uint16_t>(i + 1 < blocks.size() ? i + 2 : 0));
    putLe16(&buf[2], static_cast<std::uint16_t>(i));
    putLe16(&buf[4], static_cast<std::uint16_t>((b.size() - 1) * recSize));
    std::uint8_t* r = &buf[kBlockHeader];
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

// ---------------------------------------------------------------- secondary

namespace {

constexpr char kHintFieldName[] = "Blk Num";

std::string hexByte(std::uint8_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[v >> 4], kDigits[v & 0x0F]};
}

// A NUL-terminated string at `off`, ending before `end`; advances `off`.
std::string cString(const std::vector<std::uint8_t>& h, std::size_t& off, std::size_t end,
                    const std::string& path, const char* what) {
  const std::size_t start = off;
  while (off < end && h[off] != 0) ++off;
  if (off >= end) fail(path, std::string("the header ends inside the ") + what);
  std::string s(reinterpret_cast<const char*>(h.data() + start), off - start);
  ++off;
  return s;
}

// The flags byte (offset 0x55) of a format-7 .X file: independent bits, as
// the real files show (0x01 and 0x21 case-insensitive indexes whose values
// are stored upper-cased, 0x11 a descending one whose values are too).
constexpr std::uint8_t kIndexCaseInsensitive = 0x01;
constexpr std::uint8_t kIndexDescending = 0x10;
constexpr std::uint8_t kIndexUnique = 0x20;

// The field numbers of the header mark a descending field with their top
// bit (SearchIndex.XG1, descending on field 3, lists 0x8003).
constexpr std::uint16_t kDescendingField = 0x8000;

std::uint8_t indexFlagsByte(const SecondaryIndexDef& d) {
  bool descending = false;
  for (std::size_t i = 0; i < d.fieldNumbers.size(); ++i) descending |= d.fieldDescending(i);
  return static_cast<std::uint8_t>((d.caseInsensitive ? kIndexCaseInsensitive : 0) |
                                   (descending ? kIndexDescending : 0) |
                                   (d.unique ? kIndexUnique : 0));
}

}  // namespace

SecondaryIndexDef readSecondaryIndexDef(const ReadableFile& xFile, int tableKeyFields) {
  const std::string& path = xFile.path();
  const std::uint64_t size = xFile.size();
  if (size < 0x78) fail(path, "the file is too short for a secondary index header");
  std::uint8_t fixed[0x78];
  xFile.readAt(0, fixed, sizeof fixed);
  const std::uint16_t headerSize = le16(fixed + 0x02);
  if (headerSize < 0x78 || headerSize > size)
    fail(path, "invalid header size " + std::to_string(headerSize));
  std::vector<std::uint8_t> h(headerSize);
  xFile.readAt(0, h.data(), h.size());
  const std::uint8_t type = h[0x04];
  SecondaryIndexDef d;
  switch (static_cast<FileType>(type)) {
    case FileType::SecondaryXnn:
      d.composite = false;
      d.maintained = false;
      break;
    case FileType::SecondaryXnnInc:
      d.composite = false;
      d.maintained = true;
      break;
    case FileType::SecondaryXGn:
      d.composite = true;
      d.maintained = false;
      break;
    case FileType::SecondaryXGnInc:
      d.composite = true;
      d.maintained = true;
      break;
    default:
      fail(path, "file type " + std::to_string(type) + " is not a secondary index .X file");
  }
  const std::uint8_t versionId = h[0x39];
  if (versionId < 5) fail(path, "secondary indexes of format 3 tables are not supported");
  const std::uint16_t nf = le16(&h[0x21]);
  const std::uint16_t keyed = le16(&h[0x23]);
  if (nf < 2 || nf > kMaxIndexFields || keyed + 1u != nf)
    fail(path, "invalid field counts (" + std::to_string(nf) + " fields, " + std::to_string(keyed) +
                   " key fields)");
  std::size_t off = 0x78;
  if (off + 2u * nf > h.size()) fail(path, "the header ends inside the field descriptors");
  std::vector<IndexField> fields;
  for (std::size_t i = 0; i < nf; ++i, off += 2) {
    if (!validKeyField(h[off], h[off + 1]))
      fail(path, "field " + std::to_string(i + 1) + " has an invalid type or size");
    fields.push_back({static_cast<FieldType>(h[off]), h[off + 1]});
  }
  if (fields.back().type != FieldType::Short) fail(path, "the last field is not the block number");
  off += 4 + 4u * nf + tableNameField(versionId);  // pointers and the stored table name
  if (off > h.size()) fail(path, "the header ends inside the table name");
  for (std::size_t i = 0; i < nf; ++i) cString(h, off, h.size(), path, "field names");
  if (off + 2u * nf > h.size()) fail(path, "the header ends inside the field numbers");
  std::vector<int> numbers;
  for (std::size_t i = 0; i < nf; ++i, off += 2) numbers.push_back(le16(&h[off]));
  cString(h, off, h.size(), path, "sort order name");
  if (d.composite) d.name = cString(h, off, h.size(), path, "index name");

  // The numbers list the table's fields for the indexed fields; the primary
  // key fields and the block number that follow carry their own positions in
  // this file (1-based). The indexed fields end where that run starts.
  std::size_t indexed = nf - 1;
  if (tableKeyFields >= 0 && static_cast<std::size_t>(tableKeyFields) + 1 < nf) {
    indexed = nf - 1 - static_cast<std::size_t>(tableKeyFields);
    for (std::size_t i = indexed; i + 1 < nf; ++i)
      if (numbers[i] != static_cast<int>(i + 1))
        fail(path, "the primary key fields do not follow the indexed fields");
  } else {
    while (indexed > 1 && numbers[indexed - 1] == static_cast<int>(indexed)) --indexed;
  }
  if (!d.composite) indexed = 1;
  bool anyMarked = false;
  for (std::size_t i = 0; i < indexed; ++i) {
    const int number = numbers[i] & ~kDescendingField;
    if (number < 1) fail(path, "invalid field number " + std::to_string(numbers[i]));
    d.fieldNumbers.push_back(number);
    d.descendingFields.push_back((numbers[i] & kDescendingField) != 0);
    anyMarked |= d.descendingFields.back();
  }
  // Without marked fields, the index's flag (below) says it for all.
  if (!anyMarked) d.descendingFields.clear();
  if (versionId >= 0x0C) {
    // A flag this engine does not know would be lost, or the index built in
    // an order its engine does not search by: such an index is refused.
    const std::uint8_t flags = h[0x55];
    if ((flags & ~(kIndexCaseInsensitive | kIndexDescending | kIndexUnique)) != 0)
      fail(path, "unknown index flags 0x" + hexByte(flags) + " at offset 0x55");
    d.caseInsensitive = (flags & kIndexCaseInsensitive) != 0;
    d.descending = (flags & kIndexDescending) != 0;
    d.unique = (flags & kIndexUnique) != 0;
  }
  return d;
}

std::string secondaryIndexExtension(const SecondaryIndexDef& def, int slot, bool yFile) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string ext(1, yFile ? 'Y' : 'X');
  if (def.composite) {
    if (slot < 0 || slot > 15)
      throw EDBEngineError("Too many secondary indexes (slot " + std::to_string(slot) + ")");
    ext += 'G';
    ext += kHex[slot];
  } else {
    const int n = def.fieldNumbers.empty() ? 0 : def.fieldNumbers.front();
    if (n < 1 || n > 255) throw EDBEngineError("Invalid field number for a secondary index");
    ext += kHex[n / 16];
    ext += kHex[n % 16];
  }
  return ext;
}

namespace {

std::uint64_t mix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

// Adds two independent 64-bit hashes of `bytes` to `sums`. Sums do not
// depend on the order things are added in: two lists with the same items
// give the same sums, and two that differ give different ones but with a
// chance of one in 2^64 per lane.
void addFingerprint(std::uint64_t (&sums)[2], std::string_view bytes) {
  std::uint64_t a = 0x9E3779B97F4A7C15ull ^ bytes.size(), b = 0xC2B2AE3D27D4EB4Full + bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    a = mix64(a ^ w);
    b = mix64(b + (w ^ 0x5851F42D4C957F2Dull));
  }
  std::uint64_t w = 0;
  std::memcpy(&w, bytes.data() + i, bytes.size() - i);
  sums[0] += mix64(a ^ w ^ 0x1);
  sums[1] += mix64(b + (w ^ 0x2));
}

}  // namespace

struct SecondaryIndexBuilder::Part {
  int fieldIndex;  // 0-based in the table
  bool indexed;
  bool descending = false;
};

SecondaryIndexBuilder::SecondaryIndexBuilder(const SecondaryIndexTable& table,
                                             const SecondaryIndexDef& def, int slot,
                                             const SortOrder& order, const SortScratch& scratch)
    : table_(table), def_(def), slot_(slot), order_(order) {
  const std::string path = table.baseName + "." + secondaryIndexExtension(def, slot, false);
  if (table.versionId < 5) fail(path, "secondary indexes need a table of format 4 or later");
  if (def.fieldNumbers.empty()) fail(path, "a secondary index needs at least one field");
  if (!def.composite && def.fieldNumbers.size() != 1)
    fail(path, "a single-field secondary index has one field");
  if (table.keyFieldCount < 0 || table.keyFieldCount > static_cast<int>(table.fields.size()))
    fail(path, "invalid primary key field count");
  if (table.blockSizeKiB < 1 || table.blockSizeKiB > 32) fail(path, "invalid block size");
  const std::size_t blockSize = std::size_t{table.blockSizeKiB} * 1024;

  // The .X record: the indexed fields, the primary key, the block number.
  for (const IndexTableField& f : table.fields) {
    offsets_.push_back(recordLength_);
    recordLength_ += static_cast<std::size_t>(f.field.length());
  }
  for (int n : def.fieldNumbers) {
    if (n < 1 || n > static_cast<int>(table.fields.size()))
      fail(path, "the index names field " + std::to_string(n) + ", which the table lacks");
    parts_.push_back({n - 1, true, def.fieldDescending(parts_.size())});
  }
  indexedParts_ = parts_.size();
  for (int i = 0; i < table.keyFieldCount; ++i) parts_.push_back({i, false});
  for (const Part& p : parts_) {
    const IndexField& f = table.fields[static_cast<std::size_t>(p.fieldIndex)].field;
    if (!validKeyField(static_cast<std::uint8_t>(f.type), f.descSize))
      fail(path, "field " + table.fields[static_cast<std::size_t>(p.fieldIndex)].name +
                     " cannot be indexed");
    xFields_.push_back(f);
  }
  keyLength_ = static_cast<std::size_t>(keyLengthOf(xFields_));
  xFields_.push_back({FieldType::Short, 2});
  xRecordSize_ = keyLength_ + 2;
  perBlock_ = blockSize > kBlockHeader ? (blockSize - kBlockHeader) / xRecordSize_ : 0;
  if (perBlock_ < 1) fail(path, "an index record does not fit in a block");
  sorter_ = std::make_unique<ExternalSorter>(scratch.fs ? *scratch.fs : FileSystem::real(),
                                             scratch.dir, scratch.stem, scratch.memoryBudget);
}

SecondaryIndexBuilder::~SecondaryIndexBuilder() = default;

void SecondaryIndexBuilder::add(std::string_view record, std::uint16_t block) {
  if (record.size() < recordLength_) fail(table_.baseName, "a record is shorter than the table's");
  xRecord_.clear();
  for (const Part& p : parts_) {
    const auto fi = static_cast<std::size_t>(p.fieldIndex);
    const auto len = static_cast<std::size_t>(table_.fields[fi].field.length());
    const std::size_t at = xRecord_.size();
    xRecord_.append(record.substr(offsets_[fi], len));
    // A case-insensitive index keeps its Alpha values upper-cased.
    if (p.indexed && def_.caseInsensitive && table_.fields[fi].field.type == FieldType::Alpha) {
      order_.upperCase(xRecord_.data() + at, len);
    }
  }
  if (oldX_) {
    ++added_;
    addFingerprint(fingerprint_, xRecord_);
    return;
  }
  sortKey_.clear();
  sortKeyOf(xRecord_, sortKey_);
  std::uint8_t hint[2];
  putDataShort(hint, block);
  xRecord_.append(reinterpret_cast<const char*>(hint), 2);
  sorter_->add(sortKey_, xRecord_);
}

// Alpha fields weigh by the table's sort order (a case-insensitive index's
// values as upper-cased in its records), the rest compare as stored, which
// orders them.
// `x` holds the fields of parts_ from `firstPart` on, as stored; the key of
// those before `endPart` is appended to `out`.
void SecondaryIndexBuilder::sortKeyOf(std::string_view x, std::string& out, std::size_t firstPart,
                                      std::size_t endPart) const {
  std::size_t at = 0;
  for (std::size_t i = firstPart; i < std::min(endPart, parts_.size()); ++i) {
    const Part& p = parts_[i];
    const IndexField& f = table_.fields[static_cast<std::size_t>(p.fieldIndex)].field;
    const auto len = static_cast<std::size_t>(f.length());
    if (at + len > x.size())
      fail(table_.baseName, "an index record is shorter than the index's fields");
    const std::string_view v = x.substr(at, len);
    // The values of a case-insensitive index are upper-cased in the record
    // already, and are ordered as they are stored.
    const std::size_t from = out.size();
    if (f.type == FieldType::Alpha)
      order_.sortKey(v, false, out);
    else
      out.append(v);
    // A descending index runs its values backwards, records with equal
    // values still by their key. The keys of a field are prefix-free (fixed
    // widths, or the order's prefix-free Alpha keys), so the first byte in
    // which two differ decides, and inverting every byte reverses the order.
    if (p.descending)
      for (std::size_t i = from; i < out.size(); ++i)
        out[i] = static_cast<char>(~static_cast<unsigned char>(out[i]));
    at += len;
  }
}

std::string SecondaryIndexBuilder::describe(std::string_view x, std::size_t firstPart,
                                            std::size_t endPart) const {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < endPart && i < parts_.size(); ++i) {
    const IndexTableField& tf = table_.fields[static_cast<std::size_t>(parts_[i].fieldIndex)];
    const auto len = static_cast<std::size_t>(tf.field.length());
    if (at + len > x.size()) break;
    if (i >= firstPart) {
      const FieldDesc f{tf.name, tf.field.type, tf.field.descSize};
      std::string text;
      try {
        text = formatField(f, reinterpret_cast<const std::uint8_t*>(x.data() + at), table_.codePage,
                           nullptr);
      } catch (const EDatabaseError&) {
        text = "?";
      }
      if (!out.empty()) out += ", ";
      out += f.type == FieldType::Alpha || text.empty() ? "\"" + text + "\"" : text;
    }
    at += len;
  }
  return out;
}

void SecondaryIndexBuilder::checkUnique(std::string_view x) {
  if (!def_.unique) return;
  uniqueKey_.clear();
  sortKeyOf(x, uniqueKey_, 0, indexedParts_);
  if (uniqueSeen_ && uniqueKey_ == previousUniqueKey_) {
    const std::string file = table_.baseName + "." + secondaryIndexExtension(def_, slot_, false);
    std::string message = "Key violation in the unique index " +
                          (def_.name.empty() ? file : def_.name + " (" + file + ")") +
                          " of table " + table_.baseName + ": the value (" +
                          describe(x, 0, indexedParts_) + ") occurs more than once";
    if (indexedParts_ < parts_.size())
      message += ", in the records with the keys (" +
                 describe(previousUniqueRecord_, indexedParts_, parts_.size()) + ") and (" +
                 describe(x, indexedParts_, parts_.size()) + ")";
    throw EDBEngineError(message);
  }
  uniqueSeen_ = true;
  previousUniqueKey_.swap(uniqueKey_);
  previousUniqueRecord_.assign(x);
}

void SecondaryIndexBuilder::followOrderOf(std::unique_ptr<TableReader> oldX) {
  if (added_ > 0 || sorter_->size() > 0)
    throw EDBEngineError("internal error: an index's order is chosen after its records came");
  // Without a primary key nothing tells which block a record is in.
  if (table_.keyFieldCount > 0) oldX_ = std::move(oldX);
}

bool SecondaryIndexBuilder::finishesOnAnyThread() const {
  return oldX_ && oldX_->readsFromAnyThread();
}

void SecondaryIndexBuilder::finishInOldOrder(const std::function<void(std::string_view)>& put,
                                             const std::vector<WrittenBlock>& blocks) {
  const TableHeader& old = oldX_->header();
  auto mismatch = [&](const std::string& why) {
    throw IndexOrderMismatch("The index " + old.path + " does not agree with its table: " + why);
  };
  bool sameLayout = old.recordSize == xRecordSize_ && old.fields.size() == xFields_.size();
  for (std::size_t i = 0; sameLayout && i < xFields_.size(); ++i)
    sameLayout =
        old.fields[i].type == xFields_[i].type && old.fields[i].descSize == xFields_[i].descSize;
  if (!sameLayout) mismatch("its records have another layout");
  if (old.numRecords != added_) mismatch("it counts another number of records");

  // An index record's sort key ends with that of its primary key. The
  // record lives in the last block whose first record's key is not after
  // its own.
  std::size_t keyParts = 0, keyAt = 0;
  for (const Part& p : parts_) {
    if (!p.indexed) break;
    ++keyParts;
    keyAt += static_cast<std::size_t>(
        table_.fields[static_cast<std::size_t>(p.fieldIndex)].field.length());
  }
  // The first keys' leading 8 bytes as numbers that order like them settle
  // most of the search without touching the keys.
  std::vector<std::string> firstKeys(blocks.size());
  std::vector<std::uint64_t> firstPrefixes(blocks.size());
  std::vector<std::uint16_t> numbers(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].firstKey.size() != keyLength_ - keyAt)
      throw EDBEngineError("internal error: a block's first key has another length");
    sortKeyOf(blocks[i].firstKey, firstKeys[i], keyParts);
    firstPrefixes[i] = keyPrefix(firstKeys[i]);
    numbers[i] = blocks[i].number;
  }
  // The number of blocks whose first key is not after `k`. The records come
  // in random key order, so the search must touch little memory: the range
  // of the prefixes is cut into as many equal buckets as there are blocks
  // (rounded up to a power of two), each knowing its first block. Keys
  // spread evenly (numbers, dates) find their block in a step or two;
  // crowded buckets are searched like the whole list would be.
  const std::size_t n = firstPrefixes.size();
  const std::uint64_t least = n ? firstPrefixes.front() : 0, most = n ? firstPrefixes.back() : 0;
  unsigned shift = 0;
  while (shift < 63 && ((most - least) >> shift) >= std::max<std::uint64_t>(n, 1)) ++shift;
  const std::size_t buckets = n ? static_cast<std::size_t>((most - least) >> shift) + 1 : 0;
  std::vector<std::uint32_t> bucketStart(buckets + 1, static_cast<std::uint32_t>(n));
  for (std::size_t i = n; i-- > 0;)
    bucketStart[static_cast<std::size_t>((firstPrefixes[i] - least) >> shift)] =
        static_cast<std::uint32_t>(i);
  for (std::size_t b = buckets; b-- > 0;)
    bucketStart[b] = std::min(bucketStart[b], bucketStart[b + 1]);
  const auto blocksUpTo = [&](std::string_view k) {
    const std::uint64_t p = keyPrefix(k);
    if (n == 0 || p < least) return std::size_t{0};
    if (p > most) return n;
    const auto bucket = static_cast<std::size_t>((p - least) >> shift);
    const auto from = firstPrefixes.begin() + bucketStart[bucket];
    const auto to = firstPrefixes.begin() + bucketStart[bucket + 1];
    const auto hi = static_cast<std::size_t>(std::upper_bound(from, to, p) - firstPrefixes.begin());
    if (hi == 0 || firstPrefixes[hi - 1] != p) return hi;
    // Keys with the same prefix (all in this bucket) are told apart by the
    // whole key.
    const auto lo = static_cast<std::size_t>(
        std::lower_bound(from, firstPrefixes.begin() + static_cast<std::ptrdiff_t>(hi), p) -
        firstPrefixes.begin());
    return static_cast<std::size_t>(
        std::upper_bound(firstKeys.begin() + static_cast<std::ptrdiff_t>(lo),
                         firstKeys.begin() + static_cast<std::ptrdiff_t>(hi), k) -
        firstKeys.begin());
  };

  std::uint64_t seen = 0;
  std::uint64_t sums[2] = {0, 0};
  std::string key, previous, x(xRecordSize_, '\0');
  bool writing = false;
  try {
    oldX_->forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
      const std::string_view entry(reinterpret_cast<const char*>(r), keyLength_);
      // The sort key: the indexed fields', then the primary key's.
      key.clear();
      sortKeyOf(entry, key, 0, keyParts);
      const std::size_t pkAt = key.size();
      sortKeyOf(entry.substr(keyAt), key, keyParts);
      if (seen > 0 && !(previous < key)) mismatch("its records are not in order");
      // A value a unique index repeats: whether the table's records repeat
      // it is told only once the old file proves to hold exactly them, so
      // this too sends the index to be sorted afresh, which then says so.
      checkUnique(entry);
      addFingerprint(sums, entry);
      const std::size_t upTo = blocksUpTo(std::string_view(key).substr(pkAt));
      previous.swap(key);
      if (upTo == 0) mismatch("a record's key comes before the table's first");
      const std::uint16_t number = numbers[upTo - 1];
      std::memcpy(x.data(), entry.data(), keyLength_);
      putDataShort(reinterpret_cast<std::uint8_t*>(x.data() + keyLength_), number);
      ++seen;
      writing = true;
      put(x);
      writing = false;
    });
  } catch (const IndexOrderMismatch&) {
    throw;
  } catch (const EDatabaseError& e) {
    // A failure to write the new file is the caller's; one to read the old
    // file only means its order cannot be used.
    if (writing) throw;
    mismatch(e.what());
  }
  if (seen != added_ || sums[0] != fingerprint_[0] || sums[1] != fingerprint_[1])
    mismatch("its records are not those of the table");
  oldX_.reset();
}

void SecondaryIndexBuilder::finish(WritableFile& xOut, WritableFile& yOut,
                                   const SecondaryIndexTable& table, std::uint32_t updateTime,
                                   const std::vector<WrittenBlock>* blocks) {
  const std::string& path = xOut.path();
  if (table.fields.size() != table_.fields.size() || table.keyFieldCount != table_.keyFieldCount ||
      table.blockSizeKiB != table_.blockSizeKiB)
    fail(path, "the table's layout changed while its index was built");
  if (oldX_ && blocks == nullptr)
    throw EDBEngineError("internal error: an index that follows its old order needs the blocks");
  const std::uint64_t recordCount = oldX_ ? added_ : sorter_->size();
  const std::size_t blockSize = std::size_t{table.blockSizeKiB} * 1024;
  const std::uint64_t nBlocksWide = (recordCount + perBlock_ - 1) / perBlock_;
  if (nBlocksWide > 0xFFFF) fail(path, "the secondary index needs more than 65535 blocks");
  if (recordCount > 0xFFFFFFFFu) fail(path, "the table has too many records for an index");
  const auto nBlocks = static_cast<std::uint16_t>(nBlocksWide);
  const SecondaryIndexDef& def = def_;
  const std::vector<IndexField>& xFields = xFields_;
  const std::size_t xRecSize = xRecordSize_;
  const std::size_t keyLen = keyLength_;
  const int slot = slot_;

  // The header of the .X: a data file's, format 4 and later.
  const bool v7 = table.versionId >= 0x0C;
  const auto nf = static_cast<std::uint16_t>(xFields.size());
  const std::string tableName = table.baseName + "." + secondaryIndexExtension(def, slot, false);
  std::vector<std::string> names;
  for (const Part& p : parts_)
    names.push_back(table.fields[static_cast<std::size_t>(p.fieldIndex)].name);
  names.push_back(kHintFieldName);
  std::vector<std::uint16_t> numbers;
  for (std::size_t i = 0; i < parts_.size(); ++i)
    numbers.push_back(parts_[i].indexed ? static_cast<std::uint16_t>(
                                              (parts_[i].fieldIndex + 1) |
                                              (parts_[i].descending ? kDescendingField : 0))
                                        : static_cast<std::uint16_t>(i + 1));
  numbers.push_back(nf);

  ByteSink h(kIndexHeaderSize);
  std::size_t off = 0x78;
  for (const IndexField& f : xFields) {
    h.u8(off++, static_cast<std::uint8_t>(f.type));
    h.u8(off++, f.descSize);
  }
  off += 4 + 4u * nf;  // in-memory pointers: the name, each field name
  const std::size_t nameField = tableNameField(table.versionId);
  h.str(off, std::string_view(tableName).substr(0, nameField - 1));
  off += nameField;
  for (const std::string& n : names) {
    h.str(off, n);
    off += n.size() + 1;
  }
  const std::size_t numbersAt = off;
  for (std::uint16_t n : numbers) {
    h.u16(off, n);
    off += 2;
  }
  const std::size_t sortNameAt = off;
  h.str(off, table.sortOrderName);
  off += table.sortOrderName.size() + 1;
  std::size_t indexNameAt = 0;
  if (def.composite) {
    indexNameAt = off;
    h.str(off, def.name);
    off += def.name.size() + 1;
  }
  if (off > 0xFFFF) fail(path, "the header grows too large");
  const std::size_t headerSize = (off + kIndexHeaderSize - 1) / kIndexHeaderSize * kIndexHeaderSize;
  h.at(0, headerSize);

  h.u16(0x00, static_cast<std::uint16_t>(xRecSize));
  h.u16(0x02, static_cast<std::uint16_t>(headerSize));
  h.u8(0x04,
       static_cast<std::uint8_t>(
           def.composite ? (def.maintained ? FileType::SecondaryXGnInc : FileType::SecondaryXGn)
                         : (def.maintained ? FileType::SecondaryXnnInc : FileType::SecondaryXnn)));
  h.u8(0x05, table.blockSizeKiB);
  h.u32(0x06, static_cast<std::uint32_t>(recordCount));
  h.u16(0x0A, nBlocks);
  h.u16(0x0C, nBlocks);
  h.u16(0x0E, nBlocks ? 1 : 0);
  h.u16(0x10, nBlocks);
  const auto xSequence = static_cast<std::uint16_t>(table.sequence + 2 + 2 * slot);
  h.u16(0x12, xSequence);
  h.u8(0x15, static_cast<std::uint8_t>(def.fieldNumbers.front()));
  h.u16(0x21, nf);
  h.u16(0x23, static_cast<std::uint16_t>(nf - 1));
  h.u32(0x25, 0xFF00FF00u);
  h.u8(0x29, table.sortOrder);
  h.u8(0x2C, 0xFF);
  h.u8(0x2D, table.changeCount1);
  h.u8(0x2E, table.changeCount2);
  h.u8(0x2F, table.changeCount1);
  h.u8(0x39, table.versionId);
  h.u16(0x3A, nBlocks);
  h.u8(0x3E, 0x1F);
  h.u8(0x3F, 0x0F);
  h.u16(0x51, static_cast<std::uint16_t>(off));
  if (v7) h.u8(0x55, indexFlagsByte(def));
  h.u8(0x56, 0x20);
  h.u16(0x58, static_cast<std::uint16_t>(0x0100 | table.versionId));
  h.u16(0x5A, static_cast<std::uint16_t>(0x0100 | table.versionId));
  h.u32(0x60, updateTime);
  h.u16(0x64, static_cast<std::uint16_t>(nf + 1));
  h.u16(0x66, static_cast<std::uint16_t>(numbersAt - 0x58));
  h.u16(0x68, static_cast<std::uint16_t>(indexNameAt ? indexNameAt - 0x58 : 0));
  h.u16(0x6A, table.codePage);
  h.u8(0x6C, 1);
  h.u8(0x6D, 1);
  h.u16(0x6E, static_cast<std::uint16_t>(sortNameAt - 0x58));
  xOut.append(h.bytes().data(), h.bytes().size());

  // The blocks, filled in order and chained both ways; one .Y record each.
  std::vector<IndexBlockEntry> yEntries;
  std::vector<std::uint8_t> buf(blockSize, 0);
  std::vector<std::uint8_t> pending;  // full blocks not yet written
  std::size_t inBlock = 0;
  std::uint16_t blockNumber = 0;
  auto flushBlock = [&] {
    putLe16(&buf[0], static_cast<std::uint16_t>(blockNumber < nBlocks ? blockNumber + 1 : 0));
    putLe16(&buf[2], static_cast<std::uint16_t>(blockNumber - 1));
    putLe16(&buf[4], static_cast<std::uint16_t>((inBlock - 1) * xRecSize));
    pending.insert(pending.end(), buf.begin(), buf.end());
    if (pending.size() >= (std::size_t{256} << 10) || blockNumber == nBlocks) {
      xOut.append(pending.data(), pending.size());
      pending.clear();
    }
    std::fill(buf.begin(), buf.end(), 0);
    inBlock = 0;
  };
  const auto put = [&](std::string_view x) {
    if (inBlock == 0) {
      ++blockNumber;
      yEntries.push_back({std::string(x.substr(0, keyLen)), blockNumber, 0});
    }
    std::memcpy(&buf[kBlockHeader + inBlock * xRecSize], x.data(), xRecSize);
    ++inBlock;
    yEntries.back().count = static_cast<std::uint16_t>(inBlock);
    if (inBlock == perBlock_) flushBlock();
  };
  if (oldX_)
    finishInOldOrder(put, *blocks);
  else
    sorter_->forEachSorted([&](std::string_view, std::string_view x) {
      checkUnique(x);
      put(x);
    });
  if (inBlock > 0) flushBlock();
  if (blockNumber != nBlocks) fail(path, "internal error: index records lost while sorting");

  PrimaryIndexLayout y;
  y.fileType = def.composite ? FileType::SecondaryYGn : FileType::SecondaryYnn;
  y.keyFields.assign(xFields.begin(), xFields.end() - 1);
  y.blockSizeKiB = 2;
  // The tree needs two records a block; wide keys get larger blocks.
  while (indexRecordsPerBlock(std::size_t{y.blockSizeKiB} * 1024, keyLen) < 2 &&
         y.blockSizeKiB < 32)
    y.blockSizeKiB = static_cast<std::uint8_t>(y.blockSizeKiB * 2);
  y.versionId = table.versionId;
  y.sortOrder = table.sortOrder;
  y.sequence = static_cast<std::uint16_t>(xSequence + 1);
  y.tableChangeCount = table.changeCount1;
  y.tableName = table.baseName + "." + secondaryIndexExtension(def, slot, true);
  writePrimaryIndex(yOut, y, yEntries);
}

void writeSecondaryIndex(WritableFile& xOut, WritableFile& yOut, const SecondaryIndexTable& table,
                         const SecondaryIndexDef& def, int slot,
                         const std::vector<IndexedRecord>& records, const SortOrder& order,
                         std::uint32_t updateTime) {
  SecondaryIndexBuilder builder(table, def, slot, order, SortScratch{});
  for (const IndexedRecord& r : records) builder.add(r.data, r.block);
  builder.finish(xOut, yOut, table, updateTime);
}

}  // namespace paradox
