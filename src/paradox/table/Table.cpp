// Block chain reading and sequential block writing for Paradox data files.
//
// A data block is its head (DataBlockHead: next block, previous block, and
// the offset of its last record, "addDataSize", which is negative for an
// empty block) followed by records packed from the start. The last block of a file
// may end where its records end; the bytes after them are read as zeros.
#include "paradox/table/Table.h"

#include <algorithm>
#include <cstring>

#include "paradox/platform/BackgroundIo.h"
#include "paradox/platform/BufferPool.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"

namespace paradox {

std::size_t keyLength(const TableHeader& h) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < h.keyFields && i < h.fields.size(); ++i)
    n += static_cast<std::size_t>(h.fields[i].length());
  return n;
}

TableReader::TableReader(FileSystem& fs, const std::string& path)
    : file_(fs.openRead(path)), header_(parseHeader(*file_)) {}

TableReader::TableReader(std::unique_ptr<ReadableFile> file)
    : file_(std::move(file)), header_(parseHeader(*file_)) {}

TableReader::~TableReader() = default;

std::uint32_t TableReader::blocksInFile() const {
  const std::uint64_t size = file_->size();
  if (size <= header_.headerSize) return 0;
  const std::uint64_t bs = header_.blockSize();
  const std::uint64_t n = (size - header_.headerSize + bs - 1) / bs;
  return n > 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(n);
}

std::uint32_t TableReader::lastBlockShortBy() const {
  const std::uint64_t size = file_->size();
  if (size <= header_.headerSize) return 0;
  const std::uint64_t bs = header_.blockSize();
  const std::uint64_t end = header_.headerSize + std::uint64_t{blocksInFile()} * bs;
  return end > size ? static_cast<std::uint32_t>(end - size) : 0;
}

void TableReader::forEachRecord(const Visitor& visit) const {
  const TableHeader& h = header_;
  if (h.firstBlock == 0) return;  // no block in use
  const std::uint32_t available = blocksInFile();
  const std::uint64_t fileSize = file_->size();
  const std::size_t bs = h.blockSize();
  const std::size_t perBlock = h.recordsPerBlock();
  // Blocks are read a window at a time: chains mostly run in file order.
  // A window that follows the one before in the file is twice its size (up
  // to `most`); after a jump, the chain starts again at `firstWindow`.
  const std::uint32_t firstWindow =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, engineTuning().readWindow / bs));
  const std::uint32_t most = std::max(
      firstWindow, static_cast<std::uint32_t>(std::min<std::size_t>(
                       0xFFFF, std::max<std::size_t>(1, engineTuning().readWindowMost / bs))));
  const auto grown = [&](std::uint32_t w) { return std::min(most, w * 2); };
  std::uint32_t window = firstWindow;
  // No window holds more blocks than the file has: a small table's buffer
  // is its size, not a whole window cleared for every reading.
  PooledBuffer windowBuffer(std::size_t{std::max(1u, std::min(most, available))} * bs);
  std::vector<std::uint8_t>& buffer = windowBuffer.bytes;
  std::uint32_t windowFirst = 0, windowCount = 0;
  // A file of more than a few windows is read ahead on a second thread: the
  // window after the one being visited, where a chain in file order goes.
  std::unique_ptr<BackgroundReader> ahead;
  if (available > firstWindow && fileSize > engineTuning().readAheadFrom)
    ahead = std::make_unique<BackgroundReader>(*file_, readOnce_, buffer.size());
  const auto inFileAt = [&](std::uint32_t first, std::uint32_t count) {
    const std::uint64_t at = h.headerSize + std::uint64_t{first - 1u} * bs;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(std::size_t{count} * bs, fileSize - at));
  };
  std::vector<bool> seen(available + 1, false);
  std::uint16_t current = h.firstBlock;
  while (current != 0) {
    if (current > available)
      throwDamaged(h.path, "block " + std::to_string(current) + " lies beyond the end of the file");
    if (seen[current])
      throwDamaged(h.path, "the block chain loops back to block " + std::to_string(current));
    seen[current] = true;
    if (current < windowFirst || current >= windowFirst + windowCount) {
      window =
          windowCount > 0 && current == windowFirst + windowCount ? grown(window) : firstWindow;
      windowFirst = current;
      windowCount = std::min<std::uint32_t>(window, available - current + 1u);
      const std::uint64_t at = h.headerSize + std::uint64_t{current - 1u} * bs;
      // Only the last block of the file can end early: what is missing of
      // it reads as zeros.
      const std::size_t wanted = std::size_t{windowCount} * bs;
      const std::size_t inFile = inFileAt(windowFirst, windowCount);
      if (ahead) {
        ahead->read(at, buffer, inFile);
        const std::uint32_t next = windowFirst + windowCount;
        if (next <= available) {
          const std::uint32_t count = std::min<std::uint32_t>(grown(window), available - next + 1u);
          ahead->prefetch(h.headerSize + std::uint64_t{next - 1u} * bs, inFileAt(next, count));
        }
      } else {
        file_->readAt(at, buffer.data(), inFile);
      }
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(inFile),
                buffer.begin() + static_cast<std::ptrdiff_t>(wanted), 0);
      if (readOnce_ && !ahead) file_->willNotNeed(at, inFile);
    }
    const std::uint64_t blockAt = h.headerSize + std::uint64_t{current - 1u} * bs;
    const std::uint64_t blockInFile = std::min<std::uint64_t>(bs, fileSize - blockAt);
    if (blockInFile < kDataBlockHeadSize)
      throwDamaged(h.path, "block " + std::to_string(current) +
                               " is cut short by the end of the file before its header");
    const std::uint8_t* block = buffer.data() + std::size_t{current - windowFirst} * bs;
    // A block of zeros past the first was wiped or never written: read as a
    // block of one blank record, it would end the chain there. (Its first
    // bytes are its links, so a sound block stops the look at once.)
    if (current != h.firstBlock &&
        std::all_of(block, block + blockInFile, [](std::uint8_t c) { return c == 0; }))
      throw EDBEngineError(
          h.path + ": block " + std::to_string(current) + " on the chain holds only zeros",
          ErrorKind::Damaged);
    const DataBlockHead head = readDataBlockHead(block);
    const std::uint16_t next = head.next;
    const std::int16_t addDataSize = head.lastRecordOffset;
    std::size_t count = 0;
    if (addDataSize >= 0) {
      if (addDataSize % h.recordSize != 0)
        throwDamaged(h.path, "block " + std::to_string(current) +
                                 " has a record offset that is not a whole record");
      count = static_cast<std::size_t>(addDataSize) / h.recordSize + 1;
      if (count > perBlock)
        throwDamaged(h.path, "block " + std::to_string(current) + " claims " +
                                 std::to_string(count) + " records, more than a block holds");
      if (kDataBlockHeadSize + count * h.recordSize > blockInFile)
        throwDamaged(h.path, "block " + std::to_string(current) +
                                 " is cut short: " + "its records run past the end of the file");
    }
    for (std::size_t i = 0; i < count; ++i)
      visit(block + kDataBlockHeadSize + i * h.recordSize, current);
    current = next;
  }
}

std::vector<std::vector<std::uint8_t>> TableReader::readAll() const {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t rs = header_.recordSize;
  forEachRecord([&](const std::uint8_t* r, std::uint16_t) { out.emplace_back(r, r + rs); });
  return out;
}

TableWriter::TableWriter(WritableFile& out, TableHeader header)
    : out_(out), header_(std::move(header)) {
  header_.computeRecordSize();
  if (header_.recordsPerBlock() == 0)
    throw EDBEngineError(header_.path + ": a record of " + std::to_string(header_.recordSize) +
                             " bytes does not fit a block",
                         ErrorKind::Other);
  keyLength_ = keyLength(header_);
  // Blocks are filled in place in the batch, which is written when full.
  // It starts at writeBatch and doubles after each full one, up to
  // writeBatchMost: a small file takes little memory, a large one few calls.
  const std::size_t bs = header_.blockSize();
  batchSize_ = std::max<std::size_t>(1, engineTuning().writeBatch / bs) * bs;
  batchMost_ =
      std::max(batchSize_, std::max<std::size_t>(1, engineTuning().writeBatchMost / bs) * bs);
  batch_ = takeBuffer(batchSize_);
  // The header is written last, once the counts are known; reserve its room.
  std::vector<std::uint8_t> placeholder = serializeHeader(header_);
  out_.append(placeholder.data(), placeholder.size());
}

TableWriter::~TableWriter() {
  background_.reset();  // done with the buffers
  keepBuffer(std::move(batch_));
}

void TableWriter::append(const std::uint8_t* record) {
  if (finished_) throw EDBEngineError(header_.path + ": write after finish", ErrorKind::Other);
  const std::size_t rs = header_.recordSize;
  if (inBlock_ == 0) {
    if (blocks_.size() >= 0xFFFF)
      throw EDBEngineError(header_.path + ": the table is too large for its block size (" +
                               std::to_string(header_.blockSize() / 1024) + " KiB blocks)",
                           ErrorKind::Other);
    WrittenBlock b;
    b.number = static_cast<std::uint16_t>(blocks_.size() + 1);
    b.firstKey.assign(reinterpret_cast<const char*>(record), keyLength_);
    blocks_.push_back(std::move(b));
  }
  std::memcpy(currentBlock() + kDataBlockHeadSize + inBlock_ * rs, record, rs);
  ++inBlock_;
  ++records_;
  blocks_.back().count = static_cast<std::uint16_t>(inBlock_);
  if (inBlock_ == header_.recordsPerBlock()) flushBlock();
}

void TableWriter::flushBlock() {
  if (inBlock_ == 0) return;
  const std::uint16_t number = blocks_.back().number;
  std::uint8_t* block = currentBlock();
  // Blocks are written in order, so each points to the next; finish() clears
  // the last block's link.
  writeDataBlockHead(block, static_cast<std::uint16_t>(number + 1),
                     static_cast<std::uint16_t>(number - 1), inBlock_, header_.recordSize);
  // The batch is reused: what the records leave of the block is cleared.
  const std::size_t used = kDataBlockHeadSize + inBlock_ * header_.recordSize;
  std::memset(block + used, 0, header_.blockSize() - used);
  ++batchBlocks_;
  if (batchBlocks_ * header_.blockSize() == batchSize_) {
    // A full batch: the file is large enough to be worth a second thread.
    if (!background_) background_ = std::make_unique<BackgroundWriter>(out_);
    writePending();
    if (batchSize_ < batchMost_) batchSize_ = std::min(batchSize_ * 2, batchMost_);
    // Written out, so nothing of it needs keeping.
    if (batch_.size() < batchSize_) {
      keepBuffer(std::move(batch_));
      batch_ = takeBuffer(batchSize_);
    }
  }
  inBlock_ = 0;
}

std::uint8_t* TableWriter::currentBlock() {
  return batch_.data() + batchBlocks_ * header_.blockSize();
}

void TableWriter::writePending() {
  if (batchBlocks_ == 0) return;
  if (background_)
    background_->submit(batch_, batchBlocks_ * header_.blockSize());
  else
    out_.append(batch_.data(), batchBlocks_ * header_.blockSize());
  batchBlocks_ = 0;
}

const TableHeader& TableWriter::finish() {
  if (finished_) return header_;
  flushBlock();
  writePending();
  if (background_) {
    background_->drain();
    background_.reset();
  }
  finished_ = true;
  const std::uint16_t last = static_cast<std::uint16_t>(blocks_.size());
  if (last > 0) {
    // The last block has no successor.
    const std::uint64_t at = header_.headerSize + std::uint64_t{last - 1u} * header_.blockSize();
    const std::uint8_t zero[2] = {0, 0};
    out_.writeAt(at, zero, 2);
  }
  header_.numRecords = records_;
  header_.fileBlocks = last;
  header_.nextBlock = last;
  header_.firstBlock = last > 0 ? 1 : 0;
  header_.lastBlock = last;
  const std::uint16_t before = header_.headerSize;
  std::vector<std::uint8_t> bytes = serializeHeader(header_);
  if (header_.headerSize != before)
    throw EDBEngineError(header_.path + ": the header grew while writing", ErrorKind::Other);
  out_.writeAt(0, bytes.data(), bytes.size());
  return header_;
}

}  // namespace paradox
