// The salvage of a damaged data file's blocks (see BlockSalvage.h).
//
// A block: next block (2 bytes), previous block (2), the offset of its last
// record (2, negative when the block is empty), then its records.
#include "paradox/table/BlockSalvage.h"

#include <algorithm>
#include <cstring>

#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"

namespace paradox {

namespace {

// "3", "3-5", "3-5, 9": block numbers as a technician reads them.
std::string blockList(const std::vector<std::uint16_t>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size();) {
    // The run that starts at i grows to j while the numbers follow one another, and i then jumps
    // past it. The sum is made in int, so 65535 followed by 0 is no run. The numbers are not
    // sorted here: read() gathers them in ascending order.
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

// A count of 0 takes the plural form: "0 blocks", "1 block", "2 blocks".
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// What load() finds in one block. Both counts stay 0 when the file ends inside the block's head,
// when the block says it is empty and when its count word cannot be used.
struct BlockSalvage::Block {
  std::uint16_t number = 0;
  std::vector<std::uint8_t> bytes;  // the block, zeros where the file ends before it does
  std::size_t inFile = 0;           // its bytes in the file
  std::uint16_t next = 0, prev = 0;
  // A block of zeros has a last record offset of 0, which reads as one record, so this flag has to
  // be tested before the counts are believed.
  bool zeros = false;
  std::string countProblem;  // why its record count cannot be used
  std::size_t claimed = 0;   // records it says it holds
  std::size_t whole = 0;     // of them, those that lie whole in the file
};

// For a file whose own header can be parsed. parseHeader() reads through file_, so file_ has to be
// declared before header_ in the class.
BlockSalvage::BlockSalvage(FileSystem& fs, const std::string& path)
    : file_(fs.openRead(path)), header_(parseHeader(*file_)) {
  const std::uint64_t size = file_->size();
  if (size > header_.headerSize) {
    // Rounded up, so that a last block cut short still gets a number: with a 2048-byte header and
    // 4096-byte blocks, a file of 10340 bytes has 8292 bytes of blocks, which makes 3. The cap
    // keeps the numbers within the 16 bits that links have.
    const std::uint64_t n =
        (size - header_.headerSize + header_.blockSize() - 1) / header_.blockSize();
    blocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFF));
  }
  // Indexed by block number, which starts at 1; entry 0 stands for no block.
  state_.assign(blocks_ + 1u, State::Unread);
}

// For a file whose header cannot be relied on. The record layout comes from the structure passed
// in, the record count and chain ends from the file's own bytes, and the header size and block
// size are found by trying candidates and counting the block links that agree under each. Throws
// when the record size does not suit the blocks found.
BlockSalvage::BlockSalvage(FileSystem& fs, const std::string& path, const TableHeader& structure)
    : file_(fs.openRead(path)), header_(structure) {
  const std::uint64_t size = file_->size();
  std::uint8_t fixed[kFixedPartV3] = {};
  // A file shorter than the fixed part leaves the rest of these bytes zero, so the fields taken
  // from them below read as 0.
  file_->readAt(0, fixed, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof fixed)));
  header_.path = path;
  // Without a separator find_last_of() gives npos, and npos + 1 is 0, so the whole path becomes
  // the name.
  header_.tableName = path.substr(path.find_last_of("/\\") + 1);
  header_.numRecords = le32(fixed + headerfield::kNumRecords);
  header_.nextBlock = le16(fixed + headerfield::kNextBlock);
  header_.fileBlocks = le16(fixed + headerfield::kFileBlocks);
  header_.firstBlock = le16(fixed + headerfield::kFirstBlock);
  header_.lastBlock = le16(fixed + headerfield::kLastBlock);
  const std::size_t rs = structure.recordSize;

  // The candidates, the file's own values first.
  std::vector<std::uint16_t> headerSizes, kibs;
  // A size at or past the end of the file is turned away, so the subtraction size - hs in the
  // trials below cannot wrap. Duplicates are dropped, which keeps the first and so the order of
  // preference.
  const auto addSize = [&](std::uint16_t hs) {
    if (hs >= kFixedPartV3 && hs < size &&
        std::find(headerSizes.begin(), headerSizes.end(), hs) == headerSizes.end())
      headerSizes.push_back(hs);
  };
  const auto addKib = [&](std::uint16_t k) {
    if ((k == 1 || k == 2 || k == 4 || k == 8 || k == 16 || k == 32) &&
        std::find(kibs.begin(), kibs.end(), k) == kibs.end())
      kibs.push_back(k);
  };
  addSize(le16(fixed + headerfield::kHeaderSize));
  addSize(structure.headerSize);
  for (std::uint16_t hs = 0x800; hs <= 0x4000; hs = static_cast<std::uint16_t>(hs + 0x800))
    addSize(hs);
  addKib(fixed[headerfield::kBlockSizeKiB]);
  addKib(structure.maxTableSize);
  // This adds every size addKib() accepts that is not there yet, so kibs is not empty when its
  // first entry is taken below.
  for (std::uint16_t k = 1; k <= 32; k = static_cast<std::uint16_t>(k * 2)) addKib(k);

  std::size_t best = 0;
  // No candidate is left when the file is too short to hold a block after any of them; the
  // structure's own header size then stands.
  std::uint16_t bestSize = headerSizes.empty() ? structure.headerSize : headerSizes[0];
  std::uint8_t bestKib = static_cast<std::uint8_t>(kibs[0]);
  std::vector<std::uint16_t> next, prev;
  std::vector<bool> sound;
  for (std::uint16_t hs : headerSizes) {
    for (std::uint16_t kib : kibs) {
      const std::size_t bs = std::size_t{kib} * 1024;
      // A block has to hold at least its head and one record. The test for 0 also keeps the
      // remainder by rs below from dividing by zero.
      if (rs == 0 || rs + kDataBlockHeadSize > bs) continue;
      const std::uint64_t n64 = (size - hs + bs - 1) / bs;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(n64, 0xFFFF));
      next.assign(n + 1, 0);
      prev.assign(n + 1, 0);
      // Blocks whose head the file does not hold are skipped in the loop below and so stay
      // unsound, and no link to or from them counts.
      sound.assign(n + 1, false);
      for (std::size_t k = 1; k <= n; ++k) {
        std::uint8_t b[kDataBlockHeadSize] = {};
        const std::uint64_t at = hs + std::uint64_t{k - 1} * bs;
        if (at + kDataBlockHeadSize > size) continue;
        file_->readAt(at, b, kDataBlockHeadSize);
        const DataBlockHead head = readDataBlockHead(b);
        next[k] = head.next;
        prev[k] = head.previous;
        const std::int16_t lastAt = head.lastRecordOffset;
        // The last record's offset counts from the first record, not from the start of the block.
        // With 100-byte records, a 6-byte head and 4096-byte blocks, 3900 is sound (3900 + 100 + 6
        // = 4006), while 4000 is not (4106) and neither is 3950, which is no multiple of 100.
        sound[k] =
            next[k] <= n && prev[k] <= n &&
            (lastAt < 0 || (static_cast<std::size_t>(lastAt) % rs == 0 &&
                            static_cast<std::size_t>(lastAt) + rs + kDataBlockHeadSize <= bs));
      }
      // A link counts where both ends are sound and the block it names
      // links back.
      std::size_t links = 0;
      // sound[k] is tested first because it guarantees that next[k] is within the arrays. A wrong
      // header size or block size reads heads out of the middle of records, where two blocks
      // seldom name each other.
      for (std::size_t k = 1; k <= n; ++k)
        if (sound[k] && next[k] != 0 && sound[next[k]] && prev[next[k]] == k) ++links;
      // Strictly more links are needed to displace an earlier candidate, so a tie, or no links at
      // all, leaves the one tried first.
      if (links > best) {
        best = links;
        bestSize = hs;
        bestKib = static_cast<std::uint8_t>(kib);
      }
    }
  }
  header_.headerSize = bestSize;
  header_.maxTableSize = bestKib;
  geometryLinks_ = best;
  // A structure of another record size leaves the blocks' count words
  // fractions of a record: it does not fit the file.
  {
    const std::size_t bs = header_.blockSize();
    const std::uint64_t n = size > bestSize ? (size - bestSize + bs - 1) / bs : 0;
    std::size_t inUse = 0, whole = 0;
    for (std::uint64_t k = 1; k <= std::min<std::uint64_t>(n, 0xFFFF); ++k) {
      std::uint8_t b[kDataBlockHeadSize] = {};
      const std::uint64_t at = bestSize + (k - 1) * bs;
      if (at + kDataBlockHeadSize > size) continue;
      file_->readAt(at, b, kDataBlockHeadSize);
      const std::int16_t lastAt = readDataBlockHead(b).lastRecordOffset;
      // A block of one record also has offset 0. Since 0 is a multiple of any record size, it
      // tells nothing about whether the structure fits.
      if (lastAt <= 0) continue;  // empty, or a block of zeros
      ++inUse;
      if (static_cast<std::size_t>(lastAt) % rs == 0 &&
          static_cast<std::size_t>(lastAt) + rs + kDataBlockHeadSize <= bs)
        ++whole;
    }
    // At least nine in ten of the blocks counted must fit, which leaves room for some damaged
    // ones: of 20 blocks, 18 pass (180 against 180) and 17 do not (170 against 180). With no block
    // to judge by, 0 < 0 is false and the structure is accepted.
    if (whole * 10 < inUse * 9)
      throw EDBEngineError("The structure borrowed does not fit " + path + ": of its " +
                               plural(inUse, "block", "blocks") + " holding records, " +
                               std::to_string(whole) + " count whole records of " +
                               std::to_string(rs) + " bytes",
                           ErrorKind::Damaged);
  }
  geometry_ = "blocks of " + std::to_string(bestKib) + " KiB after a header of " +
              std::to_string(bestSize) + " bytes";
  if (best > 0) geometry_ += ", as " + plural(best, "link", "links") + " between blocks show";
  if (size > header_.headerSize) {
    const std::uint64_t n =
        (size - header_.headerSize + header_.blockSize() - 1) / header_.blockSize();
    blocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFF));
  }
  state_.assign(blocks_ + 1u, State::Unread);
}

BlockSalvage::~BlockSalvage() = default;

// Reads one block and interprets its head without judging whether it may be used; take() and
// witnessProblem() do that. The number must be from 1 to blocks_: such a block begins before the
// end of the file, so the subtraction for inFile cannot wrap.
BlockSalvage::Block BlockSalvage::load(std::uint16_t number) const {
  Block b;
  b.number = number;
  const std::size_t bs = header_.blockSize();
  const std::uint64_t at = header_.headerSize + std::uint64_t{number - 1u} * bs;
  b.inFile = static_cast<std::size_t>(std::min<std::uint64_t>(bs, file_->size() - at));
  b.bytes.assign(bs, 0);
  file_->readAt(at, b.bytes.data(), b.inFile);
  // The padding counts as well: a block cut short whose remaining bytes are all zero is a block of
  // zeros too.
  b.zeros = std::all_of(b.bytes.begin(), b.bytes.end(), [](std::uint8_t c) { return c == 0; });
  // The links and count word would be partly padding here, so they are left at 0; callers compare
  // inFile with the head size before they use them.
  if (b.inFile < kDataBlockHeadSize) return b;
  const DataBlockHead head = readDataBlockHead(b.bytes.data());
  b.next = head.next;
  b.prev = head.previous;
  const std::int16_t lastAt = head.lastRecordOffset;
  if (lastAt < 0) return b;  // an empty block
  const std::size_t rs = header_.recordSize;
  if (static_cast<std::size_t>(lastAt) % rs != 0) {
    b.countProblem = "its last record's offset " + std::to_string(lastAt) +
                     " is not a whole number of " + std::to_string(rs) + "-byte records";
    return b;
  }
  // The offset is that of the last record, hence the 1 added: with 100-byte records, 900 means 10
  // records and 0 means one.
  b.claimed = static_cast<std::size_t>(lastAt) / rs + 1;
  if (b.claimed > header_.recordsPerBlock()) {
    b.countProblem = "it claims " + std::to_string(b.claimed) + " records, more than its " +
                     std::to_string(bs) + " bytes hold (" +
                     std::to_string(header_.recordsPerBlock()) + ")";
    // The claim is kept in the message alone; a count that cannot be right must not reach the
    // callers.
    b.claimed = 0;
    return b;
  }
  // With 100-byte records, a block that claims 12 but has 1006 bytes in the file holds (1006 - 6)
  // / 100 = 10 whole ones. The head is known to be complete here, so the subtraction cannot wrap.
  b.whole = std::min(b.claimed, (b.inFile - kDataBlockHeadSize) / rs);
  return b;
}

// Decides whether a walk may add the block to the chain, and records a finding for what is wrong
// with it. False ends the walk. The order of the tests matters: a missing head or a block of zeros
// makes the links and count meaningless, and a doubtful link is told before a bad count. The
// caller marks an accepted block, not this method.
bool BlockSalvage::take(const Block& b, const std::string& linkProblem) {
  const std::string name = "block " + std::to_string(b.number);
  // A table of one blank record is one block of zeros; anywhere else such
  // a block is a block wiped or never written.
  const bool oneBlankRecord = b.number == header_.firstBlock && b.number == header_.lastBlock &&
                              header_.numRecords == 1 &&
                              b.inFile >= kDataBlockHeadSize + header_.recordSize;
  if (b.inFile < kDataBlockHeadSize) {
    findings_.push_back({BlockDamage::CutShort,
                         "cut short: the file ends inside the header of " + name +
                             "; whatever records it held are lost",
                         true});
    // Refused is final for the walks: the walk back stops at such a block and the search off the
    // chain passes it over, so its loss is told once. Only the witness's order in read() can bring
    // it back.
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
  // The block is still accepted, since its whole records are good and its links can be followed.
  // Marking the finding as a loss also stops read() from comparing the header's count.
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

// The pointer given to the visitor lies inside the block's buffer, which read() frees before it
// loads the next block; a visitor that needs the record later has to copy it.
void BlockSalvage::emit(const Block& b, const Visitor& visit) {
  for (std::size_t i = 0; i < b.whole; ++i)
    visit(b.bytes.data() + kDataBlockHeadSize + i * header_.recordSize, b.number);
}

// Has to be called before read(), which consults the entries once its walks are done. An empty
// list means there is no witness.
void BlockSalvage::setWitness(std::vector<BlockWitness> entries, std::string name) {
  witness_ = std::move(entries);
  witnessName_ = std::move(name);
}

// Checks every entry against the block it names and builds the reading order in `plan`. The first
// disagreement rejects the whole witness and is returned as the reason; `plan` may then be partly
// filled and must not be used. An empty result means that all entries agree.
std::string BlockSalvage::witnessProblem(std::vector<Planned>& plan) const {
  plan.clear();
  const std::size_t rs = header_.recordSize;
  std::vector<bool> seen(blocks_ + 1u, false);
  for (const auto& w : witness_) {
    const std::string name = "block " + std::to_string(w.block);
    // Comes first because both seen[] and load() need a number within the file.
    if (w.block == 0 || w.block > blocks_)
      return "it names block " + std::to_string(w.block) + ", beyond the file's " +
             plural(blocks_, "block", "blocks");
    if (seen[w.block]) return "it names " + name + " twice";
    seen[w.block] = true;
    const Block b = load(w.block);
    // A wiped block can neither confirm nor contradict its entry. It is left out of the plan, so
    // the plan can be shorter than the witness.
    if (b.inFile >= kDataBlockHeadSize && b.zeros) continue;
    if (b.inFile < kDataBlockHeadSize) return name + " is not in the file";
    if (w.count == 0 || w.count > header_.recordsPerBlock() ||
        (b.inFile - kDataBlockHeadSize) / rs < w.count)
      return "it counts " + plural(w.count, "record", "records") + " in " + name +
             ", which does not hold them";
    // A countGiven of 0 means that the block's own count word stands; it is set below only where
    // that word cannot be used.
    Planned p{w.block, 0};
    if (b.countProblem.empty()) {
      if (b.claimed != w.count)
        return "it counts " + plural(w.count, "record", "records") + " in " + name +
               ", whose count word says " + std::to_string(b.claimed);
    } else {
      // The count word cannot be read: the entry's last record must be one.
      const std::uint8_t* last = b.bytes.data() + kDataBlockHeadSize + (w.count - 1u) * rs;
      if (std::all_of(last, last + rs, [](std::uint8_t c) { return c == 0; }))
        return "it counts " + plural(w.count, "record", "records") + " in " + name +
               ", whose last of them is blank";
      p.countGiven = w.count;
    }
    // The key is compared byte for byte with the start of the first record. The size test comes
    // first and keeps the comparison inside that record.
    if (w.firstKey.size() > rs ||
        std::memcmp(b.bytes.data() + kDataBlockHeadSize, w.firstKey.data(), w.firstKey.size()) != 0)
      return "the first record of " + name + " does not have the key it names";
    plan.push_back(p);
  }
  if (plan.empty()) return "every block it names holds only zeros";
  return {};
}

// Settles the order of the chain before any record is handed out: a walk forward, a walk back if
// that one broke off, then the witness's order if it differs. Only then does it visit the chain's
// records, followed by those of blocks left over, and compare the header's count last, when all
// losses are known.
void BlockSalvage::read(const Visitor& onChain, const Visitor& offChain) {
  findings_.clear();
  chainBlockList_.clear();
  const std::string fileBlocks = "the file's " + plural(blocks_, "block", "blocks");

  std::vector<std::uint16_t> chain;  // the blocks taken, in the order read

  // 1. Forward from the header's first block.
  std::uint16_t current = header_.firstBlock;
  std::uint16_t before = 0;
  bool chainEnded = current == 0;  // a table with no block in use ends at once
  // The index of the finding that stopped the walk forward, so that the outcome of the walk back
  // can be added to its text; SIZE_MAX while nothing has stopped it.
  std::size_t stopFinding = SIZE_MAX;
  auto linkOn = [&]() -> std::string {
    return before == 0 ? "the header's first block"
                       : "block " + std::to_string(before) + " links on to block";
  };
  while (current != 0) {
    // The range is tested before the number is used as an index into state_ or passed to load().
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
    // The link back must name the block the walk came from, and 0 for the first block: going from
    // 3 to 7, block 7 has to name 3. A block whose head is cut off has no links to compare, and
    // take() reports it as cut short.
    if (b.inFile >= kDataBlockHeadSize && b.prev != before)
      linkProblem = linkOn() + " " + std::to_string(current) + ", whose link back names block " +
                    std::to_string(b.prev);
    // Noted before the call because take() appends its finding at this index when it refuses the
    // block; it is reset when the block is accepted.
    stopFinding = findings_.size();
    if (!take(b, linkProblem)) break;
    stopFinding = SIZE_MAX;
    state_[current] = State::OnChain;
    chain.push_back(current);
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
    // Kept apart from state_, where these blocks stay Unread until the walk back is over, so that
    // meeting one again is told as a loop and not taken for the part read forward.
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
      // The mirror of the test going forward: the link on must name the block the walk back came
      // from, and 0 for the last block.
      if (b.inFile >= kDataBlockHeadSize && b.next != after)
        linkProblem = linkBack() + " " + std::to_string(current) + ", whose link on names block " +
                      std::to_string(b.next);
      if (!take(b, linkProblem)) break;
      tail.push_back(current);
      inTail[current] = true;
      after = current;
      current = b.prev;
    }
    // The walk back gathered its blocks last first, so they are added in reverse: 1, 2 read
    // forward and 9, 8, 7 read back give 1, 2, 7, 8, 9.
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
      state_[*it] = State::OnChain;
      chain.push_back(*it);
    }
    if (!tail.empty() && stopFinding < findings_.size())
      findings_[stopFinding].text += "; the chain was read on back from its last block (" +
                                     plural(tail.size(), "block", "blocks") + ")";
  }

  // The witness's order, where the chain walked is not it and every entry
  // agrees with its block.
  std::vector<Planned> plan;
  if (!witness_.empty()) {
    const std::string problem = witnessProblem(plan);
    std::vector<std::uint16_t> order;
    for (const auto& p : plan) order.push_back(p.block);
    if (problem.empty() && order != chain) {
      // Blocks that the walks took but the witness does not name become Unread again, so the
      // search off the chain below still finds their records.
      for (std::uint16_t n : chain) state_[n] = State::Unread;
      std::uint64_t records = 0;
      for (const auto& p : plan) {
        state_[p.block] = State::OnChain;
        if (p.countGiven == 0) continue;
        // A count word the witness gives is no longer a loss.
        const std::string name = "record count: block " + std::to_string(p.block) + " ";
        const std::string notUsed = "its records are not used";
        for (auto& f : findings_) {
          if (f.kind != BlockDamage::RecordCount || f.text.rfind(name, 0) != 0) continue;
          const std::size_t at = f.text.find(notUsed);
          if (at != std::string::npos)
            f.text.replace(at, notUsed.size(),
                           "its " + plural(p.countGiven, "record", "records") + " by " +
                               witnessName_ + ", checked against the block's bytes, are used");
          // With the records recovered, this finding no longer prevents the comparison with the
          // header's count.
          f.lost = false;
        }
      }
      for (const auto& w : witness_) records += w.count;
      findings_.push_back({BlockDamage::Witness,
                           "index witness: the chain is not the order " + witnessName_ +
                               " names the blocks in; they were read in its order (" +
                               plural(order.size(), "block", "blocks") + ", " +
                               plural(records, "record", "records") +
                               "), each checked against its first record's key and its count",
                           false});
      chain = order;
    } else {
      // Said only where the witness was wanted: the chain broken or a
      // count word unreadable.
      const bool wanted = std::any_of(findings_.begin(), findings_.end(), [](const auto& f) {
        return f.kind == BlockDamage::BrokenLink || f.kind == BlockDamage::ChainLoop ||
               f.kind == BlockDamage::RecordCount;
      });
      if (!problem.empty() && (wanted || chain.empty()))
        findings_.push_back({BlockDamage::Witness,
                             "index witness: " + witnessName_ + " does not match the data (" +
                                 problem + "); not used",
                             false});
      // An empty plan makes the loop below use each block's own count. It also has to be emptied
      // because its entries no longer match the chain position by position.
      plan.clear();
    }
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    Block b = load(chain[i]);
    // The plan is either empty or in the same order as the chain, so one index serves both.
    // witnessProblem() has checked that the file holds this many whole records in the block.
    if (!plan.empty() && plan[i].countGiven != 0) b.whole = plan[i].countGiven;
    emit(b, onChain);
    chainBlockList_.push_back(
        {b.number, static_cast<std::uint32_t>(b.claimed), static_cast<std::uint32_t>(b.whole)});
    ++chainBlocks_;
    chainRecords_ += b.whole;
  }

  // 3. The blocks off the chain that hold records.
  std::vector<std::uint16_t> offBlocks, unreadable;
  // The counter is wider than a block number: with 65535 blocks, a 16-bit one would wrap to 0 and
  // the loop would not end.
  for (std::uint32_t n = 1; n <= blocks_; ++n) {
    if (state_[n] != State::Unread) continue;
    const Block b = load(static_cast<std::uint16_t>(n));
    if (b.inFile < kDataBlockHeadSize || b.zeros) continue;  // nothing there
    // No count can be relied on here, and reading to the end of the block could hand out leftovers
    // as records, so the block is just named in a finding.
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
  // This counts as a loss to the chain although the records were passed to offChain: without them
  // the chain's total is expected to fall short of the header's count.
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
  // Only the chain's records are compared. If the header says 120 and an undamaged chain holds
  // 118, the header's count itself is in doubt.
  if (!lost && chainRecords_ != header_.numRecords)
    findings_.push_back({BlockDamage::HeaderCount,
                         "header count: the header counts " +
                             plural(header_.numRecords, "record", "records") +
                             ", the chain holds " + std::to_string(chainRecords_),
                         false});
}

}  // namespace paradox
