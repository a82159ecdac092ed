// Runs the real kalvon-upd-cli (KALVON_CLI_PATH) as a child process and
// waits for it: no shell in between (arguments go to the program as they
// are, so folders with blanks or accents need no quoting), standard input
// from /dev/null, and standard output, standard error and the exit status
// captured separately. POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kalvon::test {

struct CliResult {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::ostream& operator<<(std::ostream& os, const CliResult& r) {
  return os << "exit " << r.status << (r.signal ? " signal " + std::to_string(r.signal) : "")
            << "\n--- stdout ---\n"
            << r.out << "--- stderr ---\n"
            << r.err << "---";
}

namespace detail {

inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads both pipes until both are at their end, so that neither fills up
// while the child writes to the other, closing each descriptor (and setting
// it to -1) at its pipe's end. With a deadline, stops there and says so
// (false), the descriptors still open left for the caller to close.
inline bool drain(int& outFd, int& errFd, std::string& out, std::string& err,
                  std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int* owners[2] = {&outFd, &errFd};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    if (::poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // a pseudo-terminal ends with EIO
        closeFd(*owners[i]);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  return true;
}

// Waits for the child to end and puts how it ended into `result`.
template <class Result>
void awaitExit(pid_t pid, Result& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace detail

// Runs KALVON_CLI_PATH with `args` and waits for it to end. With
// `stderrTerminal` its standard error is a pseudo-terminal instead of a pipe
// (what it writes there then comes back with the terminal's "\r\n" endings).
inline CliResult runCli(const std::vector<std::string>& args, bool stderrTerminal = false) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (!stderrTerminal) {
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  } else {
    errPipe[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (errPipe[0] < 0 || ::grantpt(errPipe[0]) != 0 || ::unlockpt(errPipe[0]) != 0)
      throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    // Opened here and handed down like a pipe's end, so that the terminal
    // has its writer from before the child starts until the child ends.
    errPipe[1] = ::open(::ptsname(errPipe[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (errPipe[1] < 0)
      throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
  }

  std::vector<std::string> argStore;
  argStore.push_back(KALVON_CLI_PATH);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  const int spawnError = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  detail::closeFd(outPipe[1]);
  detail::closeFd(errPipe[1]);
  if (spawnError != 0) {
    detail::closeFd(outPipe[0]);
    detail::closeFd(errPipe[0]);
    throw std::runtime_error("cannot start " + argStore[0] + ": " + std::strerror(spawnError));
  }

  CliResult result;
  detail::drain(outPipe[0], errPipe[0], result.out, result.err);
  detail::awaitExit(pid, result);
  return result;
}

}  // namespace kalvon::test
