// A restructure killed with SIGKILL at many moments: after the next
// recovery of the folder the table is whole, either entirely old or entirely
// new, every record is there, its indexes agree with it, and no temporary
// or scratch file is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paradox/format/CodePage.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/LayoutChange.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/rewrite/Verify.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace paradox;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow every run down, so these builds use a smaller table and fewer kills.
constexpr int kRecords = 20000;
constexpr int kTrials = 6;
#else
constexpr int kRecords = 100000;
constexpr int kTrials = 16;
#endif

// Shared by the table's creation and the offset calculation in makeTable(), which must agree on
// the record layout.
const std::vector<FieldDesc> kFields = {
    {"id", FieldType::Long, 4}, {"nev", FieldType::Alpha, 40}, {"varos", FieldType::Alpha, 30}};

// Builds the table every trial starts from: keyed on the first field, with a single-field and a
// two-field secondary index, so a restructure has indexes to carry along.
void makeTable(const std::string& dir) {
  int i = 0;
  // A throwaway header, made only to learn where each field starts in a record before the table
  // exists.
  const auto off = newTableHeader("u", kFields, 1, 1250, 0xE1, "anhundc").fieldOffsets();
  createTableWithRecords(
      FileSystem::real(), dir, "ugyfel", kFields, 1, TableSettings{}, [&](std::uint8_t* r) {
        // Returning false ends the supply of records, so exactly kRecords are written.
        if (i >= kRecords) return false;
        // Ids run from 1 upwards without gaps or repeats, already in key order.
        encodeInteger(kFields[0], i + 1, r + off[0]);
        // The number takes 977 different values, so names repeat: i = 0 and i = 977 both give 0,
        // and i = 140 gives 980 % 977 = 3. The secondary indexes thus hold many equal values.
        encodeAlpha(kFields[1], encodeText("Kovács Ödön " + std::to_string(i * 7 % 977), 1250),
                    r + off[1]);
        encodeAlpha(kFields[2], encodeText(i % 2 ? "Győr" : "Eger", 1250), r + off[2]);
        ++i;
        return true;
      });
  auto t = *locateTable(FileSystem::real(), dir, "ugyfel");
  addSecondaryIndex(FileSystem::real(), t, "nev", {"nev"}, true);
  addSecondaryIndex(FileSystem::real(), t, "varos", {"varos", "nev"}, true);
}

// The rewrite under test: a new field, and the name widened, with sorts
// that spill, as a large table's would.
void restructure(const std::string& dir) {
  const SortOptions spilling{256 * 1024};
  auto t = *locateTable(FileSystem::real(), dir, "ugyfel");
  // Two separate rewrites, one after the other. A kill between them can leave the added field with
  // the name still at its old width; by its field names such a table counts as new.
  addFields(FileSystem::real(), t, {{"megj", FieldType::Alpha, 20}}, {}, spilling);
  widenAlphaField(FileSystem::real(), t, "nev", 60, {}, spilling);
}

// Runs the restructure in a child process, killed after `delay` (never when
// negative). Returns whether it ran to the end.
bool runChild(const std::string& dir, std::chrono::microseconds delay) {
  // The work runs in a child because SIGKILL cannot be caught: no destructor or cleanup runs, and
  // the test itself survives to inspect the folder.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit() on both paths, so it neither returns into the test
    // framework nor flushes output buffers copied from the parent. Status 3 reports an exception.
    try {
      restructure(dir);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  if (delay.count() >= 0) {
    // A child that finished during the sleep remains unreaped until waitpid(), so its pid cannot
    // have been reused and the signal does no harm.
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // True only if the child ended by itself; after SIGKILL it is false and the function returns
  // false. A child that exits with status 3 fails the test but still counts as having run to the
  // end.
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the restructure failed";
    return true;
  }
  return false;
}

struct Snapshot {
  std::vector<std::string> names;              // field names
  std::vector<std::vector<std::string>> rows;  // the first three fields, as text
};

// Reads the table record by record into text, so an old and a restructured table can be compared
// although their record layouts differ.
Snapshot snapshot(const std::string& dir) {
  auto t = locateTable(FileSystem::real(), dir, "ugyfel");
  if (!t) throw std::runtime_error("the table is gone");
  TableReader reader(FileSystem::real(), t->dbPath());
  const TableHeader& h = reader.header();
  Snapshot s;
  for (const auto& f : h.fields) s.names.push_back(f.name);
  const auto off = h.fieldOffsets();
  reader.forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
    std::vector<std::string> row;
    // Offsets and types come from the table's own header, so the widened name yields the same text
    // as before.
    for (std::size_t i = 0; i < 3; ++i)
      row.push_back(formatField(h.fields[i], r + off[i], h.codePage, nullptr));
    // Runs only for a table that already has the added field, which must be empty in every record.
    for (std::size_t i = 3; i < h.fields.size(); ++i)
      EXPECT_TRUE(isNullField(h.fields[i], r + off[i])) << "a new field is not empty";
    s.rows.push_back(std::move(row));
  });
  return s;
}

TEST(KillDuringRestructure, LeavesTheTableWholeOldOrNewAfterRecovery) {
  kalvon::test::TempDir work;
  const std::string original = work.file("original");
  fs::create_directory(original);
  makeTable(original);
  const Snapshot before = snapshot(original);
  ASSERT_EQ(before.rows.size(), static_cast<std::size_t>(kRecords));
  // The starting table must verify first, so that problems found after a kill can be put down to
  // the kill or the recovery.
  const auto fresh =
      verifyTable(FileSystem::real(), *locateTable(FileSystem::real(), original, "ugyfel"));
  ASSERT_TRUE(fresh.empty()) << fresh.front();

  // How long an undisturbed run takes, to spread the kills over it.
  const std::string timing = work.file("timing");
  fs::copy(original, timing);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runChild(timing, std::chrono::microseconds(-1)));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const std::vector<std::string> newNames = snapshot(timing).names;
  ASSERT_EQ(newNames.size(), 4u);
  const auto clean =
      verifyTable(FileSystem::real(), *locateTable(FileSystem::real(), timing, "ugyfel"));
  ASSERT_TRUE(clean.empty()) << clean.front();

  // A fixed seed repeats the same draws, but the delays still vary from run to run because they
  // are scaled by the measured time.
  std::mt19937 rnd(20261216);
  int oldSeen = 0, newSeen = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string dir = work.file("trial" + std::to_string(trial));
    fs::copy(original, dir);
    // The + 1 makes the full duration a possible delay and keeps the divisor above zero: a run of
    // 2,000,000 µs gives delays from 0 to 2,000,000.
    const auto delay = std::chrono::microseconds(rnd() % (took.count() + 1));
    // The result is ignored, since a child that finishes before its kill is a valid trial too.
    runChild(dir, delay);

    // Recovery must come before any look at the folder, as the kill may have left a replacement
    // half done.
    recoverFolder(FileSystem::real(), dir);
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".~k"), std::string::npos)
          << "left behind: " << e.path().filename();
    const Snapshot after = snapshot(dir);
    // Holds for both outcomes, because a snapshot's rows cover only the three original fields.
    EXPECT_EQ(after.rows, before.rows) << "records lost or changed";
    if (after.names == before.names) {
      ++oldSeen;
    } else {
      EXPECT_EQ(after.names, newNames);
      ++newSeen;
    }
    const auto problems =
        verifyTable(FileSystem::real(), *locateTable(FileSystem::real(), dir, "ugyfel"));
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front())
                                  << (after.names == before.names ? " (old table)"
                                                                  : " (new table)");
  }
  // The split is recorded and not asserted, since timing decides how many kills land on either
  // side.
  RecordProperty("old", oldSeen);
  RecordProperty("new", newSeen);
}

}  // namespace
