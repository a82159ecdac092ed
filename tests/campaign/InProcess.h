// Helpers of the in-process campaigns: the maintenance and the version
// change run in this process on a DatabaseSession (through a file system of
// the test's choosing), with whatever ends them caught and told apart.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "app/WindowTexts.h"
#include "campaign/Campaign.h"
#include "db/DatabaseSession.h"
#include "demo/DemoDatabase.h"
#include "maintenance/RebuildIndexes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/Threads.h"
#include "support/EngineThreads.h"
#include "support/FaultyFileSystem.h"
#include "support/RecordingHost.h"
#include "upgrade/UpgradeSchema.h"

namespace kalvon::campaign {

struct Outcome {
  std::vector<std::string> reported;  // error boxes and the exception that ended the run
  std::string escaped;                // anything but an EDatabaseError that left the operation
  bool crashed = false;
};

using OperationFn = void (*)(db::DatabaseSession&);

// Runs `run`, telling apart what ends it: an engine error is reported, a
// simulated crash marks the run crashed, anything else escaped.
template <class Run>
void catchInto(Outcome& out, Run&& run) {
  try {
    run();
  } catch (const paradox::EDatabaseError& e) {
    out.reported.push_back(e.what());
  } catch (const test::SimulatedCrash&) {
    out.crashed = true;
  } catch (const std::exception& e) {
    out.escaped = std::string("std::exception: ") + e.what();
  } catch (...) {
    out.escaped = "an exception of unknown type";
  }
}

// Runs `operation` on the folder `dir` through `fs` (the real file system
// when null), as the program does: a session whose host shows `dir`, with
// the engine's threads (test::threadsFromTheFirstBlock).
inline Outcome runThrough(OperationFn operation, const std::string& dir, paradox::FileSystem* fs) {
  const paradox::ScopedEngineTuning threaded(test::threadsFromTheFirstBlock());
  Outcome out;
  test::RecordingHost host(dir);
  {
    db::DatabaseSession session(host, kMissingDatabaseFolderText);
    if (fs) session.Db1.SetFileSystem(*fs);
    catchInto(out, [&] { operation(session); });
    try {
      session.Db1.Close();
    } catch (const test::SimulatedCrash&) {
      out.crashed = true;
    }
    // A crash on another of the engine's threads: what this thread met
    // after it (a read of a file the power loss took) is the dead process's.
    if (auto* faulty = dynamic_cast<test::FaultyFileSystem*>(fs); faulty && faulty->crashed())
      out.crashed = true;
  }
  for (const auto& e : host.errors()) out.reported.push_back(e);
  return out;
}

inline void rebuild(db::DatabaseSession& s) {
  maintenance::RebuildIndexes(s);
}
inline void upgradeSchema(db::DatabaseSession& s) {
  upgrade::UpgradeSchema(s);
}

// Rows that existed before the version change get "N" in storno, or keep it
// empty when the run stopped between adding the field and filling it.
inline const std::vector<NewFieldRule> kUpgradeRules = {{"munkalap", "storno", {"N"}}};

// After a run that was stopped and recovered: the operation run again on
// `dir` ends cleanly, with no box but the closing one, and leaves the folder
// as an uninterrupted run does (`done`): every table of `before` with its
// records, the layout of `done`, and the tables only `done` has with its
// records. `context` goes with each failure.
inline void expectCleanRerun(OperationFn operation, const std::string& dir,
                             const FolderCheck& before, const FolderCheck& done, bool upgrading,
                             const std::string& context) {
  const Outcome rerun = runThrough(operation, dir, nullptr);
  EXPECT_EQ(rerun.reported, std::vector<std::string>{}) << context;
  EXPECT_EQ(rerun.escaped, "") << context;
  const FolderCheck whole = inspectFolder(dir);
  EXPECT_EQ(whole.problems, std::vector<std::string>{}) << context;
  EXPECT_EQ(whole.missingIndexes, std::vector<std::string>{}) << context;
  EXPECT_EQ(compareTables(before.tables, whole.tables, upgrading, kUpgradeRules),
            std::vector<std::string>{})
      << context;
  EXPECT_EQ(layoutOf(whole.tables), layoutOf(done.tables)) << context;
  for (const auto& [name, table] : done.tables) {
    if (before.tables.count(name)) continue;
    auto it = whole.tables.find(name);
    EXPECT_TRUE(it != whole.tables.end() && it->second.records == table.records)
        << name << "; " << context;
  }
}

// The campaigns' small database: three clients in `layout`, made in
// `scratch` under an accented name with a space. The caller checks it sound.
inline std::string createSmallDatabase(TempDir& scratch, DemoLayout layout) {
  const std::string pristine = scratch.file("Kis adatbázis");
  DemoOptions options;
  options.clients = 3;
  options.layout = layout;
  options.seed = 11;
  createDemoDatabase(pristine, options);
  return pristine;
}

}  // namespace kalvon::campaign
