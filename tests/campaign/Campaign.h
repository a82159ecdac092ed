// Helpers of the robustness campaign: running kalvon-upd-cli as a child
// process that can be killed, and looking at a database folder
// the way the program does (a connection, so interrupted rewrites are
// finished or discarded first) to compare its tables with an earlier dump,
// or, after a repair, to tell the damaged table from the repaired one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/Database.h"
#include "paradox/format/CodePage.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/replace/ReplacementJournal.h"
#include "paradox/replace/ReplacementNames.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Blob.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/CliRun.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace kalvon::campaign {

namespace stdfs = std::filesystem;
using kalvon::test::CliResult;
using kalvon::test::copyFolder;
using kalvon::test::readFile;
using kalvon::test::runCli;
using kalvon::test::TempDir;
using paradox::lowerAscii;

// The sanitizer builds (ASan, TSan) run every test; the campaign shrinks there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// A number from the environment, or `fallback` when unset or not a number.
inline std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

// ---------------------------------------------------------------------------
// kalvon-upd-cli as a child process that a test may kill (support/CliRun.h
// runs one to its end).

struct ChildResult {
  bool killed = false;  // ended by our SIGKILL
  int exitCode = -1;    // when it exited by itself
  std::string out, err;
};

class CliChild {
 public:
  // Starts kalvon-upd-cli with `args`; its output goes to files in `scratch`.
  CliChild(const std::vector<std::string>& args, const std::string& scratch) {
    static int counter = 0;
    const std::string stem =
        scratch + "/cli-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    std::vector<std::string> argv = {KALVON_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~CliChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::remove(outPath_.c_str());
    std::remove(errPath_.c_str());
  }
  CliChild(const CliChild&) = delete;
  CliChild& operator=(const CliChild&) = delete;

  // Kills the child with SIGKILL (when it still runs) and collects it.
  ChildResult kill() { return collect(true); }
  // Waits for the child to end by itself.
  ChildResult wait() { return collect(false); }

 private:
  ChildResult collect(bool killIt) {
    ChildResult r;
    if (pid_ <= 0) return r;
    if (killIt) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      r.killed = WTERMSIG(status) == SIGKILL;
      r.exitCode = 128 + WTERMSIG(status);
    } else if (WIFEXITED(status)) {
      r.exitCode = WEXITSTATUS(status);
    }
    r.out = readFile(outPath_);
    r.err = readFile(errPath_);
    return r;
  }

  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};

// ---------------------------------------------------------------------------
// Looking at a database folder.

struct FieldInfo {
  std::string name;  // UTF-8
  std::string type;
  int size = 0;
  bool operator==(const FieldInfo&) const = default;
};

struct TableDump {
  std::string storedName;  // the .DB as stored
  std::vector<FieldInfo> fields;
  std::vector<std::vector<std::string>> records;  // formatted as `dump` prints them
};

// Tables by lower-cased name.
using FolderDump = std::map<std::string, TableDump>;

struct FolderCheck {
  FolderDump tables;
  std::vector<std::string> missingIndexes;  // verify lines that only say an index is missing
  std::vector<std::string> problems;        // everything else that is wrong
};

// Opens a connection to `dir` as the program does (interrupted rewrites are
// recovered there), opens every table exclusively, reads all its records and
// verifies it; then checks that no temporary or journal file was left.
inline FolderCheck inspectFolder(const std::string& dir) {
  FolderCheck out;
  paradox::FileSystem& fs = paradox::FileSystem::real();
  try {
    db::Database db;
    db.Params = db::ConnectionParams(dir);
    db.Open();
    std::vector<std::string> names;
    db.GetTableNames(names);
    for (const auto& name : names) {
      try {
        db::Table t(db);
        t.SetExclusive(true);
        t.SetTableName(name + ".DB");
        t.Open();
        t.Close();
        auto loc = paradox::locateTable(fs, dir, name);
        if (!loc)
          throw paradox::EDBEngineError("table " + name + " listed but not found",
                                        paradox::ErrorKind::Missing);
        paradox::TableReader reader(fs, loc->dbPath());
        const auto& h = reader.header();
        std::unique_ptr<paradox::BlobFile> blobs;
        if (auto mb = paradox::findFile(fs, dir, loc->base + ".MB"))
          blobs = std::make_unique<paradox::BlobFile>(fs, dir + "/" + *mb);
        TableDump d;
        d.storedName = loc->dbName;
        for (const auto& f : h.fields)
          d.fields.push_back({paradox::decodeText(f.name, h.codePage),
                              std::string(paradox::typeName(f.type)), paradox::declaredSize(f)});
        const auto offsets = h.fieldOffsets();
        reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
          std::vector<std::string> values;
          for (std::size_t i = 0; i < h.fields.size(); ++i)
            values.push_back(
                paradox::formatField(h.fields[i], rec + offsets[i], h.codePage, blobs.get()));
          d.records.push_back(std::move(values));
        });
        out.tables[lowerAscii(name)] = std::move(d);
        // A missing index file is only a missing index, which the next
        // maintenance run builds again.
        for (const auto& p : paradox::tableProblems(fs, *loc))
          (p.kind == paradox::ErrorKind::Missing ? out.missingIndexes : out.problems)
              .push_back(p.text);
      } catch (const std::exception& e) {
        out.problems.push_back("table " + name + ": " + e.what());
      }
    }
    db.Close();
  } catch (const std::exception& e) {
    out.problems.push_back("connection to " + dir + ": " + e.what());
  }
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    // Only what is provably ours: a file of another program with a name
    // like ours is left alone on purpose.
    const bool ourTemporary = paradox::isSealedTemporaryName(n);
    bool ourJournal = false;
    if (paradox::tableOfJournal(n) && !e.is_symlink()) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      ourJournal = paradox::decodeJournal(bytes).has_value();
    }
    if (ourTemporary || ourJournal) out.problems.push_back("left behind after recovery: " + n);
  }
  return out;
}

// What a new field may hold in records that existed before it was added.
struct NewFieldRule {
  std::string table;  // lower case
  std::string field;
  std::vector<std::string> allowed;
};

// Differences between the tables `before` and `after`, judged by the fields
// of `before`: every table of `before` is in `after` with the same records
// in the same order and the same values in its old fields. A field only
// `after` has must be empty in every record, or hold one of the values its
// rule allows (the same in every record). A field of `before` may have grown
// in size (a widened CHAR) when `allowWidening`. At most `limit` lines.
inline std::vector<std::string> compareTables(const FolderDump& before, const FolderDump& after,
                                              bool allowNewFields,
                                              const std::vector<NewFieldRule>& rules = {},
                                              std::size_t limit = 20) {
  std::vector<std::string> diffs;
  auto note = [&](const std::string& s) {
    if (diffs.size() < limit) diffs.push_back(s);
  };
  for (const auto& [name, b] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      note(name + ": table missing");
      continue;
    }
    const TableDump& a = it->second;
    if (!allowNewFields && a.fields != b.fields) note(name + ": fields changed");
    std::vector<std::size_t> where;  // position in `after` of each field of `before`
    for (const auto& f : b.fields) {
      auto at = std::find_if(a.fields.begin(), a.fields.end(), [&](const FieldInfo& g) {
        return lowerAscii(g.name) == lowerAscii(f.name);
      });
      if (at == a.fields.end()) {
        note(name + ": field " + f.name + " missing");
        where.push_back(SIZE_MAX);
        continue;
      }
      if (at->type != f.type || at->size < f.size || (!allowNewFields && at->size != f.size))
        note(name + ": field " + f.name + " changed its type or size");
      where.push_back(static_cast<std::size_t>(at - a.fields.begin()));
    }
    if (a.records.size() != b.records.size()) {
      note(name + ": " + std::to_string(b.records.size()) + " records before, " +
           std::to_string(a.records.size()) + " after");
      continue;
    }
    for (std::size_t r = 0; r < b.records.size(); ++r) {
      for (std::size_t i = 0; i < where.size(); ++i) {
        if (where[i] == SIZE_MAX) continue;
        if (a.records[r][where[i]] != b.records[r][i]) {
          note(name + ": record " + std::to_string(r + 1) + " field " + b.fields[i].name +
               " was '" + b.records[r][i] + "', is '" + a.records[r][where[i]] + "'");
          break;
        }
      }
    }
    for (std::size_t j = 0; j < a.fields.size(); ++j) {
      if (std::find(where.begin(), where.end(), j) != where.end()) continue;
      std::vector<std::string> allowed = {""};
      for (const auto& rule : rules)
        if (rule.table == name && lowerAscii(rule.field) == lowerAscii(a.fields[j].name))
          allowed.insert(allowed.end(), rule.allowed.begin(), rule.allowed.end());
      if (a.records.empty()) continue;
      const std::string& first = a.records[0][j];
      if (std::find(allowed.begin(), allowed.end(), first) == allowed.end())
        note(name + ": new field " + a.fields[j].name + " holds '" + first + "'");
      for (std::size_t r = 1; r < a.records.size(); ++r) {
        if (a.records[r][j] != first) {
          note(name + ": new field " + a.fields[j].name + " differs between records");
          break;
        }
      }
    }
  }
  return diffs;
}

// The layout of a folder: each table's fields by name (a field added by a
// later run stands after those added before it, so the order may differ).
inline std::map<std::string, std::vector<FieldInfo>> layoutOf(const FolderDump& d) {
  std::map<std::string, std::vector<FieldInfo>> out;
  for (const auto& [name, t] : d) {
    auto fields = t.fields;
    std::sort(fields.begin(), fields.end(),
              [](const FieldInfo& a, const FieldInfo& b) { return a.name < b.name; });
    out[name] = std::move(fields);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The repair campaigns: a damaged copy of a demo database's ugyfel, repaired
// while killed or failed; the folder must then hold the damaged table as it
// was or the repaired one, and with the repaired one the backup whole.

inline const std::string kRepairedTable = "ugyfel";

// The bytes of the files of table `base` in `dir`, by name.
inline std::map<std::string, std::string> tableFiles(const std::string& dir,
                                                     const std::string& base) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.is_regular_file() && paradox::isTableFamilyFile(e.path().filename().string(), base))
      out[e.path().filename().string()] = readFile(e.path());
  return out;
}

// The bytes of the files directly in `dir` that are not of table `base`.
inline std::map<std::string, std::string> otherFiles(const std::string& dir,
                                                     const std::string& base) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.is_regular_file() && !paradox::isTableFamilyFile(e.path().filename().string(), base))
      out[e.path().filename().string()] = readFile(e.path());
  return out;
}

// The records of a data file, each as its bytes, in chain order.
inline std::vector<std::string> recordBytes(const std::string& dbPath) {
  std::vector<std::string> out;
  paradox::TableReader reader(paradox::FileSystem::real(), dbPath);
  const std::size_t rs = reader.header().recordSize;
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    out.emplace_back(reinterpret_cast<const char*>(r), rs);
  });
  return out;
}

// Damages ugyfel.DB of a demo database (at least five blocks) as a repair
// has the most to do with: block 2 is cut off the chain (block 1 links on to
// 3, and 3 back to 1) and the second record of block 4 gets the key of the
// first record of block 1.
inline void damageForRepair(const std::string& dir) {
  const std::string db = dir + "/" + kRepairedTable + ".DB";
  paradox::TableHeader h;
  {
    paradox::TableReader reader(paradox::FileSystem::real(), db);
    h = reader.header();
    if (reader.blocksInFile() < 5) throw std::runtime_error("ugyfel needs five blocks");
  }
  std::string file = readFile(db);
  auto* p = reinterpret_cast<std::uint8_t*>(file.data());
  const auto block = [&](std::size_t n) { return p + h.headerSize + (n - 1) * h.blockSize(); };
  paradox::putLe16(block(1), 3);
  paradox::putLe16(block(3) + 2, 1);
  std::copy_n(block(1) + 6, paradox::keyLength(h), block(4) + 6 + h.recordSize);
  test::writeFile(db, file);
}

struct RepairOutcomeCheck {
  bool repaired = false;
  std::vector<std::string> problems;
};

// After a repair was stopped: the folder opened as the program opens it
// (recovery first), then ugyfel either as `damaged` left it, byte for byte,
// or repaired: its records those of `repairedRecords`, sound by verify, and
// a backup folder beside it holding `damaged` byte for byte. The other files
// as `others` were, and no replacement file left behind.
inline RepairOutcomeCheck checkAfterRepair(const std::string& dir,
                                           const std::map<std::string, std::string>& damaged,
                                           const std::vector<std::string>& repairedRecords,
                                           const std::map<std::string, std::string>& others) {
  RepairOutcomeCheck out;
  try {
    db::Database db;
    db.Params = db::ConnectionParams(dir);
    db.Open();
    db.Close();
  } catch (const std::exception& e) {
    out.problems.push_back(std::string("the folder does not open: ") + e.what());
    return out;
  }
  const auto now = tableFiles(dir, kRepairedTable);
  if (now != damaged) {
    out.repaired = true;
    const std::string db = dir + "/" + kRepairedTable + ".DB";
    try {
      if (recordBytes(db) != repairedRecords)
        out.problems.push_back("ugyfel is neither the damaged table nor the repaired one");
      const auto t = paradox::locateTable(paradox::FileSystem::real(), dir, kRepairedTable);
      for (const auto& p : paradox::verifyTable(paradox::FileSystem::real(), *t))
        out.problems.push_back("the repaired ugyfel: " + p);
    } catch (const std::exception& e) {
      out.problems.push_back(std::string("the repaired ugyfel cannot be read: ") + e.what());
    }
    bool backedUp = false;
    for (const auto& e : stdfs::directory_iterator(dir))
      if (e.is_directory() && e.path().filename().string().rfind("javitas-", 0) == 0)
        backedUp = backedUp || tableFiles(e.path().string(), kRepairedTable) == damaged;
    if (!backedUp)
      out.problems.push_back("ugyfel is repaired but no backup holds its damaged files");
  }
  if (otherFiles(dir, kRepairedTable) != others)
    out.problems.push_back("files of other tables changed");
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(".~k") != std::string::npos) out.problems.push_back("left behind: " + n);
  }
  return out;
}

// Problems and diffs as one text for a failure message.
inline std::string joined(const std::vector<std::string>& lines, std::size_t limit = 12) {
  std::string s;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) s += "\n  " + lines[i];
  if (lines.size() > limit) s += "\n  ... " + std::to_string(lines.size() - limit) + " more";
  return s;
}

}  // namespace kalvon::campaign
