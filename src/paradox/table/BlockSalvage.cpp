// The salvage of a damaged data file's blocks (see BlockSalvage.h).
//
// A block: next block (2 bytes), previous block (2), the offset of its last
// record (2, negative when the block is empty), then its records.
#include "paradox/table/BlockSalvage.h"

#include <algorithm>

#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

namespace paradox {

namespace {

// "3", "3-5", "3-5, 9": block numbers as a technician reads them.
std::string blockList(const std::vector<std::uint16_t>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(blocks[i]);
    if (j > i) {
      out += '-';
      out += std::to_string(blocks[j]);
    }
    i = j + 1;
  }
  return out;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

struct BlockSalvage::Block {
  std::uint16_t number = 0;
  std::vector<std::uint8_t> bytes;  // the block, zeros where the file ends before it does
  std::size_t inFile = 0;           // its bytes in the file
  std::uint16_t next = 0, prev = 0;
  bool zeros = false;
  std::string countProblem;  // why its record count cannot be used
  std::size_t claimed = 0;   // records it says it holds
  std::size_t whole = 0;     // of them, those that lie whole in the file
};

BlockSalvage::BlockSalvage(FileSystem& fs, const std::string& path)
    : file_(fs.openRead(path)), header_(parseHeader(*file_)) {
  const std::uint64_t size = file_->size();
  if (size > header_.headerSize) {
    const std::uint64_t n =
        (size - header_.headerSize + header_.blockSize() - 1) / header_.blockSize();
    blocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFF));
  }
  state_.assign(blocks_ + 1u, State::Unread);
}

BlockSalvage::~BlockSalvage() = default;

BlockSalvage::Block BlockSalvage::load(std::uint16_t number) const {
  Block b;
  b.number = number;
  const std::size_t bs = header_.blockSize();
  const std::uint64_t at = header_.headerSize + std::uint64_t{number - 1u} * bs;
  b.inFile = static_cast<std::size_t>(std::min<std::uint64_t>(bs, file_->size() - at));
  b.bytes.assign(bs, 0);
  file_->readAt(at, b.bytes.data(), b.inFile);
  b.zeros = std::all_of(b.bytes.begin(), b.bytes.end(), [](std::uint8_t c) { return c == 0; });
  if (b.inFile < 6) return b;
  b.next = le16(b.bytes.data());
  b.prev = le16(b.bytes.data() + 2);
  const auto lastAt = static_cast<std::int16_t>(le16(b.bytes.data() + 4));
  if (lastAt < 0) return b;  // an empty block
  const std::size_t rs = header_.recordSize;
  if (static_cast<std::size_t>(lastAt) % rs != 0) {
    b.countProblem = "its last record's offset " + std::to_string(lastAt) +
                     " is not a whole number of " + std::to_string(rs) + "-byte records";
    return b;
  }
  b.claimed = static_cast<std::size_t>(lastAt) / rs + 1;
  if (b.claimed > header_.recordsPerBlock()) {
    b.countProblem = "it claims " + std::to_string(b.claimed) + " records, more than its " +
                     std::to_string(bs) + " bytes hold (" +
                     std::to_string(header_.recordsPerBlock()) + ")";
    b.claimed = 0;
    return b;
  }
  b.whole = std::min(b.claimed, (b.inFile - 6) / rs);
  return b;
}

bool BlockSalvage::take(const Block& b, const std::string& linkProblem) {
  const std::string name = "block " + std::to_string(b.number);
  // A table of one blank record is one block of zeros; anywhere else such
  // a block is a block wiped or never written.
  const bool oneBlankRecord = b.number == header_.firstBlock && b.number == header_.lastBlock &&
                              header_.numRecords == 1 && b.inFile >= 6u + header_.recordSize;
  if (b.inFile < 6) {
    findings_.push_back({BlockDamage::CutShort,
                         "cut short: the file ends inside the header of " + name +
                             "; whatever records it held are lost",
                         true});
    state_[b.number] = State::Refused;
    return false;
  }
  if (b.zeros && !oneBlankRecord) {
    findings_.push_back({BlockDamage::Zeros,
                         "block of zeros: " + name +
                             " on the chain holds only zeros; whatever records it held are lost",
                         true});
    state_[b.number] = State::Refused;
    return false;
  }
  if (!linkProblem.empty()) {
    // The block itself may be sound: the link that led here is in doubt,
    // and a walk from the other end may still take it.
    findings_.push_back({BlockDamage::BrokenLink, "broken link: " + linkProblem, false});
    return false;
  }
  if (!b.countProblem.empty()) {
    findings_.push_back({BlockDamage::RecordCount,
                         "record count: " + name + " cannot be read: " + b.countProblem +
                             "; its records are not used",
                         true});
    state_[b.number] = State::Refused;
    return false;
  }
  if (b.whole < b.claimed) {
    findings_.push_back({BlockDamage::CutShort,
                         "cut short: the file ends inside the records of " + name + ": " +
                             std::to_string(b.whole) + " of its " +
                             plural(b.claimed, "record", "records") + " read, " +
                             std::to_string(b.claimed - b.whole) + " lost",
                         true});
  }
  return true;
}

void BlockSalvage::emit(const Block& b, const Visitor& visit) {
  for (std::size_t i = 0; i < b.whole; ++i)
    visit(b.bytes.data() + 6 + i * header_.recordSize, b.number);
}

void BlockSalvage::read(const Visitor& onChain, const Visitor& offChain) {
  findings_.clear();
  chainBlockList_.clear();
  const std::string fileBlocks = "the file's " + plural(blocks_, "block", "blocks");

  // 1. Forward from the header's first block.
  std::uint16_t current = header_.firstBlock;
  std::uint16_t before = 0;
  bool chainEnded = current == 0;  // a table with no block in use ends at once
  std::size_t stopFinding = SIZE_MAX;
  auto linkOn = [&]() -> std::string {
    return before == 0 ? "the header's first block"
                       : "block " + std::to_string(before) + " links on to block";
  };
  while (current != 0) {
    if (current > blocks_) {
      stopFinding = findings_.size();
      findings_.push_back(
          {BlockDamage::BrokenLink,
           "broken link: " + linkOn() + " " + std::to_string(current) + ", beyond " + fileBlocks,
           false});
      break;
    }
    if (state_[current] == State::OnChain) {
      stopFinding = findings_.size();
      findings_.push_back({BlockDamage::ChainLoop,
                           "chain loop: " + linkOn() + " " + std::to_string(current) +
                               ", which the chain already passed",
                           false});
      break;
    }
    const Block b = load(current);
    std::string linkProblem;
    if (b.inFile >= 6 && b.prev != before)
      linkProblem = linkOn() + " " + std::to_string(current) + ", whose link back names block " +
                    std::to_string(b.prev);
    stopFinding = findings_.size();
    if (!take(b, linkProblem)) break;
    stopFinding = SIZE_MAX;
    state_[current] = State::OnChain;
    emit(b, onChain);
    chainBlockList_.push_back(
        {b.number, static_cast<std::uint32_t>(b.claimed), static_cast<std::uint32_t>(b.whole)});
    ++chainBlocks_;
    chainRecords_ += b.whole;
    if (b.next == 0) {
      chainEnded = true;
      break;
    }
    before = current;
    current = b.next;
  }

  // 2. Back from the header's last block, where the walk forward broke off.
  if (!chainEnded) {
    std::vector<std::uint16_t> tail;  // numbers only: a block in memory at a time
    std::vector<bool> inTail(blocks_ + 1u, false);
    current = header_.lastBlock;
    std::uint16_t after = 0;
    auto linkBack = [&]() -> std::string {
      return after == 0 ? "the header's last block"
                        : "going back, block " + std::to_string(after) + " links back to block";
    };
    while (current != 0) {
      if (current > blocks_) {
        findings_.push_back({BlockDamage::BrokenLink,
                             "broken link: " + linkBack() + " " + std::to_string(current) +
                                 ", beyond " + fileBlocks,
                             false});
        break;
      }
      if (state_[current] != State::Unread) break;  // the part read forward, or a refused block
      if (inTail[current]) {
        findings_.push_back({BlockDamage::ChainLoop,
                             "chain loop: " + linkBack() + " " + std::to_string(current) +
                                 ", which the walk back already passed",
                             false});
        break;
      }
      const Block b = load(current);
      std::string linkProblem;
      if (b.inFile >= 6 && b.next != after)
        linkProblem = linkBack() + " " + std::to_string(current) + ", whose link on names block " +
                      std::to_string(b.next);
      if (!take(b, linkProblem)) break;
      tail.push_back(current);
      inTail[current] = true;
      after = current;
      current = b.prev;
    }
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
      const Block b = load(*it);
      state_[b.number] = State::OnChain;
      emit(b, onChain);
      chainBlockList_.push_back(
          {b.number, static_cast<std::uint32_t>(b.claimed), static_cast<std::uint32_t>(b.whole)});
      ++chainBlocks_;
      chainRecords_ += b.whole;
    }
    if (!tail.empty() && stopFinding < findings_.size())
      findings_[stopFinding].text += "; the chain was read on back from its last block (" +
                                     plural(tail.size(), "block", "blocks") + ")";
  }

  // 3. The blocks off the chain that hold records.
  std::vector<std::uint16_t> offBlocks, unreadable;
  for (std::uint32_t n = 1; n <= blocks_; ++n) {
    if (state_[n] != State::Unread) continue;
    const Block b = load(static_cast<std::uint16_t>(n));
    if (b.inFile < 6 || b.zeros) continue;  // nothing there
    if (!b.countProblem.empty()) {
      unreadable.push_back(b.number);
      continue;
    }
    if (b.whole == 0) continue;  // a block let go, empty
    emit(b, offChain);
    offBlocks.push_back(b.number);
    ++offChainBlocks_;
    offChainRecords_ += b.whole;
  }
  if (!offBlocks.empty())
    findings_.push_back(
        {BlockDamage::OffChain,
         "not on the chain: " + std::string(offBlocks.size() == 1 ? "block " : "blocks ") +
             blockList(offBlocks) + (offBlocks.size() == 1 ? " holds " : " hold ") +
             plural(offChainRecords_, "record", "records") + " the chain does not reach",
         true});
  if (!unreadable.empty())
    findings_.push_back(
        {BlockDamage::OffChain,
         "not on the chain: " + std::string(unreadable.size() == 1 ? "block " : "blocks ") +
             blockList(unreadable) + ", whose record counts cannot be read; not used",
         false});

  // 4. The header's count, where the blocks were read whole: with blocks
  // lost or cut off the chain it cannot agree, and that is told already.
  bool lost = false;
  for (const auto& f : findings_) lost = lost || f.lost;
  if (!lost && chainRecords_ != header_.numRecords)
    findings_.push_back({BlockDamage::HeaderCount,
                         "header count: the header counts " +
                             plural(header_.numRecords, "record", "records") +
                             ", the chain holds " + std::to_string(chainRecords_),
                         false});
}

}  // namespace paradox
