// Reading what can be read of a damaged data file (.DB): every record of
// every block the block chain reaches, and apart from them the records of
// blocks the chain does not reach, with a finding for each piece of damage
// met. TableReader refuses a file at its first fault; BlockSalvage reads on.
//
// How the blocks are found (nothing is guessed):
//  1. The chain is followed forward from the header's first block. A block
//     is taken when its link back names the block before (0 for the first),
//     it is not a block of zeros, and its record count fits its size; the
//     records of a block the file ends inside are taken as far as they lie
//     whole in the file. The walk stops at the first link that leaves the
//     file, comes back to a block already passed, or reaches a block that is
//     not taken.
//  2. Where the forward walk stopped early, the chain is followed back from
//     the header's last block (when that block ends a chain: its link on is
//     0) by the links back, each block's link on naming the block it was
//     reached from, until the walk meets a block already passed, a block
//     not taken, or a bad link. These blocks follow the forward ones, in
//     chain order.
//  3. Every other block of the file that holds records and whose record
//     count fits is "off the chain": a block the original engine let go
//     (its records perhaps deleted long ago) or one a broken link cut off.
//     Its records are handed over apart, never mixed with the chain's.
//
// A witness of the blocks (the primary index's level-1 entries: each data
// block with its record count and its first record's key) is never trusted
// alone. Where every entry agrees with the block it names (the block is in
// the file, not zeros, whole, its first record's key is the entry's key and
// its count word is the entry's count, or, where that word cannot be read,
// the entry's count fits the block and its last record is not blank; a
// block of zeros it names is lost either way and left out) and
// the chain walked in steps 1 and 2 is not that order, the blocks are read
// in the witness's order instead: a chain broken, looped, swapped or begun
// at a wrong block loses nothing the index still names. A block the chain
// holds and the witness does not is then off the chain (step 3).
//
// Reads one block at a time through the FileSystem; a hostile file (links
// anywhere, counts of any size, a file cut anywhere) costs at most one read
// of each block per walk, and never more memory than one block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paradox/format/Header.h"

namespace paradox {

class FileSystem;
class ReadableFile;

enum class BlockDamage {
  BrokenLink,   // a link out of the file, or one the block it names does not answer
  ChainLoop,    // a link back to a block the chain already passed
  RecordCount,  // a record count beyond the block's size, or no whole record
  CutShort,     // the file ends inside the block's header or records
  Zeros,        // a block of zeros where the chain goes on
  HeaderCount,  // the header's record count is not what the chain holds
  OffChain,     // records in blocks the chain does not reach
  Witness,      // the blocks read in the order the index names them
};

// One level-1 entry of the primary index: a data block, the records it
// holds and the key (the stored bytes of the key fields) of its first.
struct BlockWitness {
  std::uint16_t block = 0;
  std::uint16_t count = 0;
  std::string firstKey;
};

struct BlockFinding {
  BlockDamage kind = BlockDamage::BrokenLink;
  std::string text;  // one line, without the table's name
  // Records of the table could not be read (or, off the chain, not placed).
  bool lost = false;
};

class BlockSalvage {
 public:
  // Opens the data file and reads its header; throws EDBEngineError when
  // the header itself cannot be read (then nothing of the file can be).
  BlockSalvage(FileSystem& fs, const std::string& path);
  // Reads the data file under a structure borrowed from elsewhere (its
  // header's fields cannot be read): the fields, key, code page and sort
  // order of `structure`; the record count and first and last blocks from
  // the file's own fixed header part; the header size and block size that
  // make the most blocks' links land on blocks linking back (the file's own
  // values first, then the structure's, on a tie). geometry() says which.
  BlockSalvage(FileSystem& fs, const std::string& path, const TableHeader& structure);
  // "blocks of 4 KiB after a header of 2048 bytes, as N links show": for a
  // borrowed structure, how the blocks were found; empty otherwise.
  const std::string& geometry() const { return geometry_; }
  // The links between blocks that show those sizes (0: none does).
  std::size_t geometryLinks() const { return geometryLinks_; }
  ~BlockSalvage();

  const TableHeader& header() const { return header_; }
  // Blocks that begin in the file after the header (the last possibly cut).
  std::uint32_t blocksInFile() const { return blocks_; }

  // Calls `onChain` for every record the chain reaches, in chain order, then
  // `offChain` for every record of the blocks off the chain, in file order,
  // each with its block's number. Fills findings(). Throws only what the
  // file system or a visitor throws.
  // The primary index's level-1 entries, in key order, with the index's
  // name for the report; checked against the blocks in read(). Call first.
  void setWitness(std::vector<BlockWitness> entries, std::string name);

  using Visitor = std::function<void(const std::uint8_t* record, std::uint16_t block)>;
  void read(const Visitor& onChain, const Visitor& offChain);

  const std::vector<BlockFinding>& findings() const { return findings_; }
  std::uint32_t chainBlocks() const { return chainBlocks_; }
  std::uint64_t chainRecords() const { return chainRecords_; }
  std::uint32_t offChainBlocks() const { return offChainBlocks_; }
  std::uint64_t offChainRecords() const { return offChainRecords_; }

  // The blocks read on the chain, in chain order: each with the records its
  // count word claims and those read (fewer where the file ends inside it).
  struct ChainBlock {
    std::uint16_t number = 0;
    std::uint32_t claimed = 0, read = 0;
  };
  const std::vector<ChainBlock>& chainBlockList() const { return chainBlockList_; }

 private:
  enum class State : std::uint8_t { Unread, OnChain, Refused };
  struct Block;
  Block load(std::uint16_t number) const;
  // Whether the block may be taken onto the chain; when not, says why.
  bool take(const Block& b, const std::string& reachedHow);
  void emit(const Block& b, const Visitor& visit);
  // A block as the witness names it: its number, and the count the
  // witness gives where the block's own count word cannot be read (else 0).
  struct Planned {
    std::uint16_t block = 0;
    std::uint16_t countGiven = 0;
  };
  // Why the witness cannot be followed (empty when every entry agrees with
  // its block); fills `plan` with its blocks in its order, those that hold
  // only zeros left out (lost either way, and told by the walk).
  std::string witnessProblem(std::vector<Planned>& plan) const;

  std::unique_ptr<ReadableFile> file_;
  TableHeader header_;
  std::uint32_t blocks_ = 0;
  std::vector<State> state_;
  std::vector<BlockFinding> findings_;
  std::vector<BlockWitness> witness_;
  std::string witnessName_;
  std::string geometry_;
  std::size_t geometryLinks_ = 0;
  std::uint32_t chainBlocks_ = 0;
  std::uint64_t chainRecords_ = 0;
  std::uint32_t offChainBlocks_ = 0;
  std::uint64_t offChainRecords_ = 0;
  std::vector<ChainBlock> chainBlockList_;
};

}  // namespace paradox
