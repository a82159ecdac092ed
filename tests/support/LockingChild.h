// A child process that does something (takes a lock, as another program
// holding a table open would), reports a byte back through a pipe, and stays
// alive until the test lets it go.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kalvon::test {

// A child process that takes a lock, reports through a pipe whether it got
// it, and holds it until this object is destroyed.
class LockingChild {
 public:
  // `body` runs in the child and returns the byte reported to the parent.
  template <typename Body>
  explicit LockingChild(Body body) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char answer = 'n';
      try {
        answer = body();
      } catch (...) {
        answer = 'e';
      }
      (void)!::write(ready[1], &answer, 1);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = '?';
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    answer_ = c;
  }

  ~LockingChild() { finish(); }

  char answer() const { return answer_; }

  // Lets the child exit and waits for it.
  void finish() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  char answer_ = '?';
};

}  // namespace kalvon::test
