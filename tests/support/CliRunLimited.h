// Runs the real kalvon-upd-cli (KALVON_CLI_PATH) as a child process under
// limits: a time after which it is killed (a run that hangs ends the test
// case, not the test binary), and optionally a limit on its address space
// (setrlimit RLIMIT_AS, as `ulimit -v` sets it), to run it short of memory.
// Standard input from /dev/null, standard output and error captured
// separately, as runCli() does. POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/CliRun.h"

namespace kalvon::test {

struct CliLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::uint64_t addressSpaceBytes = 0;  // 0: no limit
};

struct LimitedCliResult : CliResult {
  bool timedOut = false;  // killed at the time limit
};

inline std::ostream& operator<<(std::ostream& os, const LimitedCliResult& r) {
  if (r.timedOut) os << "(killed at the time limit) ";
  return os << static_cast<const CliResult&>(r);
}

inline LimitedCliResult runCliLimited(const std::vector<std::string>& args,
                                      const CliLimits& limits) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> argStore;
  argStore.push_back(KALVON_CLI_PATH);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Only calls safe between fork and exec in the child.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (limits.addressSpaceBytes != 0) {
      const rlimit limit{static_cast<rlim_t>(limits.addressSpaceBytes),
                         static_cast<rlim_t>(limits.addressSpaceBytes)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  detail::closeFd(outPipe[1]);
  detail::closeFd(errPipe[1]);

  LimitedCliResult result;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  if (!detail::drain(outPipe[0], errPipe[0], result.out, result.err, deadline)) {
    result.timedOut = true;
    ::kill(pid, SIGKILL);
  }
  detail::closeFd(outPipe[0]);
  detail::closeFd(errPipe[0]);
  detail::awaitExit(pid, result);
  return result;
}

}  // namespace kalvon::test
