// What the shop's engine would refuse, from the headers of a table's files.
#include "paradox/rewrite/EngineRefusals.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "paradox/format/CodePage.h"
#include "paradox/format/Format.h"
#include "paradox/format/Header.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Folder.h"

namespace paradox {
namespace {

constexpr std::size_t kModifiedFlags1 = 0x14;
constexpr std::size_t kSortOrder = 0x29;
constexpr std::size_t kModifiedFlags2 = 0x2A;
constexpr std::size_t kVersion = 0x39;
constexpr std::size_t kCodePage = 0x6A;
constexpr std::size_t kHeaderBytesLooked = kCodePage + 2;

std::string hexByte(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// "65,535": thousands set apart as the lines of a report read best.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string rebuildFlags(const std::uint8_t* b) {
  return "byte 0x14 is " + hexByte(b[kModifiedFlags1]) + ", byte 0x2A " +
         hexByte(b[kModifiedFlags2]);
}

bool rebuildRequired(const std::uint8_t* b) {
  return b[kModifiedFlags1] != 0 || b[kModifiedFlags2] != 0;
}

// The first bytes of an index file's header; fewer when the file is shorter
// (the index's own checks name that).
std::vector<std::uint8_t> headerStart(FileSystem& fs, const std::string& path) {
  const auto f = fs.openRead(path);
  std::vector<std::uint8_t> b(std::min<std::uint64_t>(f->size(), kHeaderBytesLooked));
  f->readAt(0, b.data(), b.size());
  return b;
}

void checkIndexFile(FileSystem& fs, const TableLocation& t, const TableHeader& h,
                    const std::string& name, std::vector<TableProblem>& out) {
  const std::string ext = upperAscii(name.substr(t.base.size() + 1));
  const bool primary = ext == "PX";
  if (!primary && !isSecondaryIndexExtension(ext)) return;
  std::vector<std::uint8_t> b;
  try {
    b = headerStart(fs, t.dir + "/" + name);
  } catch (const EDatabaseError&) {
    return;  // the index's own checks say why it cannot be read
  }
  if (b.size() < kHeaderBytesLooked) return;
  if (rebuildRequired(b.data()))
    out.push_back({ErrorKind::Damaged,
                   name + ": its header asks the shop's engine for a rebuild (" +
                       rebuildFlags(b.data()) + "); run Karbantartás (maintain) or reindex"});
  if (b[kSortOrder] != h.sortOrder)
    out.push_back({ErrorKind::Damaged,
                   name + ": its sort order " + hexByte(b[kSortOrder]) + " is not its table's " +
                       hexByte(h.sortOrder) +
                       " (the shop's engine: language drivers of table and index do not match); "
                       "run reindex"});
  // A secondary .X is a table of its own, with a code page where its table
  // has one; the .PX and .Y keep other values there.
  const bool xFile = ext[0] == 'X';
  if (xFile && h.hasV4Section() && b[kVersion] >= 5) {
    const std::uint16_t codePage = le16(b.data() + kCodePage);
    if (codePage != h.codePage)
      out.push_back({ErrorKind::Damaged,
                     name + ": its code page " + std::to_string(codePage) + " is not its table's " +
                         std::to_string(h.codePage) +
                         " (the shop's engine: language drivers of table and index do not "
                         "match); run reindex"});
  }
}

}  // namespace

std::vector<TableProblem> engineRefusals(FileSystem& fs, const TableLocation& t,
                                         const TableHeader& h) {
  std::vector<TableProblem> out;
  if (h.raw.size() >= kHeaderBytesLooked && rebuildRequired(h.raw.data()))
    out.push_back({ErrorKind::Damaged,
                   t.dbName + ": its header asks the shop's engine for a rebuild (" +
                       rebuildFlags(h.raw.data()) + "); a rewrite of the table clears it",
                   true});

  std::string blobFields;
  for (const FieldDesc& f : h.fields)
    if (isBlob(f.type))
      blobFields += (blobFields.empty() ? "" : ", ") + decodeName(f.name, h.codePage);
  if (!blobFields.empty() && !findFile(fs, t.dir, t.base + ".MB"))
    out.push_back(
        {ErrorKind::Missing, t.dbName + ": has blob fields (" + blobFields + ") but no " + t.base +
                                 ".MB, without which the shop's engine does not open it; restore " +
                                 t.base + ".MB from a backup"});

  // The blocks in use by the header, or as many as the file holds.
  std::uint64_t blocks = h.fileBlocks;
  try {
    const auto f = fs.openRead(t.dbPath());
    if (f->size() > h.headerSize)
      blocks = std::max<std::uint64_t>(blocks, (f->size() - h.headerSize) / h.blockSize());
  } catch (const EDatabaseError&) {
  }
  const std::uint64_t left = blocks < kMaxTableBlocks ? kMaxTableBlocks - blocks : 0;
  if (left * 10 < kMaxTableBlocks) {
    const std::size_t kib = h.blockSize() / 1024;
    // Tenths of a per cent, rounded down: "9.9 %" is within the 10 %.
    const std::uint64_t tenths = left * 1000 / kMaxTableBlocks;
    const std::string share =
        std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
    out.push_back({ErrorKind::Other,
                   t.dbName + ": " + grouped(blocks) + " of the " + grouped(kMaxTableBlocks) +
                       " blocks its " + std::to_string(kib) +
                       " KiB block size allows are in use (" + grouped(left) + " left, " + share +
                       "); " +
                       (kib < 32 ? "it needs a larger block size (up to 32 KiB) before it grows "
                                   "much more"
                                 : "no larger block size exists: old records must move to a "
                                   "table of their own")});
  }

  try {
    for (const std::string& name : familyFiles(fs, t.dir, t.base))
      checkIndexFile(fs, t, h, name, out);
  } catch (const EDatabaseError&) {
    // a folder that cannot be listed is named by the other checks
  }
  return out;
}

}  // namespace paradox
