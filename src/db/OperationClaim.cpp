// The folder-wide claim of the maintenance and the version change (see
// OperationClaim.h).
#include "db/OperationClaim.h"

#include <exception>

#include "paradox/platform/Errors.h"
#include "paradox/platform/Paths.h"

namespace kalvon::db {

std::string OperationClaimFileName() {
  return "kalvon-upd.~fut";
}

std::string OperationClaimPath(const std::string& dir) {
  return paradox::pathInFolder(dir, OperationClaimFileName());
}

OperationClaim::OperationClaim(paradox::FileSystem& fs, const std::string& dir,
                               const std::string& what)
    : fs_(fs), path_(OperationClaimPath(dir)) {
  const auto refuse = [&] {
    throw paradox::EDBEngineError("Cannot start " + what + " in " + dir +
                                      ": another maintenance or version change is running in "
                                      "it right now",
                                  paradox::ErrorKind::InUse);
  };
  for (int attempt = 1;; ++attempt) {
    try {
      if (!fs_.exists(path_)) fs_.create(path_)->close();
    } catch (const std::exception&) {
      if (!fs_.exists(path_)) throw;  // made meanwhile by another run: its lock tells
    }
    try {
      lock_ = fs_.lock(path_, paradox::LockMode::Exclusive);
    } catch (const std::exception& e) {
      if (paradox::errorKindOf(e) == paradox::ErrorKind::InUse) refuse();
      // Removed by a run ending in the moment between: made again.
      if (attempt < 3 && !fs_.exists(path_)) continue;
      throw;
    }
    // A run that ended meanwhile removed the file it held: this lock is then
    // on a file no other run can find, and is taken again.
    if (fs_.exists(path_)) return;
    lock_.reset();
    if (attempt == 3) refuse();
  }
}

void OperationClaim::release() {
  if (!lock_) return;
  try {
    fs_.remove(path_);
  } catch (...) {
    lock_.reset();
    throw;
  }
  lock_.reset();
}

OperationClaim::~OperationClaim() {
  try {
    release();
  } catch (...) {  // left behind: the next run takes it over
  }
}

}  // namespace kalvon::db
