// Reading and writing the record blocks of a Paradox data file.
//
// TableReader walks the block chain from the header's first block, reading
// a window of neighbouring blocks at a time, and refuses a chain that leaves the file, loops, or
// claims more records than a block holds. A file whose last block is cut
// short (the original engine leaves files that end where the last block's
// records end) reads whole as long as every record of that block lies in
// the file; a block whose records run past the end of the file is refused, and so is a block of
// zeros anywhere on the chain past its first block. TableWriter is fed
// records in the order they are to be stored and writes full blocks one after the other, then the
// header; it remembers each block's first key so that a primary index can be built over them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paradox/format/Header.h"

namespace paradox {

class BackgroundWriter;
class FileSystem;
class ReadableFile;
class WritableFile;

class TableReader {
 public:
  // Opens and validates the header of the data file at `path`.
  TableReader(FileSystem& fs, const std::string& path);
  // The same for a data file opened already.
  explicit TableReader(std::unique_ptr<ReadableFile> file);
  ~TableReader();

  const TableHeader& header() const { return header_; }
  const std::string& path() const { return header_.path; }

  // Calls `visit` for every record in chain order with the number of the
  // block that holds it. Throws EDBEngineError on a broken chain.
  using Visitor = std::function<void(const std::uint8_t* record, std::uint16_t block)>;
  void forEachRecord(const Visitor& visit) const;

  // Every record, copied (for small tables and tests).
  std::vector<std::vector<std::uint8_t>> readAll() const;

  // For a file read once before it is replaced: what forEachRecord() has
  // read is let go from the system's cache behind it, so that the new file
  // takes the old one's room instead of pushing other files out.
  void readOnce() { readOnce_ = true; }

  // Number of blocks that begin in the file after the header, the last one
  // possibly cut short.
  std::uint32_t blocksInFile() const;
  // Bytes missing from the file's last block: 0 when the file ends on a
  // block boundary.
  std::uint32_t lastBlockShortBy() const;

 private:
  std::unique_ptr<ReadableFile> file_;
  TableHeader header_;
  bool readOnce_ = false;
};

struct WrittenBlock {
  std::uint16_t number = 0;
  std::uint16_t count = 0;  // records in the block
  std::string firstKey;     // the key-field bytes of its first record
};

class TableWriter {
 public:
  // `header` describes the table (fields, key, code page, block size); the
  // block counts and record count are filled in by finish().
  TableWriter(WritableFile& out, TableHeader header);
  ~TableWriter();

  void append(const std::uint8_t* record);
  // Writes the last block and the header. Returns the header as written.
  const TableHeader& finish();

  const std::vector<WrittenBlock>& blocks() const { return blocks_; }
  std::uint32_t recordCount() const { return records_; }

 private:
  void flushBlock();
  void writePending();
  std::uint8_t* currentBlock();

  WritableFile& out_;
  TableHeader header_;
  std::size_t keyLength_ = 0;
  // Whole blocks not yet written, then the block being filled.
  std::vector<std::uint8_t> batch_;  // at least batchSize_ bytes (BufferPool.h)
  std::size_t batchSize_ = 0;        // the bytes a full batch holds
  std::size_t batchMost_ = 0;        // what batchSize_ grows to
  std::size_t batchBlocks_ = 0;
  std::size_t inBlock_ = 0;
  std::uint32_t records_ = 0;
  std::vector<WrittenBlock> blocks_;
  bool finished_ = false;
  // Full batches of a large file are written on a thread of their own
  // while the next batch fills (see BackgroundWriter).
  std::unique_ptr<BackgroundWriter> background_;
};

// Length of the key prefix of a record: the sum of the key fields' lengths.
std::size_t keyLength(const TableHeader& h);

}  // namespace paradox
