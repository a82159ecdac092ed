// What the shop's engine would refuse, from the headers of a table's files.
#include "paradox/rewrite/EngineRefusals.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "paradox/format/CodePage.h"
#include "paradox/format/Format.h"
#include "paradox/format/Header.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/SecondaryIndexDefinition.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Folder.h"

namespace paradox {
namespace {

using headerfield::kCodePage;
using headerfield::kModifiedFlags1;
using headerfield::kModifiedFlags2;
using headerfield::kSortOrder;
using headerfield::kVersion;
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
  // A .X whose header does not define an index (zeroed, say): the listing
  // of the indexes says so, and its other bytes mean nothing.
  if (!primary && (ext[0] == 'X' || ext[0] == 'x')) {
    try {
      readSecondaryIndexDef(*fs.openRead(t.dir + "/" + name), h.keyFields);
    } catch (const EDatabaseError&) {
      return;
    }
  }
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
  if (xFile && h.hasV4Section() && b[kVersion] >= kVersionFormat4) {
    const std::uint16_t codePage = le16(b.data() + kCodePage);
    if (codePage != h.codePage)
      out.push_back({ErrorKind::Damaged,
                     name + ": its code page " + std::to_string(codePage) + " is not its table's " +
                         std::to_string(h.codePage) +
                         " (the shop's engine: language drivers of table and index do not "
                         "match); run reindex"});
  }
}

// The .VAL (validity checks and referential integrity) as the original
// engine writes it, versions 0x09 to 0x0C: a header, the checks from 0x35,
// the referential integrity, then a footer that repeats the table's fields
// as they were when the file was written (count, field numbers, types and
// sizes, the table's name, the names). All numbers little-endian.
constexpr std::size_t kValVersion = 0x01;
constexpr std::size_t kValChecks = 0x02;
constexpr std::size_t kValFooter = 0x09;
constexpr std::size_t kValIntegrity = 0x0D;
constexpr std::size_t kValFirstCheck = 0x35;
// One check: the field's index among the footer's (from 0) at +0, the
// picture's length at +1, then pointers, non-zero where the check has a
// lookup (+0x04), a minimum (+0x0C), a maximum (+0x10), a default (+0x14)
// or a picture (+0x18); the values follow at +0x1C, each as long as the
// field in a record, then the picture with its NUL.
constexpr std::size_t kCheckHead = 0x1C;
// A referential integrity the table is the child of: a count, then per
// link 0x1E0 bytes whose +0x19E holds how many fields it joins and +0x1A0
// the table's own field numbers (from 1, 16 at most). A count of 0: the
// table is the parent, and +0x98 holds how many of its fields the links
// join, +0x9A their numbers.
constexpr std::size_t kLinkSize = 0x1E0;
constexpr std::size_t kLinkFieldCount = 0x19E;
constexpr std::size_t kLinkFields = 0x1A0;
constexpr std::size_t kParentFieldCount = 0x98;
constexpr std::size_t kParentFields = 0x9A;
constexpr std::size_t kMaxLinkFields = 16;
// Files larger than this are not read: no .VAL or .TV comes near.
constexpr std::uint64_t kMaxSideFileSize = 4 << 20;

std::string quoted(const std::string& stored, const TableHeader& h) {
  return "\"" + decodeName(stored, h.codePage) + "\"";
}

// A NUL-terminated string at `at`, ending before `end`; nullopt when no
// NUL comes before it.
std::optional<std::string> cString(const std::vector<std::uint8_t>& b, std::size_t at,
                                   std::size_t end) {
  end = std::min(end, b.size());
  for (std::size_t i = at; i < end; ++i)
    if (b[i] == 0) return std::string(b.begin() + at, b.begin() + i);
  return std::nullopt;
}

// One of the table's own field numbers as a link stores it: out of range
// both as a place (from 1) and as one of the header's field numbers.
bool noFieldOf(const TableHeader& h, std::uint16_t n) {
  return (n == 0 || n > h.fields.size()) &&
         std::find(h.fieldNumbers.begin(), h.fieldNumbers.end(), n) == h.fieldNumbers.end();
}

}  // namespace

std::vector<TableProblem> valFileProblems(const std::vector<std::uint8_t>& b,
                                          const std::string& name, const TableHeader& h,
                                          const std::string& dbName) {
  std::vector<TableProblem> out;
  const std::string mend = "; restore " + name + " from the backup " + dbName +
                           " came from, or delete it (the table then has no validity checks or "
                           "referential integrity until they are set again)";
  const auto damaged = [&](const std::string& what) {
    out.push_back({ErrorKind::Damaged, name + ": " + what + mend});
  };
  if (b.size() < kValFirstCheck) {
    damaged("it ends after " + std::to_string(b.size()) + " bytes, inside its header");
    return out;
  }
  const std::uint8_t version = b[kValVersion];
  // A layout not described: nothing said.
  if (version < kVersionFormat4Last || version > kVersionFormat7) return out;

  // The footer: where the file says which fields its table has.
  const std::uint32_t footer = le32(b.data() + kValFooter);
  const auto cut = [&](const std::string& part) {
    damaged("its " + part + " runs past its end (" + std::to_string(b.size()) + " bytes)");
  };
  if (footer < kValFirstCheck) {
    damaged("its footer's place, byte " + std::to_string(footer) + ", is inside its header");
    return out;
  }
  if (std::uint64_t{footer} + 6 > b.size()) {
    cut("footer (at byte " + std::to_string(footer) + ")");
    return out;
  }
  const std::size_t count = le16(b.data() + footer);
  // Past the field numbers, the types and sizes, and the name the table
  // was created under (often "resttemp.DB", not compared).
  std::size_t at = footer + 6 + 4 * count + tableNameField(version);
  if (at > b.size()) {
    cut("footer's list of " + std::to_string(count) + " fields");
    return out;
  }
  std::vector<FieldDesc> listed;  // name, type and size of each, as the footer lists them
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* d = b.data() + footer + 6 + 2 * count + 2 * i;
    FieldDesc f;
    f.type = static_cast<FieldType>(d[0]);
    f.descSize = d[1];
    const auto fieldName = cString(b, at, b.size());
    if (!fieldName) {
      cut("footer's list of " + std::to_string(count) + " field names");
      return out;
    }
    f.name = *fieldName;
    at += f.name.size() + 1;
    listed.push_back(std::move(f));
  }
  std::string lacking;
  for (const FieldDesc& f : listed)
    if (h.fieldIndex(f.name) < 0) lacking += (lacking.empty() ? "" : ", ") + quoted(f.name, h);
  if (!lacking.empty()) damaged("it lists fields " + dbName + " does not have: " + lacking);

  // The checks, walked in the version whose layout the fixtures show; a
  // lookup's bytes are not described, and end the walk.
  const std::uint32_t integrity = le32(b.data() + kValIntegrity);
  if (version == kVersionFormat7) {
    const std::size_t end = integrity != 0 && integrity <= footer ? integrity : footer;
    std::size_t c = kValFirstCheck;
    for (std::size_t i = 0; i < b[kValChecks]; ++i) {
      if (c + kCheckHead > end) break;  // not the layout this walk knows
      const std::uint8_t* e = b.data() + c;
      const std::size_t field = e[0];
      if (field >= listed.size()) {
        damaged("its validity check " + std::to_string(i + 1) + " is on field number " +
                std::to_string(field + 1) + ", past the " + std::to_string(listed.size()) +
                " fields it lists");
        break;
      }
      if (le32(e + 0x04) != 0) break;
      std::size_t size = kCheckHead;
      for (std::size_t value : {0x0C, 0x10, 0x14})
        if (le32(e + value) != 0) size += listed[field].length();
      if (le32(e + 0x18) != 0) size += e[1];
      c += size;
    }
  }

  // The table's own fields its referential integrity joins.
  if (integrity >= kValFirstCheck && integrity + 2 <= footer) {
    const std::size_t links = le16(b.data() + integrity);
    std::vector<std::uint16_t> own;
    if (links > 0 && integrity + 2 + links * kLinkSize <= footer) {
      for (std::size_t l = 0; l < links; ++l) {
        const std::uint8_t* e = b.data() + integrity + 2 + l * kLinkSize;
        const std::size_t n = le16(e + kLinkFieldCount);
        for (std::size_t k = 0; k < std::min(n, kMaxLinkFields); ++k)
          own.push_back(le16(e + kLinkFields + 2 * k));
      }
    } else if (links == 0 && integrity + kParentFields + 2 * kMaxLinkFields <= footer) {
      const std::uint8_t* e = b.data() + integrity;
      const std::size_t n = le16(e + kParentFieldCount);
      for (std::size_t k = 0; k < std::min(n, kMaxLinkFields); ++k)
        own.push_back(le16(e + kParentFields + 2 * k));
    }
    for (std::uint16_t n : own)
      if (noFieldOf(h, n)) {
        damaged("its referential integrity joins field number " + std::to_string(n) + " of " +
                dbName + ", which has " + std::to_string(h.fields.size()) + " fields");
        break;
      }
  }
  return out;
}

namespace {

// The .TV (how Paradox's table window shows the table), as the fixtures
// show it: "Borland Standard File" and a NUL, the table's path from 0x22,
// and from 0xB3 a word 0x003C, a word, the count of fields shown, then per
// field 52 bytes: its number among the header's field numbers, its name
// (NUL-terminated). A field that was renamed keeps its number; fields
// added after the view was saved are not in it.
constexpr char kTvSignature[] = "Borland Standard File";
constexpr std::size_t kTvFields = 0xB3;
constexpr std::size_t kTvEntry = 52;

}  // namespace

std::vector<TableProblem> tvFileProblems(const std::vector<std::uint8_t>& b,
                                         const std::string& name, const TableHeader& h,
                                         const std::string& dbName) {
  std::vector<TableProblem> out;
  constexpr std::size_t sig = sizeof kTvSignature;  // with its NUL
  if (b.size() < kTvFields + 6 || !std::equal(kTvSignature, kTvSignature + sig, b.begin()) ||
      le16(b.data() + kTvFields) != 0x3C)
    return out;  // not the layout described above: nothing said
  const std::size_t count = le16(b.data() + kTvFields + 4);
  const std::string mend = "; delete " + name +
                           " (it keeps only how Paradox's table window shows the table) or "
                           "restore it from the backup " +
                           dbName + " came from";
  if (kTvFields + 6 + count * kTvEntry > b.size()) {
    out.push_back({ErrorKind::Other, name + ": its list of " + std::to_string(count) +
                                         " fields runs past its end (" + std::to_string(b.size()) +
                                         " bytes)" + mend});
    return out;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = kTvFields + 6 + i * kTvEntry;
    const std::uint16_t number = le16(b.data() + e);
    const std::string field = cString(b, e + 2, e + kTvEntry).value_or("");
    // Its number or its name is enough: a renamed field keeps its number,
    // a table this engine rewrote numbers its fields 1..n again.
    // A header without field numbers (an older file) numbers them 1..n.
    const bool numbered = h.fieldNumbers.empty()
                              ? number >= 1 && number <= h.fields.size()
                              : std::find(h.fieldNumbers.begin(), h.fieldNumbers.end(), number) !=
                                    h.fieldNumbers.end();
    if (!numbered && h.fieldIndex(field) < 0) {
      out.push_back({ErrorKind::Other, name + ": it shows a field number " +
                                           std::to_string(number) + ", " + quoted(field, h) +
                                           ", which " + dbName + " does not have" + mend});
      break;
    }
  }
  return out;
}

namespace {

// The bytes of the table's `ext` file; nullopt when there is none (or it
// cannot be read, or is larger than any such file: the folder's other
// checks name a file that cannot be read).
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> sideFile(FileSystem& fs,
                                                                          const TableLocation& t,
                                                                          const char* ext) {
  try {
    const auto name = findFile(fs, t.dir, t.base + "." + ext);
    if (!name) return std::nullopt;
    const auto f = fs.openRead(t.dir + "/" + *name);
    if (f->size() > kMaxSideFileSize) return std::nullopt;
    std::vector<std::uint8_t> b(static_cast<std::size_t>(f->size()));
    f->readAt(0, b.data(), b.size());
    return std::make_pair(*name, std::move(b));
  } catch (const EDatabaseError&) {
    return std::nullopt;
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

  if (const auto val = sideFile(fs, t, "VAL"))
    for (TableProblem& p : valFileProblems(val->second, val->first, h, t.dbName))
      out.push_back(std::move(p));
  if (const auto tv = sideFile(fs, t, "TV"))
    for (TableProblem& p : tvFileProblems(tv->second, tv->first, h, t.dbName))
      out.push_back(std::move(p));

  try {
    for (const std::string& name : familyFiles(fs, t.dir, t.base))
      checkIndexFile(fs, t, h, name, out);
  } catch (const EDatabaseError&) {
    // a folder that cannot be listed is named by the other checks
  }
  return out;
}

}  // namespace paradox
