// The sub-commands of kalvon-upd-cli. Each command file registers its
// commands with a static CommandRegistrar, so main.cpp never changes when a
// command is added.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kalvon::db {
class Database;
}

namespace kalvon::cli {

// Exit statuses shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // the engine or the operation reported an error
inline constexpr int kExitBadUsage = 2;  // bad arguments, missing folder or table

struct Command {
  std::string name;
  std::string usage;    // e.g. "tables DIR"
  std::string summary;  // one line for --help
  std::function<int(const std::vector<std::string>& args)> run;
};

std::vector<Command>& commands();

struct CommandRegistrar {
  explicit CommandRegistrar(Command c) { commands().push_back(std::move(c)); }
};

// Prints "kalvon-upd-cli: <message>" to standard error and returns kExitBadUsage.
int usageError(const std::string& message);

// Connects `db` to the folder DIR with the parameters the operations use.
// Opening finishes or discards the folder's unfinished replacements, so every
// command that reads or rewrites tables sees whole ones.
void openDatabase(db::Database& db, const std::string& dir);

// The same, for a command that changes the folder: first, while the shop's
// program holds one of its engine's lock files there, prints the error box
// that names it on standard error and returns false, having opened and
// changed nothing.
bool openDatabaseToChange(db::Database& db, const std::string& dir);

}  // namespace kalvon::cli
