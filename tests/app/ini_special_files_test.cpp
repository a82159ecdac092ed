// Kalvon.ini read at the window's start when it is no regular file (a FIFO,
// a device, a folder, a link that loops) or a huge one: the read ends, in a
// child process under a time limit, with the default folder, and memory
// stays bounded. POSIX only (FIFOs, devices, links).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/IniFile.h"
#include "support/TempDir.h"

namespace kalvon {
namespace {

namespace fs = std::filesystem;

// ReadDefaultDatabaseFolder(appDir) in a child process; nothing when it
// has not ended within `limit` (the child is then killed).
std::optional<std::string> readInChild(const std::string& appDir, std::chrono::seconds limit) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const std::string folder = ReadDefaultDatabaseFolder(appDir);
    const ssize_t put = ::write(pipeFds[1], folder.data(), folder.size());
    ::_exit(put == static_cast<ssize_t>(folder.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string out;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(IniFileAtStartUp, NoRegularFileGivesTheDefaultWithoutWaiting) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"looping link", [](const std::string& p) { fs::create_symlink(kIniFileName, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir appDir;
    c.make(appDir.file(kIniFileName));
    EXPECT_EQ(readInChild(appDir.path(), std::chrono::seconds(10)), appDir.path() + "/Data");
  }
}

// A file of zeros far past what an INI file holds, with no line break: the
// start-up reads a bounded part of it and takes the default.
TEST(IniFileAtStartUp, HugeFileWithoutLineBreaksEndsWithTheDefault) {
  test::TempDir appDir;
  const std::string path = appDir.file(kIniFileName);
  { std::ofstream(path, std::ios::binary) << "[Alapertek]\n"; }
  fs::resize_file(path, std::uintmax_t{64} << 30);  // sparse: no room taken
  EXPECT_EQ(readInChild(appDir.path(), std::chrono::seconds(10)), appDir.path() + "/Data");
}

}  // namespace
}  // namespace kalvon
