// demo: creates a shop database to try both operations on.
#include <unistd.h>

#include <charconv>
#include <iostream>

#include "cli/Command.h"
#include "demo/DemoDatabase.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Folder.h"

namespace kalvon::cli {

namespace {

bool parseNumber(const std::string& s, std::uint64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int demo(const std::vector<std::string>& args) {
  DemoOptions opt;
  std::string dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--clients" && hasValue) {
      if (!parseNumber(args[++i], opt.clients) || opt.clients < 1 || opt.clients > 10000000)
        return usageError("--clients takes a number from 1 to 10000000");
    } else if (a == "--seed" && hasValue) {
      if (!parseNumber(args[++i], opt.seed)) return usageError("--seed takes a number");
    } else if (a == "--layout" && hasValue) {
      const std::string& v = args[++i];
      if (v == "old")
        opt.layout = DemoLayout::Old;
      else if (v == "current")
        opt.layout = DemoLayout::Current;
      else
        return usageError("--layout takes old or current");
    } else if (a == "--clients" || a == "--seed" || a == "--layout") {
      return usageError("option " + a + " needs a value");
    } else if (!a.empty() && a[0] == '-') {
      return usageError("unknown option " + a);
    } else if (dir.empty()) {
      dir = a;
    } else {
      return usageError("usage: demo DIR [--clients N] [--layout old|current] [--seed S]");
    }
  }
  if (dir.empty())
    return usageError("usage: demo DIR [--clients N] [--layout old|current] [--seed S]");
  auto& fs = paradox::FileSystem::real();
  if (fs.isDirectory(dir) && !paradox::listTables(fs, dir).empty())
    return usageError("folder " + dir + " already holds tables; give an empty or new folder");
  const bool terminal = ::isatty(2);
  opt.onTable = [&](const std::string& table, int index, int total) {
    if (terminal)
      std::cerr << "\r[" << index << "/" << total << "] " << table << "\033[K" << std::flush;
  };
  createDemoDatabase(dir, opt);
  if (terminal) std::cerr << "\r\033[K";
  std::cout << "Demo database created in " << dir << "\n";
  return kExitOk;
}

CommandRegistrar demoCmd({"demo", "demo DIR [--clients N] [--layout old|current] [--seed S]",
                          "creates a demo shop database (default 1000 clients, current layout)",
                          demo});

}  // namespace
}  // namespace kalvon::cli
