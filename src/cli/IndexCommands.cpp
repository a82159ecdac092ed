// reindex and verify: rebuilding and checking a table's indexes.
#include <iostream>

#include "cli/Command.h"
#include "paradox/FileSystem.h"
#include "paradox/Folder.h"
#include "paradox/Reindex.h"
#include "paradox/Verify.h"

namespace kalvon::cli {

namespace {

paradox::FileSystem& fs() {
  return paradox::FileSystem::real();
}

int reindex(const std::vector<std::string>& args) {
  if (args.size() != 2) return usageError("usage: reindex DIR TABLE");
  if (!fs().isDirectory(args[0])) return usageError("folder not found: " + args[0]);
  auto t = paradox::locateTable(fs(), args[0], args[1]);
  if (!t) return usageError("table not found: " + args[1] + " in " + args[0]);
  for (const auto& line : paradox::reindexTable(fs(), *t)) std::cout << line << "\n";
  return kExitOk;
}

int verify(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("usage: verify DIR [TABLE...]");
  if (!fs().isDirectory(args[0])) return usageError("folder not found: " + args[0]);
  std::vector<std::string> names(args.begin() + 1, args.end());
  if (names.empty()) names = paradox::listTables(fs(), args[0]);
  bool any = false;
  for (const auto& n : names) {
    auto t = paradox::locateTable(fs(), args[0], n);
    if (!t) return usageError("table not found: " + n + " in " + args[0]);
    for (const auto& p : paradox::verifyTable(fs(), *t)) {
      std::cout << p << "\n";
      any = true;
    }
  }
  return any ? kExitFailed : kExitOk;
}

CommandRegistrar reindexCmd({"reindex", "reindex DIR TABLE",
                             "rebuilds the table's primary and secondary indexes", reindex});
CommandRegistrar verifyCmd({"verify", "verify DIR [TABLE...]",
                            "checks tables and their indexes; prints each problem", verify});

}  // namespace
}  // namespace kalvon::cli
