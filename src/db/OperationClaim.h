// One folder-wide operation at a time in a database folder: the maintenance
// and the version change each hold a claim on the folder for their whole
// run. Both work through many tables one after another; two of them
// interleaved (two maintenance runs, two version changes, one of each)
// would each refuse the tables the other holds at that moment, and neither
// would finish. With the claim the second refuses at once, before it reads
// or changes anything, and the first runs as it runs alone.
//
// The claim is the file "kalvon-upd.~fut" in the folder, locked exclusively
// (FileSystem::lock, so that a run on another machine sharing the folder sees
// it too): made when missing, removed at the end; one a killed run left
// behind is taken over. It is not a table's file, so no listing, recovery
// or deletion of a table's files takes it for one.
#pragma once

#include <memory>
#include <string>

#include "paradox/platform/FileSystem.h"

namespace kalvon::db {

class OperationClaim {
 public:
  // Claims the folder `dir`; throws EDBEngineError (InUse) "Cannot start
  // <what> in <dir>: another maintenance or version change is running in it
  // right now" when another run holds it.
  OperationClaim(paradox::FileSystem& fs, const std::string& dir, const std::string& what);
  // Removes the file, then lets the lock go; a removal that fails is
  // thrown (the lock is let go all the same). The run's last step.
  void release();
  ~OperationClaim();  // release() for a run that ended early, quietly
  OperationClaim(const OperationClaim&) = delete;
  OperationClaim& operator=(const OperationClaim&) = delete;

 private:
  paradox::FileSystem& fs_;
  std::string path_;
  std::unique_ptr<paradox::FileLock> lock_;
};

// The claim's file in `dir`, and its name there.
std::string OperationClaimPath(const std::string& dir);
std::string OperationClaimFileName();

}  // namespace kalvon::db
