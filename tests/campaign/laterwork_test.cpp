// Another program between our runs: each operation (maintain, upgrade,
// repair) is stopped at a step of the commit protocol of its rewrites (the
// journal put in place, a rename after it, a folder flush, the journal's
// removal), as a kill there would stop it; then the shop's program works
// on the folder as it finds it, knowing nothing of our journal (a record
// edited in place in the .DB, a row added, a row added to a lookup table,
// a table deleted); then every command of kalvon-upd-cli runs on it.
// Nothing the other program wrote may be lost, and no rewrite of ours may
// be carried out over it: the edited or added row is there at the end, a
// deleted table stays deleted, and while our rewrite of a changed table is
// held back the table is refused, naming the way out.
//
// By default a few moments of each kind per operation (fewer, and half the
// kinds of work, under a sanitizer); every commit-protocol step and every
// kind of work with KALVON_CAMPAIGN_LATER_ALL=1.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "campaign/Campaign.h"
#include "campaign/InProcess.h"
#include "paradox/platform/Bytes.h"
#include "paradox/rewrite/Repair.h"
#include "support/FaultyFileSystem.h"

namespace kalvon::campaign {
namespace {

using test::writeFile;
using Record = std::map<std::string, std::string>;  // field name (lower case) -> value

// The records of `table` in `dir` as the files stand (no recovery first),
// formatted as dump prints them; empty when the table is not there.
std::vector<Record> recordsAsTheyStand(const std::string& dir, const std::string& table) {
  std::vector<Record> out;
  paradox::FileSystem& fs = paradox::FileSystem::real();
  const auto loc = paradox::locateTable(fs, dir, table);
  if (!loc) return out;
  paradox::TableReader reader(fs, loc->dbPath());
  const auto& h = reader.header();
  std::unique_ptr<paradox::BlobFile> blobs;
  if (auto mb = paradox::findFile(fs, dir, loc->base + ".MB"))
    blobs = std::make_unique<paradox::BlobFile>(fs, dir + "/" + *mb);
  const auto offsets = h.fieldOffsets();
  reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
    Record r;
    for (std::size_t i = 0; i < h.fields.size(); ++i)
      r[lowerAscii(paradox::decodeText(h.fields[i].name, h.codePage))] =
          paradox::formatField(h.fields[i], rec + offsets[i], h.codePage, blobs.get());
    out.push_back(std::move(r));
  });
  return out;
}

// Whether some record of `records` holds every value of `wanted` (a later
// version change may have added fields).
bool holds(const std::vector<Record>& records, const Record& wanted) {
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const auto& kv) {
      const auto it = r.find(kv.first);
      return it != r.end() && it->second == kv.second;
    });
  });
}

struct TableBytes {
  paradox::TableHeader header;
  std::string file;
  std::string path;
};

TableBytes readTable(const std::string& dir, const std::string& table) {
  TableBytes t;
  const auto loc = paradox::locateTable(paradox::FileSystem::real(), dir, table);
  if (!loc) throw std::runtime_error("no table " + table);
  t.path = loc->dbPath();
  paradox::TableReader reader(paradox::FileSystem::real(), t.path);
  t.header = reader.header();
  t.file = readFile(t.path);
  return t;
}

// The shop's program edits the last record of `table` in place: the first
// letter of its last non-empty text field outside the key is changed. False
// when the table has no such field.
bool editRecordInPlace(const std::string& dir, const std::string& table) {
  TableBytes t = readTable(dir, table);
  const auto records = recordBytes(t.path);
  if (records.empty()) return false;
  const std::string& last = records.back();
  const auto offsets = t.header.fieldOffsets();
  for (std::size_t i = t.header.fields.size(); i-- > t.header.keyFields;) {
    const auto& f = t.header.fields[i];
    if (f.type != paradox::FieldType::Alpha || last[offsets[i]] == '\0') continue;
    const std::size_t at = t.file.find(last);
    if (at == std::string::npos) return false;
    char& c = t.file[at + offsets[i]];
    c = c == 'Z' ? 'Y' : 'Z';
    writeFile(t.path, t.file);
    return true;
  }
  return false;
}

// The shop's program adds a row to `table` as the original engine does when
// it fits: after the last record of the last block, a copy of that record
// with the next key (a table keyed by a leading integer). False when the
// table is not keyed so or its last block is full.
bool insertRow(const std::string& dir, const std::string& table) {
  TableBytes t = readTable(dir, table);
  const auto& h = t.header;
  if (h.keyFields == 0 || h.fields.empty() || h.fields[0].type != paradox::FieldType::Long ||
      h.lastBlock == 0 || h.numRecords == 0)
    return false;
  auto* p = reinterpret_cast<std::uint8_t*>(t.file.data());
  std::uint8_t* block = p + h.headerSize + (std::size_t{h.lastBlock} - 1) * h.blockSize();
  const std::size_t used = paradox::le16(block + 4) + h.recordSize;  // bytes of records
  if (6 + used + h.recordSize > h.blockSize()) return false;
  std::uint8_t* last = block + 6 + used - h.recordSize;
  std::uint8_t* added = last + h.recordSize;
  std::copy_n(last, h.recordSize, added);
  for (int i = 3; i >= 0 && ++added[i] == 0; --i) {  // the key, stored big-endian, plus one
  }
  paradox::putLe16(block + 4, static_cast<std::uint16_t>(used));
  paradox::putLe32(p + 6, h.numRecords + 1);
  writeFile(t.path, t.file);
  return true;
}

void deleteTable(const std::string& dir, const std::string& table) {
  for (const auto& name :
       paradox::familyFiles(paradox::FileSystem::real(), dir, paradox::stripDbExtension(table)))
    stdfs::remove(dir + "/" + name);
}

enum class Work { Edit, Insert, LookupRow, Delete };
const char* workName(Work w) {
  switch (w) {
    case Work::Edit:
      return "a record edited in place";
    case Work::Insert:
      return "a row added";
    case Work::LookupRow:
      return "a row added to a lookup table";
    case Work::Delete:
      return "a table deleted";
  }
  return "?";
}

// The table a journal of ours names in `dir` (the table the stopped run was
// rewriting), if one is there.
std::optional<std::string> journalTable(const std::string& dir) {
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (const auto base = paradox::tableOfJournal(n)) return *base;
  }
  return std::nullopt;
}

// repair DIR ugyfel, in this process, through `fs`.
void repairUgyfel(const std::string& dir, paradox::FileSystem& fs) {
  db::Database db;
  db.Params = db::ConnectionParams(dir);
  db.SetFileSystem(fs);
  db.Open();
  const auto t = paradox::locateTable(db.Fs(), dir, kRepairedTable);
  if (!t) throw paradox::EDBEngineError("ugyfel not found", paradox::ErrorKind::Missing);
  paradox::repairTable(db.Fs(), *t, {"20260101-120000", {}, {}});
}

struct Subject {
  const char* name;
  std::function<void(const std::string&, test::FaultyFileSystem&)> run;
  std::function<std::string(TempDir&)> make;  // the folder to start from
};

// The steps of the commit protocol in a run's calls: the journal's rename
// into place, each rename and deletion after it up to the journal's
// removal, and the folder flushes between. By kind, in the run's order.
std::map<std::string, std::vector<std::size_t>> commitSteps(const std::vector<test::FsCall>& c) {
  std::map<std::string, std::vector<std::size_t>> steps;
  bool committed = false;
  for (std::size_t k = 1; k <= c.size(); ++k) {
    const test::FsCall& call = c[k - 1];
    const bool toJournal =
        call.op == "rename" && paradox::tableOfJournal(call.to.substr(call.to.rfind('/') + 1));
    const bool journalGone =
        call.op == "remove" && paradox::tableOfJournal(call.path.substr(call.path.rfind('/') + 1));
    if (toJournal) {
      steps["journal in place"].push_back(k);
      committed = true;
    } else if (committed && call.op == "rename") {
      steps["rename after the commit point"].push_back(k);
    } else if (committed && call.op == "remove" && !journalGone) {
      steps["deletion after the commit point"].push_back(k);
    } else if (committed && call.op == "syncDir") {
      steps["folder flush after the commit point"].push_back(k);
    } else if (journalGone) {
      steps["journal removed"].push_back(k);
      committed = false;
    }
  }
  return steps;
}

struct Counts {
  int trials = 0, moments = 0, held = 0, skipped = 0, lost = 0, cliRuns = 0, underMarker = 0;
};

void runLaterWorkCampaign(const Subject& subject, Counts& counts) {
  TempDir scratch(TempDir::Place::Memory);
  const std::string pristine = subject.make(scratch);

  const std::string reference = scratch.file("Referencia");
  copyFolder(pristine, reference);
  test::FaultyFileSystem counting(paradox::FileSystem::real());
  subject.run(reference, counting);
  std::vector<test::FsCall> calls;
  for (const auto& call : counting.log())
    if (call.seq != 0) calls.push_back(call);

  const bool all = envNumber("KALVON_CAMPAIGN_LATER_ALL", 0) != 0;
  std::set<std::size_t> chosen;
  for (const auto& [kind, ks] : commitSteps(calls)) {
    if (all) {
      chosen.insert(ks.begin(), ks.end());
    } else {
      chosen.insert(ks.front());
      if (!kUnderSanitizer) chosen.insert(ks[ks.size() / 2]);
    }
  }
  ASSERT_FALSE(chosen.empty()) << subject.name << ": no commit in the run";
  counts.moments += static_cast<int>(chosen.size());

  std::size_t turn = 0;
  for (const std::size_t k : chosen) {
    ++turn;
    for (const Work work : {Work::Edit, Work::Insert, Work::LookupRow, Work::Delete}) {
      // Under a sanitizer, two of the four kinds of work at each moment, in turn.
      if (kUnderSanitizer && !all && (static_cast<std::size_t>(work) + turn) % 2 != 0) continue;
      const auto& call = calls[k - 1];
      SCOPED_TRACE(std::string(subject.name) + " stopped at call " + std::to_string(k) + " (" +
                   call.point + "), then " + workName(work));
      const std::string dir = scratch.file("Próba");
      stdfs::remove_all(dir);
      copyFolder(pristine, dir);

      test::FaultyFileSystem failing(paradox::FileSystem::real());
      failing.failAtPoint(call.point, test::Fault::Crash);
      try {
        subject.run(dir, failing);
      } catch (const test::SimulatedCrash&) {
      } catch (const paradox::EDatabaseError&) {
      }
      ASSERT_TRUE(failing.crashed()) << "the run took another path than the dry pass";

      // The shop's program, on the files as it finds them.
      const std::optional<std::string> pending = journalTable(dir);
      std::string table = pending ? *pending : kRepairedTable;
      if (work == Work::LookupRow) table = "mlaptipus";
      if (!paradox::locateTable(paradox::FileSystem::real(), dir, table)) {
        ++counts.skipped;  // not made yet by the stopped version change
        continue;
      }
      std::optional<Record> written;
      if (work == Work::Delete) {
        deleteTable(dir, table);
      } else {
        const bool done =
            work == Work::Edit ? editRecordInPlace(dir, table) : insertRow(dir, table);
        if (!done) {
          ++counts.skipped;
          continue;
        }
        written = work == Work::Edit ? recordsAsTheyStand(dir, table).back()
                                     : recordsAsTheyStand(dir, table).back();
      }
      ++counts.trials;
      // A lookup table the stopped version change was still filling stands
      // under its marker; what the other program wrote into it since makes
      // it the shop's, which the next version change leaves alone.
      if (stdfs::exists(dir + "/" + table + ".~up")) ++counts.underMarker;

      // Every command, each on the folder as the one before left it.
      const bool held = pending && lowerAscii(*pending) == lowerAscii(table);
      if (held && work != Work::Delete) {
        const CliResult dump = runCli({"dump", dir, table});
        ++counts.cliRuns;
        // Refused only where our rewrite met the other program's work; a
        // journal the other program's change did not touch is finished.
        if (dump.status != 0) {
          EXPECT_NE(dump.err.find("held back"), std::string::npos) << dump.err;
          EXPECT_NE(dump.err.find("--keep"), std::string::npos) << dump.err;
          ++counts.held;
        }
      }
      const std::vector<std::vector<std::string>> commands = {
          {"tables", dir},  {"dump", dir, table},    {"verify", dir}, {"maintain", dir},
          {"upgrade", dir}, {"reindex", dir, table}, {"repair", dir}, {"dump", dir, "ugyfel"}};
      bool cameBack = false;
      for (const auto& args : commands) {
        // The version change makes a missing lookup table anew, as it
        // should; up to it, a deleted table must stay deleted.
        if (args[0] == "upgrade" && work == Work::Delete)
          cameBack = paradox::locateTable(paradox::FileSystem::real(), dir, table).has_value();
        const CliResult r = runCli(args);
        ++counts.cliRuns;
        EXPECT_EQ(r.signal, 0) << args[0] << ": " << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 1 || (r.status == 2 && work == Work::Delete))
            << args[0] << " exited " << r.status << ": " << r.err;
      }

      // What the other program wrote is there; a deleted table is not.
      if (work == Work::Delete) {
        EXPECT_FALSE(cameBack) << table << " came back";
        if (cameBack) ++counts.lost;
      } else {
        const bool kept = holds(recordsAsTheyStand(dir, table), *written);
        EXPECT_TRUE(kept) << "the other program's row in " << table << " is gone";
        if (!kept) ++counts.lost;
      }
      if (::testing::Test::HasFailure()) return;  // one failing trial tells enough
    }
  }
}

TEST(LaterWorkCampaign, NothingAnotherProgramWritesAfterAStopIsLostOrOverwritten) {
  const std::vector<Subject> subjects = {
      {"maintain",
       [](const std::string& dir, test::FaultyFileSystem& fs) { runThrough(rebuild, dir, &fs); },
       [](TempDir& scratch) { return createSmallDatabase(scratch, DemoLayout::Current); }},
      {"upgrade",
       [](const std::string& dir, test::FaultyFileSystem& fs) {
         runThrough(upgradeSchema, dir, &fs);
       },
       [](TempDir& scratch) { return createSmallDatabase(scratch, DemoLayout::Old); }},
      {"repair", repairUgyfel,
       [](TempDir& scratch) {
         const std::string dir = scratch.file("Sérült adatbázis");
         DemoOptions options;
         options.clients = 40;  // ugyfel in five blocks
         options.seed = 11;
         createDemoDatabase(dir, options);
         damageForRepair(dir);
         return dir;
       }},
  };
  Counts counts;
  for (const Subject& s : subjects) {
    runLaterWorkCampaign(s, counts);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "[campaign] another program between our runs: " << counts.moments << " moments, "
            << counts.trials << " trials (" << counts.skipped
            << " skipped: nothing to change there), " << counts.held << " tables held back, "
            << counts.underMarker << " under a lookup marker, " << counts.cliRuns
            << " commands run, " << counts.lost << " rows or deletions lost\n";
  EXPECT_EQ(counts.lost, 0);
}

}  // namespace
}  // namespace kalvon::campaign
