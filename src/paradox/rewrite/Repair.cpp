// The repair of a damaged table (see Repair.h).
//
// The records read off the chain are made ready (fields checked) and put
// into an ExternalSorter: by their primary key for a keyed table, so that
// twins meet and the table is written in key order, and under one empty key
// for a table without one, which keeps the chain's order (equal keys come
// out in the order they went in). The sorter spills beside the table under
// FileReplacement's temporary names, which the next opening of the folder
// deletes should the process die.
#include "paradox/rewrite/Repair.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "paradox/format/CodePage.h"
#include "paradox/format/SortOrder.h"
#include "paradox/index/ExternalSort.h"
#include "paradox/index/IndexTree.h"
#include "paradox/index/SecondaryIndexFiles.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/RepairWitness.h"
#include "paradox/table/Blob.h"
#include "paradox/table/BlockSalvage.h"
#include "paradox/table/FieldCheck.h"
#include "paradox/table/Table.h"
#include "paradox/table/TableSortOrder.h"
#include "paradox/table/Value.h"

namespace paradox {

namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Appends the whole of the file at `from` to `out`.
void copyInto(FileSystem& fs, const std::string& from, WritableFile& out) {
  auto in = fs.openRead(from);
  const std::uint64_t size = in->size();
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyChunk)));
  for (std::uint64_t at = 0; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kCopyChunk));
    in->readAt(at, chunk.data(), n);
    out.append(chunk.data(), n);
    at += n;
  }
}

// A new folder javitas-<stamp> beside the table, or -2, -3, ... when the
// name is taken (a repair earlier in the same second, another process),
// held open: the copies and the side tables are written into that very
// folder, even should its name be given to a link meanwhile.
std::unique_ptr<HeldFolder> createBackupFolder(FileSystem& fs, const std::string& dir,
                                               const std::string& stamp) {
  const std::string base = dir + "/" + std::string(kRepairFolderPrefix) + stamp;
  for (int n = 1; n <= 999; ++n) {
    const std::string path = n == 1 ? base : base + "-" + std::to_string(n);
    if (fs.exists(path) || fs.isDirectory(path)) continue;
    try {
      return fs.createHeldFolder(path);
    } catch (const EDatabaseError&) {
      if (fs.exists(path) || fs.isDirectory(path)) continue;  // made meanwhile by another
      throw;
    }
  }
  throw EDBEngineError("No free name for a backup folder beside " + base, ErrorKind::Other);
}

// The file system a side table's replacement writes through: its files in
// the backup folder are made, renamed, deleted and flushed through the held
// folder; everything else as `fs` does it.
class BackupFolderFiles final : public ForwardingFileSystem {
 public:
  BackupFolderFiles(FileSystem& fs, HeldFolder& folder)
      : ForwardingFileSystem(fs), folder_(folder) {}

  std::unique_ptr<WritableFile> create(const std::string& path) override {
    if (const auto name = nameInFolder(path)) return folder_.create(*name);
    return ForwardingFileSystem::create(path);
  }
  void rename(const std::string& from, const std::string& to) override {
    const auto a = nameInFolder(from), b = nameInFolder(to);
    if (a && b) return folder_.rename(*a, *b);
    ForwardingFileSystem::rename(from, to);
  }
  void remove(const std::string& path) override {
    if (const auto name = nameInFolder(path)) return folder_.remove(*name);
    ForwardingFileSystem::remove(path);
  }
  void syncDir(const std::string& dir) override {
    if (dir == folder_.path()) return folder_.sync();
    ForwardingFileSystem::syncDir(dir);
  }

 private:
  // The name of a file directly in the backup folder, as joinPath makes it.
  std::optional<std::string> nameInFolder(const std::string& path) const {
    const std::string& dir = folder_.path();
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
        path[dir.size()] != '/')
      return std::nullopt;
    std::string name = path.substr(dir.size() + 1);
    if (name.find('/') != std::string::npos) return std::nullopt;
    return name;
  }

  HeldFolder& folder_;
};

// A table of records set aside, written into the backup folder through its
// own replacement: it exists only once it is whole, and only when a record
// was added. Without a key, with the fields of the table the records come
// from and a copy of that table's .MB, so that its blob fields mean what
// they meant.
class SideTable {
 public:
  SideTable(FileSystem& fs, std::string dir, std::string base, const TableHeader& like,
            std::string blobSource)
      : fs_(fs),
        dir_(std::move(dir)),
        base_(std::move(base)),
        like_(like),
        blobSource_(std::move(blobSource)) {}

  std::string path() const { return dir_ + "/" + base_ + ".DB"; }
  std::uint64_t count() const { return count_; }

  void add(const std::uint8_t* record) {
    if (!writer_) {
      TableHeader h = like_;
      h.keyFields = 0;
      h.fileType = FileType::NonIndexedDB;
      h.tableName = base_ + ".DB";
      h.path = path();
      rep_ = std::make_unique<FileReplacement>(fs_, dir_, base_);
      db_ = rep_->create(base_ + ".DB");
      writer_ = std::make_unique<TableWriter>(*db_, h);
    }
    writer_->append(record);
    ++count_;
  }

  void finish() {
    if (!writer_) return;
    writer_->finish();
    db_.reset();
    if (!blobSource_.empty()) {
      auto mb = rep_->create(base_ + ".MB");
      copyInto(fs_, blobSource_, *mb);
    }
    try {
      rep_->commit();
    } catch (const EUnfinishedReplacement& e) {
      // No opening of the backup folder ever finishes it: a failure.
      throw EDBEngineError(e.what(), errorKindOf(e));
    }
  }

 private:
  FileSystem& fs_;
  std::string dir_, base_;
  const TableHeader& like_;
  std::string blobSource_;
  std::unique_ptr<FileReplacement> rep_;
  std::unique_ptr<WritableFile> db_;
  std::unique_ptr<TableWriter> writer_;
  std::uint64_t count_ = 0;
};

RepairIssue issueOf(BlockDamage d) {
  switch (d) {
    case BlockDamage::BrokenLink:
      return RepairIssue::BrokenLink;
    case BlockDamage::ChainLoop:
      return RepairIssue::ChainLoop;
    case BlockDamage::RecordCount:
      return RepairIssue::RecordCount;
    case BlockDamage::CutShort:
      return RepairIssue::CutShort;
    case BlockDamage::Zeros:
      return RepairIssue::Zeros;
    case BlockDamage::HeaderCount:
      return RepairIssue::HeaderCount;
    case BlockDamage::OffChain:
      return RepairIssue::OffChain;
    case BlockDamage::Witness:
      return RepairIssue::Witness;
  }
  return RepairIssue::BrokenLink;
}

// The key fields of a record as the technician reads them: (17) or
// ("Kiss Anna", 17).
std::string keyText(const TableHeader& h, const std::uint8_t* record) {
  const auto offsets = h.fieldOffsets();
  std::string out;
  for (std::size_t i = 0; i < h.keyFields; ++i) {
    if (i) out += ", ";
    const FieldDesc& f = h.fields[i];
    try {
      const std::string text = formatField(f, record + offsets[i], h.codePage, nullptr);
      out += f.type == FieldType::Alpha ? "\"" + text + "\"" : text;
    } catch (const EDatabaseError&) {
      out += "?";
    }
  }
  return "(" + out + ")";
}

// Where a record was found, for the report: its place in the chain's order
// (as `dump` numbers the records of a sound table) and its block.
std::string recordPlace(std::uint64_t number, std::uint16_t block) {
  return "record " + std::to_string(number) + " (block " + std::to_string(block) + ")";
}

// The values of a record a unique secondary index holds, as its order
// weighs them: two records with equal ones cannot both be in the table.
std::string uniqueValueOf(const TableHeader& h, const SecondaryIndexDef& def,
                          const std::vector<std::size_t>& offsets, const SortOrder& order,
                          const std::uint8_t* record) {
  std::string out;
  for (int n : def.fieldNumbers) {
    const auto i = static_cast<std::size_t>(n - 1);
    const FieldDesc& f = h.fields[i];
    if (f.type == FieldType::Alpha) {
      order.sortKey(alphaBytes(f, record + offsets[i]), def.caseInsensitive, out);
    } else {
      // Fixed size: the values' bytes side by side are as unambiguous.
      out.append(reinterpret_cast<const char*>(record + offsets[i]), f.length());
    }
  }
  return out;
}

// What the sorter carries with each record: its place.
constexpr std::size_t kPlaceBytes = 8 + 2;

// What the primary index says of the data blocks: each block it names,
// with its record count, in key order. A witness checked against the data
// and the header, never trusted alone: its counts correct a block's only
// where its total is the header's.
struct IndexWitness {
  std::string name;  // the .PX as stored; empty when there is none
  bool readable = false;
  std::string why;  // why it cannot be used
  std::map<std::uint16_t, std::uint16_t> counts;
  std::vector<std::uint16_t> order;
  std::uint64_t total = 0;
  bool agreesWithHeader = false;
};

IndexWitness readIndexWitness(FileSystem& fs, const TableLocation& t, const TableHeader& h) {
  IndexWitness w;
  if (!h.isKeyed()) return w;
  const auto name = findFile(fs, t.dir, t.base + ".PX");
  if (!name) return w;
  w.name = *name;
  try {
    auto f = fs.openRead(t.dir + "/" + *name);
    std::vector<IndexBlockEntry> level1;
    readIndexTree(*f, &level1);
    for (const auto& e : level1) {
      if (!w.counts.emplace(e.block, e.count).second) {
        w.why = "it names block " + std::to_string(e.block) + " twice";
        w.counts.clear();
        return w;
      }
      w.order.push_back(e.block);
      w.total += e.count;
    }
    w.readable = true;
    w.agreesWithHeader = w.total == h.numRecords;
  } catch (const EDatabaseError& e) {
    w.why = e.what();
  }
  return w;
}

// Whether a stored record is all zeros: a slot never written.
bool allZeros(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t c) { return c == 0; });
}

// Every count the files give, held against what was read: each block's
// count word against its .PX entry (records past a count word the .PX and
// the header agree on are read from the block, when they lie in it), the
// .PX's entries against the blocks read, the header's record count against
// the records read, its blocks in the file and in use against the file and
// the chain. Each disagreement is a finding; a shortfall no other witness
// explains is a loss.
void reconcileCounts(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                     const BlockSalvage& salvage, const IndexWitness& px,
                     const std::map<std::uint16_t, std::uint32_t>& beyond,
                     const std::function<void(const std::uint8_t*, std::uint16_t)>& addRecord,
                     RepairReport& report) {
  const auto& chain = salvage.chainBlockList();
  const std::size_t rs = h.recordSize, bs = h.blockSize();
  const std::uint32_t inFile = salvage.blocksInFile();
  std::uint64_t beyondTotal = 0;
  for (const auto& [block, n] : beyond) beyondTotal += n;
  std::uint64_t read = salvage.chainRecords() - beyondTotal;
  if (!px.why.empty())
    report.findings.push_back(
        {RepairIssue::IndexEntry,
         "primary index: " + px.name + " cannot be read (" + px.why + "); its counts are not used",
         false});
  // Whether the .PX names exactly the blocks read, with their counts.
  bool indexAgrees = px.readable;
  std::set<std::uint16_t> onChain;
  std::unique_ptr<ReadableFile> db;
  std::vector<std::uint8_t> bytes;
  for (const auto& b : chain) {
    onChain.insert(b.number);
    if (!px.readable) continue;
    const auto it = px.counts.find(b.number);
    const std::string name = "block " + std::to_string(b.number);
    if (it == px.counts.end()) {
      // An empty block (an emptied table keeps one) has no entry to have.
      if (b.claimed == 0 && b.read == 0) continue;
      indexAgrees = false;
      report.findings.push_back({RepairIssue::IndexEntry,
                                 "primary index: " + name + " on the chain (" +
                                     plural(b.read, "record", "records") + ") is not in " + px.name,
                                 false});
      continue;
    }
    const std::uint32_t k = it->second;
    // As counted, or read by the index's count already (a count word the
    // salvage could not use, told by its own line).
    if (k == b.claimed || k == b.read) continue;
    std::string text = "block count: " + name + " counts " +
                       plural(b.claimed, "record", "records") + ", " + px.name + " " +
                       std::to_string(k);
    bool lost = false;
    std::uint32_t holds = b.read;
    if (k < b.claimed) {
      const auto set = beyond.find(b.number);
      if (set != beyond.end()) {
        holds -= set->second;
        text += ", as the header's total does; the last " +
                plural(set->second, "record", "records") + " set aside in " +
                report.beyondCountTable;
      }
    } else if (b.read < b.claimed) {
      // Cut short by the end of the file: told already.
    } else if (!px.agreesWithHeader) {
      text += "; the header's total is not the index's: no record past the count word is read";
    } else {
      if (!db) {
        db = fs.openRead(t.dbPath());
        bytes.assign(bs, 0);
      }
      const std::uint64_t at = h.headerSize + std::uint64_t{b.number - 1u} * bs;
      const std::uint64_t size = db->size();
      const auto there = static_cast<std::size_t>(std::min<std::uint64_t>(bs, size - at));
      std::fill(bytes.begin(), bytes.end(), 0);
      db->readAt(at, bytes.data(), there);
      std::uint32_t more = 0;
      for (std::uint32_t i = b.claimed; i < k; ++i) {
        const std::size_t off = kDataBlockHeadSize + std::size_t{i} * rs;
        if (off + rs > there || allZeros(bytes.data() + off, rs)) break;
        addRecord(bytes.data() + off, b.number);
        ++more;
      }
      holds += more;
      read += more;
      report.recordsRecovered += more;
      text += ", as the header's total does; " + plural(more, "record", "records") +
              " past the count word read";
      if (more < k - b.claimed) {
        text += ", " + std::to_string(k - b.claimed - more) + " not found in the block";
        lost = true;
      }
    }
    if (holds != k) indexAgrees = false;
    report.findings.push_back({RepairIssue::BlockCount, text, lost});
  }
  if (px.readable)
    for (std::uint16_t block : px.order) {
      if (onChain.count(block)) continue;
      indexAgrees = false;
      const std::uint16_t k = px.counts.at(block);
      report.findings.push_back(
          {RepairIssue::IndexEntry,
           "primary index: " + px.name + " names block " + std::to_string(block) + " (" +
               plural(k, "record", "records") + "), " +
               (block > inFile ? "beyond the file's " + plural(inFile, "block", "blocks")
                               : std::string("which the chain does not reach")),
           px.agreesWithHeader && k > 0});
    }

  // The header's record count.
  const bool explained = indexAgrees && px.total == read;
  if (read != h.numRecords) {
    std::string text = "header count: the header counts " +
                       plural(h.numRecords, "record", "records") + ", the chain holds " +
                       std::to_string(read);
    if (explained)
      text += ", as " + px.name + " does";
    else if (read < h.numRecords)
      text += "; " + std::to_string(h.numRecords - read) + " not found";
    else
      text += "; " + std::to_string(read - h.numRecords) +
              " more than counted, which may not be the table's";
    report.findings.push_back({RepairIssue::HeaderCount, text, !explained});
  }

  // The header's blocks: in the file, in use, the last.
  const std::uint64_t size = [&] {
    auto f = fs.openRead(t.dbPath());
    return f->size();
  }();
  bool inUseGone = h.lastBlock > inFile || h.nextBlock > inFile;
  if (px.readable)
    for (std::uint16_t block : px.order) inUseGone = inUseGone || block > inFile;
  if (h.fileBlocks > inFile) {
    const bool atBoundary = size > h.headerSize && (size - h.headerSize) % bs == 0;
    std::string text =
        atBoundary ? "cut short: the file ends at the end of block " + std::to_string(inFile) +
                         ", the header counts " + plural(h.fileBlocks, "block", "blocks")
                   : "blocks: the header counts " + plural(h.fileBlocks, "block", "blocks") +
                         " in the file, it holds " + std::to_string(inFile);
    if (inUseGone) text += "; the blocks in use past its end are lost";
    report.findings.push_back(
        {atBoundary ? RepairIssue::CutShort : RepairIssue::FileBlocks, text, inUseGone});
  } else if (h.fileBlocks < inFile) {
    report.findings.push_back({RepairIssue::FileBlocks,
                               "blocks: the file holds " + plural(inFile, "block", "blocks") +
                                   ", the header counts " + std::to_string(h.fileBlocks),
                               false});
  }
  if (h.nextBlock != chain.size())
    report.findings.push_back({RepairIssue::FileBlocks,
                               "blocks: the header counts " +
                                   plural(h.nextBlock, "block", "blocks") +
                                   " in use, the chain holds " + std::to_string(chain.size()),
                               false});
  if (!chain.empty() && h.lastBlock != chain.back().number)
    report.findings.push_back({RepairIssue::FileBlocks,
                               "blocks: the header's last block is " + std::to_string(h.lastBlock) +
                                   ", the chain ends at block " +
                                   std::to_string(chain.back().number),
                               false});
}

}  // namespace

bool RepairReport::lostSomething() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const RepairFinding& f) { return f.lost; });
}

std::vector<std::string> RepairReport::lines() const {
  std::vector<std::string> out;
  const std::string t = table + ": ";
  out.push_back(t + "backup: " + plural(filesCopied, "file", "files") + " copied to " +
                backupFolder);
  for (const auto& f : findings) out.push_back(t + f.text);
  std::string read = t + "read: " + std::to_string(chainBlocks) + " of the file's " +
                     plural(blocksInFile, "block", "blocks") + " on the chain, " +
                     plural(chainRecords, "record", "records");
  if (offChainRecords > 0)
    read += ", and " + plural(offChainRecords, "record", "records") + " off the chain";
  out.push_back(read);
  std::string saved = t + "saved: " + plural(recordsSaved, "record", "records") + " in " +
                      plural(blocksWritten, "block", "blocks");
  if (keyed) saved += ", primary index built";
  if (secondaryIndexes > 0)
    saved += ", " + plural(secondaryIndexes, "secondary index", "secondary indexes") + " built";
  out.push_back(saved);
  if (offChainRecords > 0)
    out.push_back(t + "set aside: " + plural(offChainRecords, "record", "records") +
                  " off the chain in " + offChainTable);
  if (twinRecords > 0)
    out.push_back(t + "set aside: " + plural(twinRecords, "twin", "twins") + " in " + twinTable);
  if (recordsBeyondCount > 0)
    out.push_back(t + "set aside: " + plural(recordsBeyondCount, "record", "records") +
                  " past their block's count in " + beyondCountTable);
  out.push_back(t + "before: " + plural(headerRecords, "record", "records") + " by the header, " +
                plural(blocksInFile, "block", "blocks") +
                "; after: " + plural(recordsSaved, "record", "records") + ", " +
                plural(blocksWritten, "block", "blocks"));
  if (!lostSomething()) {
    out.push_back(t + "nothing lost");
  } else {
    std::map<RepairIssue, std::uint64_t> counts;
    for (const auto& f : findings)
      if (f.lost) ++counts[f.issue];
    std::string list;
    auto add = [&](RepairIssue issue, const char* one, const char* many) {
      const auto it = counts.find(issue);
      if (it == counts.end()) return;
      list += (list.empty() ? "" : ", ") + plural(it->second, one, many);
    };
    add(RepairIssue::CutShort, "block cut short", "blocks cut short");
    add(RepairIssue::Zeros, "block of zeros", "blocks of zeros");
    add(RepairIssue::RecordCount, "block whose record count cannot be read",
        "blocks whose record counts cannot be read");
    add(RepairIssue::OffChain, "run of blocks off the chain set aside",
        "runs of blocks off the chain set aside");
    add(RepairIssue::BadBlob, "blob field made blank", "blob fields made blank");
    add(RepairIssue::Twin, "twin set aside", "twins set aside");
    add(RepairIssue::IndexLost, "secondary index whose definition was lost",
        "secondary indexes whose definitions were lost");
    add(RepairIssue::HeaderCount, "record count of the header not met",
        "record counts of the header not met");
    add(RepairIssue::BlockCount, "block whose records are not all read",
        "blocks whose records are not all read");
    add(RepairIssue::IndexEntry, "block the primary index names not read",
        "blocks the primary index names not read");
    add(RepairIssue::FileBlocks, "block count of the header not met",
        "block counts of the header not met");
    out.push_back(t + "not saved as it was: " + list + " (see the lines above)");
  }
  return out;
}

RepairReport repairTable(FileSystem& fs, const TableLocation& t, const RepairOptions& options) {
  if (options.stamp.empty())
    throw EDBEngineError("A repair of " + t.dbName + " needs the time stamp of its backup folder",
                         ErrorKind::Other);
  RepairReport report;
  report.table = t.dbName;

  // 1. The table must be free, its header readable and its order known.
  const std::vector<std::string> files = familyFiles(fs, t.dir, t.base);
  for (const auto& name : files)
    if (fs.isInUse(t.dir + "/" + name))
      throw EDBEngineError(
          "Table " + t.dbName + " is in use by another program (" + name + "); nothing was changed",
          ErrorKind::InUse);
  // A table with a file this program may not write is left as it is, its
  // backup not even begun.
  requireWritableTable(fs, t.dir, t.base);
  const auto lock = fs.lock(t.dbPath(), LockMode::Exclusive);
  std::unique_ptr<BlockSalvage> salvaged;
  std::string headerProblem;
  try {
    salvaged = std::make_unique<BlockSalvage>(fs, t.dbPath());
  } catch (const EDBEngineError& e) {
    // A structure borrowed reads what the header's fields no longer tell;
    // a file that cannot be read, or an encrypted one, stays refused.
    if (!options.structure || errorKindOf(e) != ErrorKind::Damaged) throw;
    headerProblem = e.what();
    salvaged = std::make_unique<BlockSalvage>(fs, t.dbPath(), options.structure->header);
  }
  // A header that reads but whose header size or block size does not fit
  // the file: the sizes the blocks' links show, found as for a borrowed
  // structure and held to the same fit, where they are others.
  std::string sizeProblem;
  if (headerProblem.empty()) {
    const TableHeader own = salvaged->header();
    try {
      auto probe = std::make_unique<BlockSalvage>(fs, t.dbPath(), own);
      const TableHeader& found = probe->header();
      if (probe->geometryLinks() > 0 &&
          (found.headerSize != own.headerSize || found.maxTableSize != own.maxTableSize)) {
        sizeProblem = "structure: the header gives blocks of " + std::to_string(own.maxTableSize) +
                      " KiB after a header of " + std::to_string(own.headerSize) +
                      " bytes, which do not fit the file; read as " + probe->geometry();
        salvaged = std::move(probe);
      }
    } catch (const EDBEngineError& e) {
      // No other sizes fit: the header's own stand.
      if (errorKindOf(e) != ErrorKind::Damaged) throw;
    }
  }
  BlockSalvage& salvage = *salvaged;
  if (!sizeProblem.empty()) report.findings.push_back({RepairIssue::Structure, sizeProblem, false});
  if (!headerProblem.empty())
    report.findings.push_back({RepairIssue::Structure,
                               "structure: taken from " + options.structure->source + " (" +
                                   headerProblem + "); " + salvage.geometry(),
                               false});
  addPrimaryIndexWitness(fs, t, salvage);
  // A field's type as every index file naming it holds it, where the header
  // says another of the same size.
  TableHeader layout = salvage.header();
  for (const auto& w : fieldTypesByIndexes(fs, t, layout)) {
    report.findings.push_back(
        {RepairIssue::FieldType,
         "field type: " + w.text(layout) + "; saved as the index files hold it", false});
    layout.fields[w.field].type = w.type;
  }
  const TableHeader& h = layout;
  report.keyed = h.keyFields > 0;
  // Every index is built anew: one this engine cannot order stops the
  // repair before anything is copied.
  const RepairIndexes mended = secondaryIndexesForRepair(fs, t, h, options.knownIndexes);
  const auto& secondaries = mended.indexes;
  std::string why = whyIndexCannotBeOrdered(h, primaryIndexOrder(h));
  for (const auto& s : secondaries)
    if (why.empty()) why = whyIndexCannotBeOrdered(h, secondaryIndexOrder(h, s.def.fieldNumbers));
  if (!why.empty())
    throw EDBEngineError(
        "Table " + t.dbName + " cannot be repaired: " + why + "; nothing was changed",
        ErrorKind::Unsupported);
  report.secondaryIndexes = secondaries.size();
  report.headerRecords = h.numRecords;
  report.blocksInFile = salvage.blocksInFile();

  // 2. The copies, flushed, before anything changes.
  const std::unique_ptr<HeldFolder> backup = createBackupFolder(fs, t.dir, options.stamp);
  report.backupFolder = backup->path();
  BackupFolderFiles backupFiles(fs, *backup);
  try {
    // Whoever may use the database folder may use its backup: the folder
    // takes the database folder's ownership, each copy its file's.
    fs.applyOwnership(report.backupFolder, fs.fileOwnership(t.dir));
    for (const auto& name : files) {
      auto out = backup->create(name);
      backup->applyOwnership(name, fs.fileOwnership(t.dir + "/" + name));
      copyInto(fs, t.dir + "/" + name, *out);
      out->sync();
      out->close();
    }
    backup->sync();
    fs.syncDir(t.dir);
    report.filesCopied = files.size();

    // 3. The records, each field checked.
    const auto mbName = findFile(fs, t.dir, t.base + ".MB");
    bool hasBlobs = false;
    for (const auto& f : h.fields) hasBlobs = hasBlobs || isBlob(f.type);
    std::unique_ptr<BlobFile> blobs;
    if (mbName) blobs = std::make_unique<BlobFile>(fs, t.dir + "/" + *mbName);
    const FieldChecker checker(h, blobs.get(), mbName ? *mbName : t.base + ".MB");
    const std::string blobSource = hasBlobs && mbName ? t.dir + "/" + *mbName : std::string();
    SideTable offChain(backupFiles, report.backupFolder, t.base + std::string(kOffChainSuffix), h,
                       blobSource);
    SideTable twins(backupFiles, report.backupFolder, t.base + std::string(kTwinSuffix), h,
                    blobSource);

    const std::size_t rs = h.recordSize;
    // The records' sort and the indexes' sorts of the rewrite share the
    // budget, half each: the records' arena is held while the rewrite runs.
    SortOptions half;
    half.memoryBudget = options.sort.budget() / 2;
    ExternalSorter sorter(fs, t.dir, t.base, half.budget());
    std::vector<RepairFinding> valueFindings;
    std::vector<FieldFault> faults;
    std::vector<std::uint8_t> item(rs + kPlaceBytes);
    std::uint64_t number = 0;
    const IndexWitness px = readIndexWitness(fs, t, h);
    // A unique secondary index holds each value once: a record that repeats
    // one a record before it on the chain holds is set aside as a twin
    // (the values seen are held in memory, one per record and index).
    struct UniqueIndex {
      const SecondaryIndexFiles* files;
      std::map<std::string, std::pair<std::uint64_t, std::uint16_t>> holders;
    };
    std::vector<UniqueIndex> uniques;
    for (const auto& s : secondaries)
      if (s.def.unique) uniques.push_back({&s, {}});
    struct UniqueTwin {
      std::string index;
      std::uint64_t heldBy = 0;
      std::uint16_t heldIn = 0;
    };
    std::map<std::uint64_t, UniqueTwin> uniqueTwins;
    const auto offsets = h.fieldOffsets();
    const SortOrder* order =
        uniques.empty() ? nullptr : &SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
    SideTable beyondCount(backupFiles, report.backupFolder,
                          t.base + std::string(kBeyondCountSuffix), h, blobSource);
    const auto addRecord = [&](const std::uint8_t* record, std::uint16_t block) {
      ++number;
      std::uint8_t* r = item.data();
      std::memcpy(r, record, rs);
      faults.clear();
      checker.check(r, faults);
      for (const FieldFault& f : faults) {
        const std::string where = recordPlace(number, block) + ", field " +
                                  decodeName(h.fields[f.field].name, h.codePage) + ": ";
        if (f.fault == ValueFault::NotText) {
          valueFindings.push_back(
              {RepairIssue::TextKept, "text kept as stored: " + where + f.why, false});
          continue;
        }
        if (!blankedByRepair(f.fault)) {
          valueFindings.push_back(
              {RepairIssue::BadValue, "bad value: " + where + f.why + "; kept as stored", false});
          continue;
        }
        blankField(h, f.field, r);
        ++report.fieldsBlanked;
        valueFindings.push_back(
            {RepairIssue::BadBlob, "bad blob: " + where + f.why + "; made blank", true});
      }
      for (auto& u : uniques) {
        const auto [it, fresh] = u.holders.emplace(
            uniqueValueOf(h, u.files->def, offsets, *order, r), std::make_pair(number, block));
        if (!fresh && !uniqueTwins.count(number))
          uniqueTwins[number] = {u.files->xName, it->second.first, it->second.second};
      }
      putBe(r + rs, number, 8);
      putBe(r + rs + 8, block, 2);
      const std::string key = report.keyed ? primaryKeyOf(h, r) : std::string();
      sorter.add(key, std::string_view(reinterpret_cast<const char*>(r), item.size()));
    };
    // Records past the count a block's .PX entry gives, where the .PX's
    // total is the header's: the slack of a block whose count word grew
    // (a deleted record's stale copy, a record since moved on), set aside.
    std::uint16_t visiting = 0;
    std::uint32_t inBlock = 0;
    std::map<std::uint16_t, std::uint32_t> beyond;
    salvage.read(
        [&](const std::uint8_t* record, std::uint16_t block) {
          if (block != visiting) {
            visiting = block;
            inBlock = 0;
          }
          const std::uint32_t i = inBlock++;
          if (px.agreesWithHeader) {
            const auto it = px.counts.find(block);
            if (it != px.counts.end() && i >= it->second) {
              ++number;
              beyondCount.add(record);
              ++beyond[block];
              return;
            }
          }
          addRecord(record, block);
        },
        [&](const std::uint8_t* record, std::uint16_t) { offChain.add(record); });
    report.chainBlocks = salvage.chainBlocks();
    report.chainRecords = salvage.chainRecords();
    for (const auto& f : salvage.findings())
      if (f.kind != BlockDamage::HeaderCount)
        report.findings.push_back({issueOf(f.kind), f.text, f.lost});
    beyondCount.finish();
    report.recordsBeyondCount = beyondCount.count();
    if (beyondCount.count() > 0) report.beyondCountTable = beyondCount.path();
    reconcileCounts(fs, t, h, salvage, px, beyond, addRecord, report);
    for (auto& f : valueFindings) report.findings.push_back(std::move(f));
    for (const auto& f : mended.findings)
      report.findings.push_back(
          {f.lost ? RepairIssue::IndexLost : RepairIssue::IndexMade, f.text, f.lost});
    offChain.finish();
    report.offChainRecords = offChain.count();
    if (offChain.count() > 0) {
      report.offChainTable = offChain.path();
      for (auto& f : report.findings)
        if (f.issue == RepairIssue::OffChain && f.lost)
          f.text += "; set aside in " + offChain.path();
    }

    // 4 and 5. Twins apart, the rest written anew in key order.
    bool fed = false;
    const RecordFeed feed = [&](const std::function<void(const std::uint8_t*)>& sink) {
      if (fed)
        throw EDBEngineError("The repaired records of " + t.dbName + " can be fed once",
                             ErrorKind::Other);
      fed = true;
      std::string previousKey;
      std::uint64_t keptNumber = 0;
      std::uint16_t keptBlock = 0;
      sorter.forEachSorted([&](std::string_view key, std::string_view payload) {
        const auto* r = reinterpret_cast<const std::uint8_t*>(payload.data());
        const std::uint64_t at = be(r + rs, 8);
        const auto block = static_cast<std::uint16_t>(be(r + rs + 8, 2));
        if (report.keyed && keptNumber != 0 && key == previousKey) {
          twins.add(r);
          report.findings.push_back({RepairIssue::Twin,
                                     "twin key: " + recordPlace(at, block) + " has the key " +
                                         keyText(h, r) + " of " +
                                         recordPlace(keptNumber, keptBlock) +
                                         ", which is kept; set aside in " + twins.path(),
                                     true});
          return;
        }
        if (const auto twin = uniqueTwins.find(at); twin != uniqueTwins.end()) {
          twins.add(r);
          report.findings.push_back({RepairIssue::Twin,
                                     "twin value: " + recordPlace(at, block) +
                                         " repeats the value " + twin->second.index +
                                         " holds once of " +
                                         recordPlace(twin->second.heldBy, twin->second.heldIn) +
                                         ", which is kept; set aside in " + twins.path(),
                                     true});
          return;
        }
        previousKey.assign(key);
        keptNumber = at;
        keptBlock = block;
        sink(r);
        ++report.recordsSaved;
      });
      twins.finish();
      report.twinRecords = twins.count();
      if (twins.count() > 0) report.twinTable = twins.path();
    };
    report.blocksWritten = rewriteTableWith(fs, t, h, feed, sorter.size(), secondaries,
                                            mended.dropped, options.progress, half)
                               .fileBlocks;
  } catch (const EUnfinishedReplacement& e) {
    throw EUnfinishedReplacement(
        std::string(e.what()) + "; the table's files as they were are in " + report.backupFolder,
        errorKindOf(e));
  } catch (const EDatabaseError& e) {
    throw EDBEngineError(std::string(e.what()) + "; " + t.dbName +
                             " was not changed (copies of its files are in " + report.backupFolder +
                             ")",
                         errorKindOf(e));
  }
  return report;
}

}  // namespace paradox
