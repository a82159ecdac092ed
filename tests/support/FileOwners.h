// Owners and modes of files for the tests of who may use a table's files
// (POSIX): a file's owner, group and mode, and files made with one of two
// owners the process may give.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "support/Files.h"

namespace kalvon::test {

struct Who {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Who& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

inline std::ostream& operator<<(std::ostream& os, const Who& w) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(w.mode));
  return os << w.uid << ":" << w.gid << " " << mode;
}

inline Who whoOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Owners the files are given: as root others than root's, otherwise this
// user with its own group and, where it has one, a second group.
inline std::pair<uid_t, gid_t> owner(int which) {
  if (::geteuid() == 0)
    return which == 0 ? std::pair<uid_t, gid_t>{1000, 100} : std::pair{1001u, 1001u};
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  gid_t other = ::getegid();
  for (int i = 0; i < n; ++i)
    if (groups[i] != ::getegid()) other = groups[i];
  return {::geteuid(), which == 0 ? other : ::getegid()};
}

inline void make(const std::string& path, int which, mode_t mode) {
  writeFile(path, "old " + path);
  const auto [uid, gid] = owner(which);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline Who expected(int which, mode_t mode) {
  const auto [uid, gid] = owner(which);
  return {uid, gid, mode};
}

}  // namespace kalvon::test
