// Table checks. Each index is checked on its own terms first: its records
// must rise strictly in the table's sort order (a search of the shop's
// program walks them so), and the first pair that does not is named; a
// secondary index must hold, as many times as the table calls for it, each
// index record the table's records call for (their indexed values and keys,
// taken from the records apart from the index builder). Then the secondary
// indexes are compared with what this engine would write for the same data: their index records
// must be the same, in the same order (the block number ending each is a hint, checked only to lie
// in the data file), and their .Y trees must describe their .X blocks. The index of an emptied
// table, as the original leaves it, is an index of nothing. The trees of the .PX and .Y files are
// read from their roots; their block chains are checked apart, a fault of the chain being one
// problem line like any other.
#include "paradox/rewrite/Verify.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paradox/format/CodePage.h"
#include "paradox/format/SortOrder.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/IndexTree.h"
#include "paradox/index/RecordFingerprint.h"
#include "paradox/index/SecondaryIndexBuilder.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"
#include "paradox/replace/ReplacementNames.h"
#include "paradox/rewrite/EngineRefusals.h"
#include "paradox/rewrite/RepairWitness.h"
#include "paradox/table/Blob.h"
#include "paradox/table/FieldCheck.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/TableSortOrder.h"
#include "paradox/table/Value.h"

namespace paradox {

namespace {

// Field values that cannot be read are named up to this many; the rest are
// counted.
constexpr std::uint64_t kValuesNamed = 10;

struct BlockSummary {
  std::uint16_t number = 0;
  std::uint16_t count = 0;
  std::string firstKey;
};

// The problems found so far, each of the kind it is: files that disagree
// with each other or with their format are damaged, unless said otherwise.
class ProblemList {
 public:
  void add(ErrorKind kind, std::string text, bool inData = false) {
    list_.push_back({kind, std::move(text), inData});
  }
  void add(std::string text) { add(ErrorKind::Damaged, std::move(text)); }
  // An error met while reading: its message, of its kind.
  void add(const EDatabaseError& e) { add(errorKindOf(e), e.what()); }
  // Damage to the records themselves, which a repair mends.
  void addInData(std::string text) { add(ErrorKind::Damaged, std::move(text), true); }
  void addInData(const EDatabaseError& e) { add(errorKindOf(e), e.what(), true); }
  std::vector<TableProblem> take() { return std::move(list_); }

 private:
  std::vector<TableProblem> list_;
};

// A scratch file of verify's: an index built to be compared with the
// table's own. It is created exclusively under a name of its own (a name
// taken by any other file is passed over, never deleted), locked while it
// lives, so that another process opening the folder leaves it alone, and
// removed at the end only when this made it.
class ScratchCopy {
 public:
  // A new file in `dir` standing for `name` (a temporary name of it).
  ScratchCopy(FileSystem& fs, const std::string& dir, const std::string& name) : fs_(fs) {
    out_ = createIn(dir, name);
  }
  ~ScratchCopy() {
    out_.reset();
    try {
      if (!path_.empty()) fs_.remove(path_);
    } catch (...) {  // a destructor must not throw, whatever the file system does
    }
    lock_.reset();
  }
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;

  const std::string& path() const { return path_; }
  WritableFile& out() { return *out_; }

 private:
  std::unique_ptr<WritableFile> createIn(const std::string& dir, const std::string& name) {
    for (int attempt = 1;; ++attempt) {
      const std::string path = joinPath(dir, temporaryNameFor(name));
      std::unique_ptr<WritableFile> out;
      try {
        out = fs_.create(path);
      } catch (const EDatabaseError&) {
        // A name another file has (another program's, left from long ago)
        // is passed over; any other failure is the folder's.
        if (attempt == 3 || !fs_.exists(path)) throw;
        continue;
      }
      path_ = path;
      out->markScratch();
      try {
        lock_ = fs_.lock(path, LockMode::Exclusive);
      } catch (const EDatabaseError&) {
        // A file system without locks: the copy is only less protected.
      }
      return out;
    }
  }

  FileSystem& fs_;
  std::string path_;  // set once this made the file
  std::unique_ptr<WritableFile> out_;
  std::unique_ptr<FileLock> lock_;
};

// Where verify's scratch files for table `t` go: beside the table, under a
// replacement's temporary names, as the sorts' scratch files of a rewrite
// do. There they take their room where the table's own rewrite would, and
// should the process die, the next opening of the folder deletes them. Only
// a table's folder that takes no new file (read-only) sends them to the
// system's scratch folder.
std::string scratchFolderFor(FileSystem& fs, const TableLocation& t) {
  try {
    ScratchCopy probe(fs, t.dir, t.base + ".SRT");
    return t.dir;
  } catch (const EDatabaseError&) {
    return fs.scratchFolder();
  }
}

void checkPrimaryIndex(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                       const std::vector<BlockSummary>& blocks, std::uint32_t blocksInFile,
                       ProblemList& problems) {
  auto pxName = findFile(fs, t.dir, t.base + ".PX");
  if (!pxName) {
    problems.add(ErrorKind::Missing, t.dbName + ": the primary index " + t.base + ".PX is missing");
    return;
  }
  std::vector<IndexBlockEntry> level1;
  try {
    auto f = fs.openRead(t.dir + "/" + *pxName);
    const IndexTreeInfo info = readIndexTree(*f, &level1, blocksInFile);
    for (std::string& p : indexChainProblems(*f, info)) problems.add(std::move(p));
    if (info.keyFields.size() != h.keyFields)
      problems.add(*pxName + ": indexes " + std::to_string(info.keyFields.size()) +
                   " fields but the table's key has " + std::to_string(h.keyFields));
  } catch (const EDatabaseError& e) {
    problems.add(e);
    return;
  }
  if (level1.size() != blocks.size()) {
    problems.add(*pxName + ": points to " + std::to_string(level1.size()) +
                 " data blocks but the table has " + std::to_string(blocks.size()));
    return;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& e = level1[i];
    const auto& b = blocks[i];
    if (e.block != b.number || e.count != b.count || e.key != b.firstKey) {
      problems.add(*pxName + ": entry " + std::to_string(i + 1) + " does not match data block " +
                   std::to_string(b.number));
      return;
    }
  }
}

// The Alpha values among the first `fields` fields of a stored record, as
// a technician reads them: "Balogh Attila", "Budapest".
std::string shownValues(const std::vector<FieldDesc>& layout, std::size_t fields,
                        const std::uint8_t* r, std::uint16_t codePage) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < fields && i < layout.size(); ++i) {
    const FieldDesc& f = layout[i];
    if (f.type == FieldType::Alpha) {
      std::string text;
      try {
        text = decodeText(alphaBytes(f, r + at), codePage);
      } catch (const EDatabaseError&) {
        text = "?";
      }
      out += (out.empty() ? "\"" : ", \"") + text + "\"";
    }
    at += static_cast<std::size_t>(f.length());
  }
  return out.empty() ? "two entries" : out;
}

// Reads the records of a data file this engine wrote, in order: its blocks
// are numbered from 1 in file order and each is full but the last.
class WrittenRecords {
 public:
  WrittenRecords(FileSystem& fs, const std::string& path)
      : file_(fs.openRead(path)), header_(parseHeader(*file_)), block_(header_.blockSize()) {}
  std::uint32_t count() const { return header_.numRecords; }
  const std::uint8_t* at(std::uint64_t i) {
    const std::size_t perBlock = header_.recordsPerBlock();
    const std::uint64_t b = i / perBlock;
    if (b != loaded_) {
      file_->readAt(header_.headerSize + b * block_.size(), block_.data(), block_.size());
      loaded_ = b;
    }
    return block_.data() + kDataBlockHeadSize + (i % perBlock) * header_.recordSize;
  }

 private:
  std::unique_ptr<ReadableFile> file_;
  TableHeader header_;
  std::vector<std::uint8_t> block_;
  std::uint64_t loaded_ = UINT64_MAX;
};

// The order an index's records must rise in, read from the index file's own
// fields: the indexed fields (Alpha by the sort order, as stored: a
// case-insensitive index holds them upper-cased already; other types by
// their stored bytes, which order them; a descending field backwards), then
// the primary key fields, ascending.
class IndexRecordOrder {
 public:
  IndexRecordOrder(const std::vector<FieldDesc>& fields, const SecondaryIndexDef& def,
                   const SortOrder& order)
      : order_(order) {
    std::size_t at = 0;
    // The last field is the block number, no part of the order.
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
      const auto length = static_cast<std::size_t>(fields[i].length());
      const bool indexed = i < def.fieldNumbers.size();
      parts_.push_back(
          {at, length, fields[i].type == FieldType::Alpha, indexed && def.fieldDescending(i)});
      at += length;
    }
  }

  // Below zero when index record `a` comes before `b`, zero when they
  // are equal in the order.
  int compare(const std::uint8_t* a, const std::uint8_t* b) const {
    for (const Part& p : parts_) {
      const std::string_view va(reinterpret_cast<const char*>(a) + p.at, p.length);
      const std::string_view vb(reinterpret_cast<const char*>(b) + p.at, p.length);
      int c = p.alpha ? order_.compare(va, vb) : va.compare(vb);
      if (c != 0) return p.descending ? -c : c;
    }
    return 0;
  }

 private:
  struct Part {
    std::size_t at, length;
    bool alpha, descending;
  };
  const SortOrder& order_;
  std::vector<Part> parts_;
};

// The index records a table's records call for, without their block
// numbers, gathered as a fingerprint: each record's indexed fields (Alpha
// upper-cased by the sort order for a case-insensitive index), then its
// primary key fields.
class TableIndexRecords {
 public:
  TableIndexRecords(const TableHeader& h, const SecondaryIndexDef& def, const SortOrder& order)
      : order_(order) {
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    for (const FieldDesc& f : h.fields) {
      offsets.push_back(at);
      at += static_cast<std::size_t>(f.length());
    }
    for (int n : def.fieldNumbers) {
      if (n < 1 || static_cast<std::size_t>(n) > h.fields.size()) {
        usable_ = false;
        return;
      }
      const FieldDesc& f = h.fields[static_cast<std::size_t>(n - 1)];
      parts_.push_back({offsets[static_cast<std::size_t>(n - 1)],
                        static_cast<std::size_t>(f.length()),
                        def.caseInsensitive && f.type == FieldType::Alpha});
    }
    for (std::size_t i = 0; i < h.keyFields && i < h.fields.size(); ++i)
      parts_.push_back({offsets[i], static_cast<std::size_t>(h.fields[i].length()), false});
    for (const Part& p : parts_) length_ += p.length;
  }

  bool usable() const { return usable_; }
  std::size_t entryLength() const { return length_; }
  const RecordFingerprint& fingerprint() const { return fingerprint_; }

  void add(const std::uint8_t* record) {
    entry_.clear();
    for (const Part& p : parts_) {
      const std::size_t from = entry_.size();
      entry_.append(reinterpret_cast<const char*>(record) + p.at, p.length);
      if (p.upperCased) order_.upperCase(entry_.data() + from, p.length);
    }
    fingerprint_.add(entry_);
  }

 private:
  struct Part {
    std::size_t at, length;
    bool upperCased;
  };
  const SortOrder& order_;
  std::vector<Part> parts_;
  std::size_t length_ = 0;
  bool usable_ = true;
  std::string entry_;
  RecordFingerprint fingerprint_;
};

// Builds the index as this engine would and compares its records with the
// .X file's, one by one: the indexed values and the key of each, in order,
// and as many as the table has. The block number that ends each record is
// a hint where to look for the record in the .DB. The original engine
// stamps the block a record went to when its index record was written and
// leaves it when a later insert splits that block and moves the record on
// (Ligne_Devis, BDESDD and Produtos of the real tables carry such hints in
// every index alike), so a hint that is merely stale misleads no search:
// only one outside the data file is reported. The .Y tree over the .X
// must point at the .X's blocks as they are, with their first records
// and counts.
void checkSecondaryIndex(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                         const SortOrder& order, SecondaryIndexBuilder& expected,
                         const TableIndexRecords& tableRecords, const SecondaryIndexFiles& index,
                         std::uint32_t dataBlocks, const std::string& scratchDir,
                         ProblemList& problems) {
  try {
    std::vector<IndexBlockEntry> level1;
    auto y = fs.openRead(t.dir + "/" + index.yName);
    TableReader x(fs, t.dir + "/" + index.xName);
    const IndexTreeInfo yInfo = readIndexTree(*y, &level1, x.blocksInFile());
    for (std::string& p : indexChainProblems(*y, yInfo)) problems.add(std::move(p));

    ScratchCopy xs(fs, scratchDir, index.xName), ys(fs, scratchDir, index.yName);
    expected.finish(xs.out(), ys.out(), secondaryIndexTableOf(h, t.base));
    xs.out().close();
    ys.out().close();
    WrittenRecords want(fs, xs.path());
    const TableHeader& xh = x.header();
    const std::size_t size = xh.recordSize;
    // The fields the .X holds must be those its definition names in the
    // table (a table changed after its index was built may differ).
    const TableHeader built = TableReader(fs, xs.path()).header();
    bool sameLayout = size == built.recordSize && xh.fields.size() == built.fields.size();
    for (std::size_t f = 0; sameLayout && f < xh.fields.size(); ++f)
      sameLayout = xh.fields[f].type == built.fields[f].type &&
                   xh.fields[f].descSize == built.fields[f].descSize;
    // A maintained index's records end with the block hint, left out of the
    // comparison; a non-maintained .Xnn's name their record's number, block
    // and offset, none of them a hint: the whole record is compared.
    const bool placed = index.def.locator;
    const std::size_t hintAt = placed ? (size >= 4 ? size - 4 : 0) : (size >= 2 ? size - 2 : 0);
    const std::size_t entryLength = placed ? size : hintAt;
    const std::size_t shown = index.def.fieldNumbers.size();
    std::uint64_t i = 0;
    std::string differs, badHint, treeProblem;
    // The index's own order: every record after the one before it (records
    // of a keyed table also carry the key, so none may repeat).
    const IndexRecordOrder ownOrder(xh.fields, index.def, order);
    std::vector<std::uint8_t> previous;
    bool orderReported = false;
    // What the index holds, to be compared with what the table calls for.
    RecordFingerprint held;
    const bool contentCheckable =
        !placed && tableRecords.usable() && tableRecords.entryLength() == entryLength;
    // The .X's blocks, each checked against its .Y record when it ends.
    std::size_t xBlocks = 0;
    std::uint16_t block = 0, inBlock = 0;
    std::vector<std::uint8_t> firstOfBlock;
    const auto blockEnds = [&] {
      if (xBlocks == 0 || !treeProblem.empty()) return;
      const std::size_t n = xBlocks - 1;
      if (n >= level1.size()) return;  // told by the count below
      if (level1[n].block != block || level1[n].count != inBlock ||
          level1[n].key != std::string_view(reinterpret_cast<const char*>(firstOfBlock.data()),
                                            size >= 2 ? size - 2 : 0)) {
        treeProblem = index.yName + ": entry " + std::to_string(n + 1) + " does not match block " +
                      std::to_string(block) + " of " + index.xName;
      }
    };
    x.forEachRecord([&](const std::uint8_t* r, std::uint16_t xBlock) {
      if (xBlocks == 0 || xBlock != block) {
        blockEnds();
        ++xBlocks;
        block = xBlock;
        inBlock = 0;
        firstOfBlock.assign(r, r + size);
      }
      ++inBlock;
      if (!orderReported && sameLayout) {
        const int c = i > 0 ? ownOrder.compare(previous.data(), r) : -1;
        if (c > 0 || (c == 0 && h.isKeyed())) {
          problems.add(
              index.xName + ": entries " + std::to_string(i) + " and " + std::to_string(i + 1) +
              " are out of the order of sort order '" + std::string(order.name()) + "' (" +
              shownValues(xh.fields, shown, previous.data(), h.codePage) + " before " +
              shownValues(xh.fields, shown, r, h.codePage) + "); the index must be rebuilt");
          orderReported = true;
        }
        previous.assign(r, r + size);
      }
      if (contentCheckable)
        held.add(std::string_view(reinterpret_cast<const char*>(r), entryLength));
      if (differs.empty() && sameLayout && i < want.count() &&
          std::memcmp(r, want.at(i), entryLength) != 0)
        differs = "entry " + std::to_string(i + 1) + " (" +
                  shownValues(xh.fields, shown, r, h.codePage) + ") is not the table's (" +
                  shownValues(xh.fields, shown, want.at(i), h.codePage) + ")";
      if (badHint.empty() && size >= 2 && (!placed || sameLayout)) {
        const auto hint = static_cast<std::uint16_t>(be(r + hintAt, 2) ^ 0x8000u);
        if (hint < 1 || hint > dataBlocks)
          badHint = index.xName + ": entry " + std::to_string(i + 1) + " points at data block " +
                    std::to_string(hint) + " of " + std::to_string(dataBlocks);
      }
      // A record's offset in its block: a whole number of records inside it.
      if (badHint.empty() && placed && sameLayout) {
        const auto offset = static_cast<std::uint16_t>(be(r + size - 2, 2) ^ 0x8000u);
        if (offset % h.recordSize != 0 ||
            std::size_t{offset} + h.recordSize + kDataBlockHeadSize > h.blockSize())
          badHint = index.xName + ": entry " + std::to_string(i + 1) + " puts its record at " +
                    std::to_string(offset) + " bytes into a data block of " +
                    std::to_string(h.blockSize()) + " (records of " + std::to_string(h.recordSize) +
                    ")";
      }
      ++i;
    });
    blockEnds();
    if (treeProblem.empty() && level1.size() != xBlocks)
      treeProblem = index.yName + ": points to " + std::to_string(level1.size()) + " blocks but " +
                    index.xName + " has " + std::to_string(xBlocks);
    if (!treeProblem.empty()) problems.add(treeProblem);
    if (!sameLayout)
      problems.add(index.xName +
                   ": the fields it holds are not the table's fields it names; the index "
                   "must be rebuilt");
    if (i != want.count())
      problems.add(index.xName + ": the index holds " + std::to_string(i) +
                   " records but the table has " + std::to_string(want.count()) +
                   "; the index must be rebuilt");
    else if (contentCheckable && !(held == tableRecords.fingerprint()))
      problems.add(index.xName +
                   ": the index records are not those of the table's records (values "
                   "differ or repeat); the index must be rebuilt");
    else if (!differs.empty() && !orderReported)
      problems.add(index.xName + ": the index records do not agree with the table's data: " +
                   differs + "; the index must be rebuilt");
    if (!badHint.empty()) problems.add(badHint);
  } catch (const EDatabaseError& e) {
    problems.add(e);
  }
}

// What the header says of the chain and the links back, which a reading
// forward does not use: the blocks in use, in the file and the last one,
// and each block's link back to the block before it. The shop's engine
// trusts them (it appends after the header's last block, walks back by
// the links back); a repair, which writes the table anew, mends them all.
void checkChainCounts(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                      std::uint32_t blocksInFile, ProblemList& problems) {
  if (h.firstBlock == 0) return;  // no block in use: nothing the chain could disagree with
  const auto f = fs.openRead(t.dbPath());
  const std::uint64_t size = f->size();
  std::vector<bool> seen(blocksInFile + 1u, false);
  std::uint16_t current = h.firstBlock, before = 0;
  std::uint32_t inUse = 0;
  bool linkReported = false;
  while (current != 0 && current <= blocksInFile && !seen[current]) {
    seen[current] = true;
    const std::uint64_t at = h.headerSize + std::uint64_t{current - 1u} * h.blockSize();
    if (at + kDataBlockHeadSize > size) break;  // told by the reading of the records
    std::uint8_t links[kDataBlockHeadSize];
    f->readAt(at, links, sizeof links);
    const DataBlockHead head = readDataBlockHead(links);
    const std::uint16_t back = head.previous;
    if (back != before && !linkReported) {
      problems.addInData(t.dbName + ": block " + std::to_string(current) + " links back to block " +
                         std::to_string(back) + ", not to block " + std::to_string(before) +
                         " before it on the chain");
      linkReported = true;
    }
    ++inUse;
    before = current;
    current = head.next;
  }
  if (h.nextBlock != inUse)
    problems.addInData(t.dbName + ": the header counts " + std::to_string(h.nextBlock) +
                       " blocks in use but the chain holds " + std::to_string(inUse));
  if (h.fileBlocks != blocksInFile)
    problems.addInData(t.dbName + ": the header counts " + std::to_string(h.fileBlocks) +
                       " blocks in the file but it holds " + std::to_string(blocksInFile));
  if (h.lastBlock != before)
    problems.addInData(t.dbName + ": the header's last block is " + std::to_string(h.lastBlock) +
                       " but the chain ends at block " + std::to_string(before));
}

}  // namespace

std::vector<TableProblem> tableProblems(FileSystem& fs, const TableLocation& t,
                                        const SortOptions& sort) {
  ProblemList problems;
  std::unique_ptr<TableReader> reader;
  try {
    reader = std::make_unique<TableReader>(fs, t.dbPath());
  } catch (const EDatabaseError& e) {
    // A header whose fields cannot be read is a repair's to mend, under a
    // structure borrowed; a file that cannot be read at all is not.
    if (errorKindOf(e) == ErrorKind::Damaged)
      problems.addInData(e);
    else
      problems.add(e);
    return problems.take();
  }
  const TableHeader& h = reader->header();
  for (TableProblem& p : engineRefusals(fs, t, h))
    problems.add(p.kind, std::move(p.text), p.inData);
  // The records of a cut last block may all still be in the file; the
  // walk over the blocks below says when they are not.
  if (const std::uint32_t missing = reader->lastBlockShortBy(); missing > 0)
    problems.add(t.dbName + ": last block cut short by " + std::to_string(missing) + " bytes");

  // Each secondary index is built again while the records are read once.
  std::vector<SecondaryIndexFiles> secondaries;
  bool listed = true;
  try {
    secondaries = listSecondaryIndexes(fs, t);
  } catch (const EDatabaseError& e) {
    // An index whose .X header cannot be read: a repair builds it anew from
    // what still defines it (reindex needs that header).
    listed = false;
    if (errorKindOf(e) == ErrorKind::Damaged)
      problems.addInData(e);
    else
      problems.add(e);
  }
  // A .Y file without its .X: the index's definition (kept in the .X) is
  // lost, so only a rebuild that knows the definition (the maintenance's)
  // brings the index back.
  // (Where the .X files could not be listed, none is known to be missing.)
  try {
    for (const std::string& name :
         listed ? familyFiles(fs, t.dir, t.base) : std::vector<std::string>{}) {
      const std::string ext = name.substr(t.base.size() + 1);
      if (ext.empty() || (ext[0] != 'Y' && ext[0] != 'y') || !isSecondaryIndexExtension(ext))
        continue;
      bool paired = false;
      for (const auto& s : secondaries) paired |= s.yName == name;
      if (!paired) problems.add(ErrorKind::Missing, name + ": its companion .X file is missing");
    }
  } catch (const EDatabaseError& e) {
    problems.add(e);
  }
  // Alpha keys in a code page that is read through the platform's converter
  // have no collation here: their order is not checked.
  bool alphaOrdered = false;
  auto isAlpha = [&](std::size_t i) {
    return i < h.fields.size() && h.fields[i].type == FieldType::Alpha;
  };
  for (std::size_t i = 0; i < h.keyFields; ++i) alphaOrdered |= isAlpha(i);
  for (const auto& s : secondaries)
    for (int n : s.def.fieldNumbers) alphaOrdered |= n >= 1 && isAlpha(std::size_t(n - 1));
  const bool orderCheckable = !alphaOrdered || isSupportedCodePage(h.codePage);
  if (!orderCheckable)
    problems.add(ErrorKind::Unsupported,
                 t.dbName + ": the order of its keys and indexes is not checked: text in " +
                     "code page " + std::to_string(h.codePage) + " cannot be sorted here");
  std::vector<std::unique_ptr<SecondaryIndexBuilder>> builders;
  std::vector<std::unique_ptr<TableIndexRecords>> tableRecords;
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  const std::string scratchDir = secondaries.empty() ? t.dir : scratchFolderFor(fs, t);
  // Under an order this engine has no tables for (or text it cannot sort),
  // no index ordered by Alpha values can be checked; the rest still are.
  for (const auto& s : secondaries) {
    builders.emplace_back();
    tableRecords.emplace_back();
    if (s.yName.empty()) {
      problems.add(ErrorKind::Missing, s.xName + ": its companion .Y file is missing");
      continue;
    }
    if (!whyIndexCannotBeOrdered(h, secondaryIndexOrder(h, s.def.fieldNumbers)).empty()) continue;
    try {
      builders.back() = std::make_unique<SecondaryIndexBuilder>(
          secondaryIndexTableOf(h, t.base), s.def, s.slot, so,
          SortScratch(fs, scratchDir, t.base, sort.budget() / 2 / secondaries.size()));
      tableRecords.back() = std::make_unique<TableIndexRecords>(h, s.def, so);
    } catch (const EDatabaseError& e) {
      problems.add(e);
    }
  }

  // Field values that cannot be read as stored: the first few are named.
  std::unique_ptr<BlobFile> blobs;
  bool valuesCheckable = true;
  const auto mbName = findFile(fs, t.dir, t.base + ".MB");
  if (mbName) {
    try {
      blobs = std::make_unique<BlobFile>(fs, t.dir + "/" + *mbName);
    } catch (const EDatabaseError& e) {
      problems.add(e);
      valuesCheckable = false;
    }
  }
  const FieldChecker values(h, blobs.get(), mbName ? *mbName : t.base + ".MB");
  std::vector<FieldFault> faults;
  std::uint64_t unreadableValues = 0;
  bool unnamedToRepair = false;  // a value past those named that a repair mends

  std::vector<BlockSummary> blocks;
  std::uint64_t count = 0;
  const std::size_t keyLen = keyLength(h);
  KeyOrderWalk keyOrder(h);
  std::vector<std::uint8_t> previousRecord;
  const bool keyOrderable = whyIndexCannotBeOrdered(h, primaryIndexOrder(h)).empty();
  bool orderReported = false;
  // A failure while a record is visited is not the chain's.
  bool visiting = false;
  try {
    reader->forEachRecord([&](const std::uint8_t* r, std::uint16_t block) {
      visiting = true;
      if (blocks.empty() || blocks.back().number != block)
        blocks.push_back({block, 0, std::string(reinterpret_cast<const char*>(r), keyLen)});
      ++blocks.back().count;
      ++count;
      if (valuesCheckable) {
        faults.clear();
        values.check(r, faults);
        for (const FieldFault& f : faults) {
          if (f.fault == ValueFault::NotText) continue;  // any bytes may be an Alpha value
          if (++unreadableValues > kValuesNamed) {
            unnamedToRepair |= blankedByRepair(f.fault);
            continue;
          }
          const std::string text = t.dbName + ": record " + std::to_string(count) + ", field " +
                                   decodeName(h.fields[f.field].name, h.codePage) + ": " + f.why;
          // A value a repair keeps as it is stored is named, but no repair
          // is asked for: it would change nothing.
          if (blankedByRepair(f.fault))
            problems.addInData(text);
          else
            problems.add(ErrorKind::Damaged, text + "; a repair keeps it as stored");
        }
      }
      if (h.isKeyed() && keyOrderable && !orderReported) {
        if (keyOrder.next(r) != KeyStep::Rising) {
          problems.addInData(
              t.dbName + ": record " + std::to_string(count) +
              " is out of key order or repeats a key (sort order '" + std::string(so.name()) +
              "': " + shownValues(h.fields, h.keyFields, previousRecord.data(), h.codePage) +
              " before " + shownValues(h.fields, h.keyFields, r, h.codePage) + ")");
          orderReported = true;
        }
        previousRecord.assign(r, r + h.recordSize);
      }
      const std::string_view bytes(reinterpret_cast<const char*>(r), h.recordSize);
      for (auto& b : builders)
        if (b) b->add(bytes, block);
      for (auto& c : tableRecords)
        if (c) c->add(r);
      visiting = false;
    });
  } catch (const EDatabaseError& e) {
    if (visiting)
      problems.add(e);
    else
      problems.addInData(e);
    return problems.take();
  }
  if (unreadableValues > kValuesNamed)
    problems.add(ErrorKind::Damaged,
                 t.dbName + ": " + std::to_string(unreadableValues - kValuesNamed) +
                     " more field values cannot be read",
                 unnamedToRepair);
  try {
    checkChainCounts(fs, t, h, reader->blocksInFile(), problems);
  } catch (const EDatabaseError& e) {
    problems.add(e);
  }
  if (count != h.numRecords)
    problems.addInData(t.dbName + ": the header counts " + std::to_string(h.numRecords) +
                       " records but the blocks hold " + std::to_string(count));
  for (const auto& w : fieldTypesByIndexes(fs, t, h))
    problems.addInData(t.dbName + ": " + w.text(h));
  if (h.isKeyed()) checkPrimaryIndex(fs, t, h, blocks, reader->blocksInFile(), problems);
  for (std::size_t i = 0; i < secondaries.size(); ++i)
    if (builders[i] && tableRecords[i])
      checkSecondaryIndex(fs, t, h, so, *builders[i], *tableRecords[i], secondaries[i],
                          reader->blocksInFile(), scratchDir, problems);
  return problems.take();
}

std::vector<std::string> verifyTable(FileSystem& fs, const TableLocation& t,
                                     const SortOptions& sort) {
  std::vector<std::string> out;
  for (auto& p : tableProblems(fs, t, sort))
    out.push_back(p.inData ? p.text + std::string(kRepairHint) : std::move(p.text));
  return out;
}

}  // namespace paradox
