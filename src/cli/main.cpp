// kalvon-upd-cli: the command-line companion of the window, for installers
// and support staff. It runs the same operations with the same texts. On
// Windows it takes its arguments in UTF-16 and writes UTF-8 to the console.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/Platform.h"
#include "app/ProgramVersion.h"
#include "cli/Command.h"
#include "paradox/platform/Errors.h"

namespace kalvon::cli {

std::vector<Command>& commands() {
  static std::vector<Command> all;
  return all;
}

int usageError(const std::string& message) {
  std::cerr << "kalvon-upd-cli: " << message << "\n";
  return kExitBadUsage;
}

namespace {

void printHelp(std::ostream& out) {
  auto list = commands();
  std::sort(list.begin(), list.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  out << "Usage: kalvon-upd-cli COMMAND [ARGS...]\n\n"
         "Looks after a Kalvon shop database (a folder of Paradox tables).\n\n"
         "Commands:\n";
  for (const auto& c : list) {
    out << "  " << c.usage << "\n      " << c.summary << "\n";
  }
  out << "\n  kalvon-upd-cli --version prints the program's version.\n";
  out << "\nExit status: 0 success, 1 an error the engine or the operation reported,\n"
         "2 bad arguments or a missing folder or table.\n";
}

}  // namespace
}  // namespace kalvon::cli

namespace {

int run(const std::vector<std::string>& args) {
  using namespace kalvon::cli;
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printHelp(args.empty() ? std::cerr : std::cout);
    return args.empty() ? kExitBadUsage : kExitOk;
  }
  if (args[0] == "--version") {
    if (args.size() != 1) return usageError("usage: kalvon-upd-cli --version");
    std::cout << "kalvon-upd-cli " << kalvon::kProgramVersion << "\n";
    return kExitOk;
  }
  for (const auto& c : commands()) {
    if (c.name == args[0]) {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      try {
        return c.run(rest);
      } catch (const paradox::EDatabaseError& e) {
        std::cerr << e.what() << "\n";
        return kExitFailed;
      } catch (const std::exception& e) {
        // Nothing here may fail: a std::bad_alloc while a command told its
        // own failure ends up here too.
        std::cerr << "kalvon-upd-cli: " << paradox::errorTextOf(e) << "\n";
        return kExitFailed;
      }
    }
  }
  return usageError("unknown command '" + args[0] + "' (see kalvon-upd-cli --help)");
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over in UTF-16; inside they are UTF-8, and the
// console is told that the output is UTF-8 too.
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kalvon::platform::Narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
