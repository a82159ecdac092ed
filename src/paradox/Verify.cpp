// Table checks. The secondary indexes are compared with what this engine
// would write for the same data: their index records must be the same, in
// the same order.
#include "paradox/Verify.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "paradox/Errors.h"
#include "paradox/FileSystem.h"
#include "paradox/IndexFiles.h"
#include "paradox/SortOrder.h"
#include "paradox/Table.h"
#include "paradox/TableOps.h"

namespace paradox {

namespace {

struct BlockSummary {
  std::uint16_t number = 0;
  std::uint16_t count = 0;
  std::string firstKey;
};

// A file in the system's temporary folder, removed at the end.
struct ScratchFile {
  std::string path;
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = (tmp && *tmp) ? tmp : "/tmp";
    static int counter = 0;
    path = t + "/kalvon-verify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::remove(path.c_str());
  }
  ~ScratchFile() { std::remove(path.c_str()); }
};

void checkPrimaryIndex(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                       const std::vector<BlockSummary>& blocks, std::uint32_t blocksInFile,
                       std::vector<std::string>& problems) {
  auto pxName = findFile(fs, t.dir, t.base + ".PX");
  if (!pxName) {
    problems.push_back(t.dbName + ": the primary index " + t.base + ".PX is missing");
    return;
  }
  std::vector<IndexBlockEntry> level1;
  try {
    auto f = fs.openRead(t.dir + "/" + *pxName);
    const PrimaryIndexInfo info = readPrimaryIndex(*f, &level1, blocksInFile);
    if (info.keyFields.size() != h.keyFields)
      problems.push_back(*pxName + ": indexes " + std::to_string(info.keyFields.size()) +
                         " fields but the table's key has " + std::to_string(h.keyFields));
  } catch (const EDatabaseError& e) {
    problems.push_back(e.what());
    return;
  }
  if (level1.size() != blocks.size()) {
    problems.push_back(*pxName + ": points to " + std::to_string(level1.size()) +
                       " data blocks but the table has " + std::to_string(blocks.size()));
    return;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& e = level1[i];
    const auto& b = blocks[i];
    if (e.block != b.number || e.count != b.count || e.key != b.firstKey) {
      problems.push_back(*pxName + ": entry " + std::to_string(i + 1) +
                         " does not match data block " + std::to_string(b.number));
      return;
    }
  }
}

std::vector<std::vector<std::uint8_t>> indexRecords(FileSystem& fs, const std::string& path) {
  return TableReader(fs, path).readAll();
}

void checkSecondaryIndex(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                         const std::vector<std::vector<std::uint8_t>>& records,
                         const std::vector<std::uint16_t>& blockOf,
                         const SecondaryIndexFiles& index, std::vector<std::string>& problems) {
  if (index.yName.empty()) {
    problems.push_back(index.xName + ": its companion .Y file is missing");
    return;
  }
  try {
    std::vector<IndexBlockEntry> level1;
    auto y = fs.openRead(t.dir + "/" + index.yName);
    TableReader x(fs, t.dir + "/" + index.xName);
    readPrimaryIndex(*y, &level1, x.blocksInFile());

    const SecondaryIndexTable table = secondaryIndexTableOf(h, t.base);
    std::vector<IndexedRecord> entries;
    for (std::size_t i = 0; i < records.size(); ++i)
      entries.push_back(
          {std::string_view(reinterpret_cast<const char*>(records[i].data()), records[i].size()),
           blockOf[i]});
    ScratchFile xs, ys;
    {
      auto xo = FileSystem::real().create(xs.path);
      auto yo = FileSystem::real().create(ys.path);
      writeSecondaryIndex(*xo, *yo, table, index.def, index.slot, entries,
                          SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage));
      xo->close();
      yo->close();
    }
    const auto expected = indexRecords(FileSystem::real(), xs.path);
    const auto actual = x.readAll();
    if (expected != actual)
      problems.push_back(index.xName + ": the index records do not agree with the table's data");
  } catch (const EDatabaseError& e) {
    problems.push_back(e.what());
  }
}

}  // namespace

std::vector<std::string> verifyTable(FileSystem& fs, const TableLocation& t) {
  std::vector<std::string> problems;
  std::unique_ptr<TableReader> reader;
  try {
    reader = std::make_unique<TableReader>(fs, t.dbPath());
  } catch (const EDatabaseError& e) {
    problems.push_back(e.what());
    return problems;
  }
  const TableHeader& h = reader->header();
  std::vector<BlockSummary> blocks;
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::uint16_t> blockOf;
  const std::size_t keyLen = keyLength(h);
  try {
    reader->forEachRecord([&](const std::uint8_t* r, std::uint16_t block) {
      if (blocks.empty() || blocks.back().number != block)
        blocks.push_back({block, 0, std::string(reinterpret_cast<const char*>(r), keyLen)});
      ++blocks.back().count;
      records.emplace_back(r, r + h.recordSize);
      blockOf.push_back(block);
    });
  } catch (const EDatabaseError& e) {
    problems.push_back(e.what());
    return problems;
  }
  if (records.size() != h.numRecords)
    problems.push_back(t.dbName + ": the header counts " + std::to_string(h.numRecords) +
                       " records but the blocks hold " + std::to_string(records.size()));
  if (h.isKeyed()) {
    std::string previous;
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::string key = primaryKeyOf(h, records[i].data());
      if (i > 0 && !(previous < key)) {
        problems.push_back(t.dbName + ": record " + std::to_string(i + 1) +
                           " is out of key order or repeats a key");
        break;
      }
      previous = std::move(key);
    }
    checkPrimaryIndex(fs, t, h, blocks, reader->blocksInFile(), problems);
  }
  std::vector<SecondaryIndexFiles> secondaries;
  try {
    secondaries = listSecondaryIndexes(fs, t);
  } catch (const EDatabaseError& e) {
    problems.push_back(e.what());
  }
  for (const auto& s : secondaries) checkSecondaryIndex(fs, t, h, records, blockOf, s, problems);
  return problems;
}

std::vector<std::string> reindexTable(FileSystem& fs, const TableLocation& t) {
  std::vector<std::string> done;
  TableHeader h = TableReader(fs, t.dbPath()).header();
  const auto secondaries = listSecondaryIndexes(fs, t);
  if (h.isKeyed()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < h.keyFields; ++i) names.push_back(h.fields[i].name);
    setPrimaryKey(fs, t, names);
    done.push_back(t.base + ".PX: primary index rebuilt");
  } else {
    updateAllRecords(fs, t, [](const TableHeader&, std::uint8_t*) {});
  }
  for (const auto& s : secondaries)
    done.push_back(s.xName + ": secondary index " + (s.def.name.empty() ? "" : s.def.name + " ") +
                   "rebuilt");
  return done;
}

}  // namespace paradox
