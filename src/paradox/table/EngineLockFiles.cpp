// The shop's engine's lock and control files in a database folder: found by
// name, looked at through the FileSystem, never read.
#include "paradox/table/EngineLockFiles.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "paradox/platform/Ascii.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Paths.h"

namespace paradox {
namespace {

// The order here is a rank: controlRank returns the index, engineLockFiles sorts by it and
// heldFolderControlFile names the lowest-ranked file that is held. Moving an entry changes both
// results.
constexpr std::array<std::string_view, 3> kFolderControlFiles = {"PDOXUSRS.NET", "PDOXUSRS.LCK",
                                                                 "PARADOX.LCK"};

// Names outside the list get the list's size, so they sort after the listed ones: "pdoxusrs.lck"
// gives 1, "UGYFEL.LCK" gives 3.
std::size_t controlRank(const std::string& name) {
  for (std::size_t i = 0; i < kFolderControlFiles.size(); ++i)
    if (equalsIgnoreCase(name, kFolderControlFiles[i])) return i;
  return kFolderControlFiles.size();
}

}  // namespace

bool isFolderControlFileName(const std::string& name) {
  return controlRank(name) < kFolderControlFiles.size();
}

bool isEngineLockFileName(const std::string& name) {
  constexpr std::string_view kLck = ".LCK";
  if (isFolderControlFileName(name)) return true;
  // The name must be longer than the ending, so a bare ".LCK" does not count. The length test also
  // has to come first, since the subtraction would wrap round on a shorter name.
  return name.size() > kLck.size() &&
         equalsIgnoreCase(std::string_view(name).substr(name.size() - kLck.size()), kLck);
}

std::vector<EngineLockFile> engineLockFiles(FileSystem& fs, const std::string& dir) {
  std::vector<EngineLockFile> out;
  for (const DirEntry& e : fs.list(dir)) {
    if (!isEngineLockFileName(e.name)) continue;
    EngineLockFile f;
    f.name = e.name;
    f.path = pathInFolder(dir, e.name);
    f.folderControl = isFolderControlFileName(e.name);
    // This path is the one handed to the FileSystem; f.path is only reported to the caller.
    const std::string enginePath = joinPath(dir, e.name);
    // A link is left alone too: what it points to is not this folder's.
    f.notAFile =
        e.isDirectory || e.isSymlink || !fs.exists(enginePath) || fs.isDirectory(enginePath);
    // Size and time stay 0 for a folder, a link or an entry that has gone since the listing was
    // made.
    if (!f.notAFile) {
      const FileFacts facts = fs.fileFacts(enginePath);
      f.size = facts.size;
      f.modified = facts.modified;
    }
    // Through a link, as the check before an operation looks.
    f.held = !e.isDirectory && fs.isHeldOpen(enginePath);
    out.push_back(std::move(f));
  }
  // Rank first, then the name in capitals, then the stored bytes, so two spellings of one name
  // still have a fixed order: "A.LCK" comes before "a.LCK".
  std::sort(out.begin(), out.end(), [](const EngineLockFile& a, const EngineLockFile& b) {
    const std::size_t ra = controlRank(a.name), rb = controlRank(b.name);
    if (ra != rb) return ra < rb;
    const std::string ua = upperAscii(a.name), ub = upperAscii(b.name);
    return ua != ub ? ua < ub : a.name < b.name;
  });
  return out;
}

std::optional<std::string> heldFolderControlFile(FileSystem& fs, const std::string& dir) {
  std::vector<DirEntry> found;
  for (const DirEntry& e : fs.list(dir))
    if (!e.isDirectory && isFolderControlFileName(e.name)) found.push_back(e);
  // Sorted before anything is asked, so the file named does not depend on the folder's listing
  // order. Equal ranks are spellings of the same name in other letter cases.
  std::sort(found.begin(), found.end(), [](const DirEntry& a, const DirEntry& b) {
    return controlRank(a.name) != controlRank(b.name) ? controlRank(a.name) < controlRank(b.name)
                                                      : a.name < b.name;
  });
  // Stops at the first held file; those after it are not asked about.
  for (const DirEntry& e : found)
    if (fs.isHeldOpen(joinPath(dir, e.name))) return e.name;
  return std::nullopt;
}

std::vector<std::string> staleLockFileLines(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> out;
  for (const EngineLockFile& f : engineLockFiles(fs, dir))
    if (!f.notAFile && !f.held)
      out.push_back("stale lock file " + f.path +
                    "; run locks --clean when the shop's program runs nowhere");
  return out;
}

}  // namespace paradox
