// The index trees of a Paradox table: the primary index (.PX) and the tree
// of each secondary index (.YGn/.Ynn), which has the layout of a .PX.
//
// A tree file is a 2 KiB header followed by index blocks. Each index record
// is the key fields (stored like record fields) plus three shorts stored the
// same way: a block number, a record count and a zero. Level-1 records point
// at data blocks (of the .DB, or of the .X for a .Y file), one per data block
// with its first key; records of higher levels point at index blocks of the
// level below and carry the sum of their counts.
//
// Guarantee: the reader checks every count, offset and block number before
// use, so a hostile file yields an EDBEngineError naming it, never a wild
// read or a hang. It follows the tree from the root, whatever the order of
// the block chain; the chain is checked apart (indexChainProblems).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/format/Format.h"
#include "paradox/format/IndexFormat.h"

namespace paradox {

class ReadableFile;

// One field of an index record, as described in an index file's header.
struct IndexField {
  FieldType type = FieldType::Alpha;
  std::uint8_t descSize = 0;  // the descriptor's size byte
  // Bytes the field takes in a record (BCD fields always take 17).
  int length() const { return type == FieldType::BCD ? 17 : descSize; }
};

// One index record: the stored key-field bytes (concatenated), the block it
// points to and the record count under it.
struct IndexBlockEntry {
  std::string key;
  std::uint16_t block = 0;
  std::uint16_t count = 0;
};

// The header of a .PX, .Ynn or .YGn file, as read.
struct IndexTreeInfo {
  std::string path;
  FileType fileType = FileType::PrimaryIndex;
  std::uint16_t recordSize = 0;  // key length + kIndexRecordTail
  std::uint16_t headerSize = 0;
  std::size_t blockSize = 0;
  std::uint32_t numRecords = 0;  // index records in all levels
  std::uint16_t usedBlocks = 0;  // offset 0x0A: the blocks in use
  std::uint16_t fileBlocks = 0;  // offset 0x0C: the blocks in the file
  std::uint16_t firstBlock = 0;
  std::uint16_t lastBlock = 0;
  std::uint16_t root = 0;
  std::uint8_t levels = 0;
  std::vector<IndexField> keyFields;
  std::uint8_t sortOrder = 0;
  std::uint8_t versionId = 0;
  std::uint16_t sequence = 0;         // offset 0x12
  std::uint8_t tableChangeCount = 0;  // offset 0x2C
  std::string tableName;              // the name stored in the header
  // Sum of the level-1 counts: the records the index covers.
  std::uint32_t indexedRecords = 0;
  // The blocks the tree is made of, reached from the root (by block number;
  // element 0 unused): the root block alone for the index of an emptied
  // table, none for an index without blocks.
  std::vector<bool> treeBlocks;

  std::size_t keyLength() const {
    return recordSize >= kIndexRecordTail ? recordSize - kIndexRecordTail : 0u;
  }
};

// Reads and validates an index tree file (.PX, .Ynn or .YGn): header fields
// consistent with each other and with the file size, every block inside the
// file, every child block number in range and visited once (no cycles or
// shared blocks), levels as declared, upper-level counts equal to the sums
// below them. The tree is followed from the root, whatever the order of the
// block chain. Returns the header; fills `level1` (when given) with the
// level-1 records in key order (none for an index without records: the
// header alone, or what the original engine leaves of an emptied table's
// index, blocks without records and 0 levels). `dataBlockLimit`, when not 0,
// is the number of blocks of the indexed file: every level-1 block number
// must be within it.
IndexTreeInfo readIndexTree(const ReadableFile& f, std::vector<IndexBlockEntry>* level1 = nullptr,
                            std::uint32_t dataBlockLimit = 0);

// The faults of the block chain of a tree file whose header readIndexTree()
// returned, one line each, naming the file; empty when the chain is sound.
// Every block of the tree must be on one chain linked both ways, from the
// header's first block (whose previous is 0) to its last (whose next is 0);
// the order of the blocks on it is free (an index grown by inserts chains 1,
// 3, 2, 4, 5). readIndexTree() follows the tree from the root and does not
// need the chain; other programs (pxlib) walk the chain to find the index
// records. Spare blocks are no fault: an index that shrank keeps its old
// blocks in the file with their old links, past the header's count of
// blocks in use (a .PX of three blocks, one in use), and a block that
// neither the tree nor the chain holds carries nothing a reader needs. A
// block of the tree past the blocks in use is one, since the original
// engine may hand it out again.
std::vector<std::string> indexChainProblems(const ReadableFile& f, const IndexTreeInfo& info);

// Index records of one block of `blockSize` bytes for keys of `keyLength`.
std::size_t indexRecordsPerBlock(std::size_t blockSize, std::size_t keyLength);

}  // namespace paradox
