// The witnesses a repair reads (see RepairWitness.h).
#include "paradox/rewrite/RepairWitness.h"

#include <algorithm>

#include "paradox/format/CodePage.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/index/IndexTree.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/BlockSalvage.h"
#include "paradox/table/Table.h"

namespace paradox {

// Every early return leaves `salvage` without a witness, so a caller cannot tell from here whether
// one was set. Entries reach `salvage` only after the whole tree has been read and its key length
// compared, never in part.
void addPrimaryIndexWitness(FileSystem& fs, const TableLocation& t, BlockSalvage& salvage) {
  const TableHeader& h = salvage.header();
  if (h.keyFields == 0) return;
  const auto pxName = findFile(fs, t.dir, t.base + ".PX");
  if (!pxName) return;
  std::vector<IndexBlockEntry> level1;
  try {
    const auto file = fs.openRead(t.dir + "/" + *pxName);
    // The data file's block count goes in with the read, so the tree is judged against this very
    // file; `keyFieldsIn` below passes none, since it wants only the key fields.
    const IndexTreeInfo info = readIndexTree(*file, &level1, salvage.blocksInFile());
    // A .PX with another key length belongs to another structure, and its keys could not be held
    // against this table's records.
    if (info.keyLength() != keyLength(h)) return;
  } catch (const EDatabaseError&) {
    return;  // damaged itself: no witness
  }
  std::vector<BlockWitness> entries;
  entries.reserve(level1.size());
  // The keys are moved out of `level1`, which must not be read after this loop.
  for (auto& e : level1) entries.push_back({e.block, e.count, std::move(e.key)});
  salvage.setWitness(std::move(entries), *pxName);
}

namespace {

// The key fields of an index on `fields` (1-based) of a table keyed as `h`:
// the fields, then the primary key's, as its .Y stores them.
std::vector<IndexField> indexKeyOf(const TableHeader& h, const std::vector<int>& fields) {
  // With `fields` {3} and a primary key of two fields the result describes fields 3, 1, 2, in that
  // order. The numbers are not checked here: each must lie between 1 and the count of `h.fields`,
  // which both callers in `secondaryIndexesForRepair` make sure of first.
  std::vector<IndexField> out;
  for (int n : fields) out.push_back({h.fields[n - 1].type, h.fields[n - 1].descSize});
  for (std::size_t i = 0; i < h.keyFields; ++i)
    out.push_back({h.fields[i].type, h.fields[i].descSize});
  return out;
}

// Position counts: the same fields in another order are another key. Type and size must both
// match, so two types of equal size still differ.
bool sameKey(const std::vector<IndexField>& a, const std::vector<IndexField>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].type != b[i].type || a[i].descSize != b[i].descSize) return false;
  return true;
}

}  // namespace

// `h` must be the header the witness was made from, because `field` indexes its fields and the
// header's type is read from it again here.
std::string FieldTypeWitness::text(const TableHeader& h) const {
  std::string in;
  for (const auto& f : files) in += (in.empty() ? "" : ", ") + f;
  return "field " + decodeName(h.fields[field].name, h.codePage) + " is " +
         std::string(typeName(h.fields[field].type)) + " in the table's header but " +
         std::string(typeName(type)) + " in " + in;
}

namespace {

// The key fields the header of the index file `name` describes; nothing
// when the file cannot be read.
std::optional<std::vector<IndexField>> keyFieldsIn(FileSystem& fs, const TableLocation& t,
                                                   const std::string& name) {
  try {
    const auto file = fs.openRead(t.dir + "/" + name);
    // An unreadable file gives nullopt rather than an empty list, so callers can drop it before
    // comparing lengths.
    return readIndexTree(*file).keyFields;
  } catch (const EDatabaseError&) {
    return std::nullopt;
  }
}

}  // namespace

// Works in two passes: each index file first votes on every field of its key, then a field becomes
// a witness only where all its votes agree with each other and differ from the header. `h` itself
// is not changed; using the types found is left to the caller.
std::vector<FieldTypeWitness> fieldTypesByIndexes(FileSystem& fs, const TableLocation& t,
                                                  const TableHeader& h) {
  // What each index file says of each field it names.
  struct Vote {
    FieldType type;
    std::uint8_t size;
    std::string file;
  };
  // Votes are kept by 0-based field position, while the field lists handed to `tree` are 1-based;
  // hence the `- 1` at each access.
  std::vector<std::vector<Vote>> votes(h.fields.size());
  const auto tree = [&](const std::string& name, const std::vector<int>& fields) {
    const auto read = keyFieldsIn(fs, t, name);
    if (!read) return;
    const std::vector<IndexField>& key = *read;
    if (key.size() != fields.size()) return;
    // A file whose key fields are not the table's, size for size and all
    // types but one, describes another index than the one it is taken for:
    // it says nothing of any field.
    std::size_t otherTypes = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const FieldDesc& f = h.fields[static_cast<std::size_t>(fields[i] - 1)];
      if (key[i].descSize != f.descSize) return;
      if (key[i].type != f.type) ++otherTypes;
    }
    // One differing type is the damage looked for. With a key of three fields, one that differs
    // still lets the file vote on all three; two that differ silence it.
    if (otherTypes > 1) return;
    // Fields that match the header are voted on too. Such a vote blocks a witness when another
    // file gives the same field a different type.
    for (std::size_t i = 0; i < key.size(); ++i)
      votes[static_cast<std::size_t>(fields[i] - 1)].push_back(
          {key[i].type, key[i].descSize, name});
  };
  std::vector<int> primary;
  for (std::size_t i = 0; i < h.keyFields; ++i) primary.push_back(static_cast<int>(i + 1));
  // The .PX votes before the secondary indexes are listed, so its votes stand even if that listing
  // throws.
  if (h.keyFields > 0)
    if (const auto px = findFile(fs, t.dir, t.base + ".PX")) tree(*px, primary);
  try {
    for (const auto& s : listSecondaryIndexes(fs, t)) {
      if (s.yName.empty() || s.def.locator) continue;
      std::vector<int> fields = s.def.fieldNumbers;
      bool inRange = true;
      // The numbers come from the .X file, not from this header. `tree` indexes `h.fields` with
      // them unchecked, so one number out of range rules out the whole index.
      for (int n : fields) inRange = inRange && n >= 1 && n <= static_cast<int>(h.fields.size());
      if (!inRange) continue;
      // A .Y holds the index's own fields followed by the primary key's, so the list is extended
      // the same way; without this the length test in `tree` would turn the file away.
      fields.insert(fields.end(), primary.begin(), primary.end());
      tree(s.yName, fields);
    }
  } catch (const EDatabaseError&) {
    // An .X that cannot be read names no field.
  }
  std::vector<FieldTypeWitness> out;
  for (std::size_t i = 0; i < votes.size(); ++i) {
    if (votes[i].empty()) continue;
    const FieldDesc& f = h.fields[i];
    const Vote& first = votes[i].front();
    bool agree = true;
    // If the .PX says Long Integer for a field and a .Y says Time, `agree` turns false and the
    // field gets no witness, whichever of them the header sides with.
    for (const auto& v : votes[i]) agree = agree && v.type == first.type && v.size == first.size;
    // An AutoInc key is a Long Integer in its indexes: no disagreement.
    const bool counter = (f.type == FieldType::AutoInc && first.type == FieldType::Long) ||
                         (f.type == FieldType::Long && first.type == FieldType::AutoInc);
    // Only a change between fixed types of one size passes. Where either side is a blob or Alpha
    // the header's type stands, even if every index file says otherwise.
    if (!agree || first.type == f.type || counter || first.size != f.descSize ||
        isBlob(first.type) || isBlob(f.type) || first.type == FieldType::Alpha ||
        f.type == FieldType::Alpha)
      continue;
    FieldTypeWitness w{i, first.type, {}};
    for (const auto& v : votes[i]) w.files.push_back(v.file);
    out.push_back(std::move(w));
  }
  return out;
}

// Returns a complete header or nothing: one bad field that cannot be settled discards the whole
// structure, as records cannot be laid out with a field of unknown size.
std::optional<BorrowedStructure> structureFromIndexes(FileSystem& fs, const TableLocation& t) {
  std::vector<std::size_t> bad;
  TableHeader h;
  try {
    const auto file = fs.openRead(t.dbPath());
    // `bad` receives the 0-based positions of the fields whose descriptors could not be taken;
    // their entries in `h` must not be relied on until they are filled in below.
    h = parseHeaderWithBadFields(*file, bad);
  } catch (const EDatabaseError&) {
    return std::nullopt;  // damaged beyond its field descriptors
  }
  // With no bad field there is nothing to borrow, and nullopt here does not mean that the header
  // is damaged.
  if (bad.empty()) return std::nullopt;
  const auto isBad = [&](std::size_t i) {
    return std::find(bad.begin(), bad.end(), i) != bad.end();
  };
  // What each index file says of each bad field it names.
  struct Vote {
    IndexField field;
    std::string file;
  };
  std::vector<std::vector<Vote>> votes(h.fields.size());
  const auto tree = [&](const std::string& name, const std::vector<int>& fields) {
    const auto read = keyFieldsIn(fs, t, name);
    if (!read) return;
    const std::vector<IndexField>& key = *read;
    if (key.size() != fields.size()) return;
    // A file whose other key fields are not the table's describes another
    // index than the one it is taken for: it says nothing of any field.
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto n = static_cast<std::size_t>(fields[i] - 1);
      // A bad field has nothing in the header to compare with, so only the sound fields can rule a
      // file out. The checks after the voting (agreement, known type, fitting size, record size)
      // cover the bad ones.
      if (isBad(n)) continue;
      const FieldDesc& f = h.fields[n];
      const bool counter = f.type == FieldType::AutoInc && key[i].type == FieldType::Long;
      if (key[i].descSize != f.descSize || (key[i].type != f.type && !counter)) return;
    }
    // Votes are cast in a second loop so that a file turned away at a later key field leaves none
    // behind.
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto n = static_cast<std::size_t>(fields[i] - 1);
      if (isBad(n)) votes[n].push_back({key[i], name});
    }
  };
  std::vector<int> primary;
  for (std::size_t i = 0; i < h.keyFields; ++i) primary.push_back(static_cast<int>(i + 1));
  if (h.keyFields > 0)
    if (const auto px = findFile(fs, t.dir, t.base + ".PX")) tree(*px, primary);
  // Each .X is opened on its own here, so one that cannot be read costs only its own index and the
  // others still vote.
  const auto files = familyFiles(fs, t.dir, t.base);
  for (const auto& name : files) {
    const std::string ext = upperAscii(name.substr(t.base.size() + 1));
    if (ext[0] != 'X' || !isSecondaryIndexExtension(ext)) continue;
    std::string yExt = ext;
    // The partner differs only in the first letter of its extension: .XG0 goes with .YG0.
    yExt[0] = 'Y';
    std::string yName;
    for (const auto& other : files)
      if (equalsIgnoreCase(other.substr(t.base.size() + 1), yExt)) yName = other;
    if (yName.empty()) continue;
    SecondaryIndexDef def;
    try {
      const auto file = fs.openRead(t.dir + "/" + name);
      def = readSecondaryIndexDef(*file, h.keyFields);
    } catch (const EDatabaseError&) {
      continue;  // an .X that cannot be read names no field
    }
    if (def.locator) continue;
    std::vector<int> fields = def.fieldNumbers;
    bool inRange = true;
    for (int n : fields) inRange = inRange && n >= 1 && n <= static_cast<int>(h.fields.size());
    if (!inRange) continue;
    fields.insert(fields.end(), primary.begin(), primary.end());
    tree(yName, fields);
  }
  std::string taken;
  std::vector<std::string> sources;
  for (std::size_t i : bad) {
    // Runs after all files have voted. A bad field outside every readable index has no source for
    // its type, and the table is then given up as a whole.
    if (votes[i].empty()) return std::nullopt;
    const IndexField& first = votes[i].front().field;
    for (const auto& v : votes[i])
      if (v.field.type != first.type || v.field.descSize != first.descSize) return std::nullopt;
    // Agreement alone is not enough: the type must be one the engine knows and the size one that
    // type can have, since `length()` is taken from both below.
    if (!isKnownFieldType(static_cast<std::uint8_t>(first.type)) ||
        !fieldSizeFits(first.type, first.descSize))
      return std::nullopt;
    h.fields[i].type = first.type;
    h.fields[i].descSize = first.descSize;
    taken += (taken.empty() ? "" : ", ") + std::to_string(i + 1);
    // One file may name several bad fields, or the same one twice when an index field is also a
    // key field; it is listed once in the source text.
    for (const auto& v : votes[i])
      if (std::find(sources.begin(), sources.end(), v.file) == sources.end())
        sources.push_back(v.file);
  }
  std::string from;
  for (const auto& f : sources) from += (from.empty() ? "" : ", ") + f;
  std::size_t total = 0;
  for (const auto& f : h.fields) total += static_cast<std::size_t>(f.length());
  // The last check on the borrowed types: fields of 4, 30 and 8 bytes need a record size of
  // exactly 42 in the header. Any other sum means that at least one field is not what the indexes
  // say.
  if (total != h.recordSize) return std::nullopt;
  return BorrowedStructure{std::move(h), "the header of " + t.dbName + ", with field" +
                                             (bad.size() > 1 ? "s " : " ") + taken + " from " +
                                             from};
}

// Takes the readable .X files first and the unreadable ones after, because a lost composite index
// can be matched only once the names already in use are known.
RepairIndexes secondaryIndexesForRepair(FileSystem& fs, const TableLocation& t,
                                        const TableHeader& h,
                                        const std::vector<KnownIndex>& known) {
  RepairIndexes out;
  const auto files = familyFiles(fs, t.dir, t.base);
  const auto yOf = [&](const std::string& ext) -> std::string {
    std::string yExt = ext;
    yExt[0] = 'Y';
    for (const auto& other : files)
      if (equalsIgnoreCase(other.substr(t.base.size() + 1), yExt)) return other;
    return {};
  };
  struct Lost {
    std::string xName, yName, ext, why;
  };
  std::vector<Lost> lost;
  for (const auto& name : files) {
    const std::string ext = upperAscii(name.substr(t.base.size() + 1));
    if (ext[0] != 'X' || !isSecondaryIndexExtension(ext)) continue;
    SecondaryIndexFiles e;
    e.xName = name;
    e.slot = secondaryIndexNumber(ext);
    e.yName = yOf(ext);
    try {
      const auto file = fs.openRead(t.dir + "/" + name);
      e.def = readSecondaryIndexDef(*file, h.keyFields);
    } catch (const EDatabaseError& err) {
      // The error text is kept for the finding, which is written in the second pass whether the
      // index is rebuilt or dropped.
      lost.push_back({name, e.yName, ext, err.what()});
      continue;
    }
    out.indexes.push_back(std::move(e));
  }
  for (const Lost& l : lost) {
    // What the .Y still tells: the types of the index's key fields.
    std::vector<IndexField> yKey;
    // Tells a .Y that was read from one that is absent or damaged. When false, the key comparison
    // is skipped, not failed, and the finding does not name the .Y as a check.
    bool yReads = false;
    if (!l.yName.empty()) {
      try {
        const auto file = fs.openRead(t.dir + "/" + l.yName);
        yKey = readIndexTree(*file).keyFields;
        yReads = true;
      } catch (const EDatabaseError&) {
      }
    }
    SecondaryIndexFiles e;
    e.xName = l.xName;
    e.yName = l.yName;
    e.slot = secondaryIndexNumber(l.ext);
    std::string from;
    const bool composite = l.ext[1] == 'G';
    if (!composite) {
      // For a single-field index the number in the extension is the field itself. Slot 3 is
      // accepted if the table has at least three fields and a readable .Y holds field 3 followed
      // by the primary key's fields.
      const int field = e.slot;
      if (field >= 1 && static_cast<std::size_t>(field) <= h.fields.size() &&
          (!yReads || sameKey(yKey, indexKeyOf(h, {field})))) {
        e.def.fieldNumbers = {field};
        e.def.composite = false;
        e.def.maintained = true;
        // A non-empty `from` is also the sign that a definition was found; left empty, the index
        // is dropped below.
        from = "its name, " + l.ext + (yReads ? ", and " + l.yName : std::string());
      }
    } else {
      const KnownIndex* match = nullptr;
      std::vector<int> numbers;
      int matches = 0;
      for (const auto& k : known) {
        if (!equalsIgnoreCase(k.table, t.dbName)) continue;
        bool taken = false;
        // `out.indexes` also holds the indexes rebuilt earlier in this loop, so one known
        // definition is not given to two lost .X files.
        for (const auto& s : out.indexes)
          taken = taken || (s.def.composite && equalsIgnoreCase(s.def.name, k.name));
        if (taken) continue;
        std::vector<int> ns;
        for (const auto& f : k.fields) {
          const int i = h.fieldIndex(f);
          // A known field that the table lacks leaves `ns` shorter than `k.fields`, and the size
          // test after the loop then rejects the definition.
          if (i < 0) break;
          ns.push_back(i + 1);
        }
        if (ns.size() != k.fields.size()) continue;
        if (yReads && !sameKey(yKey, indexKeyOf(h, ns))) continue;
        ++matches;
        match = &k;
        numbers = ns;
      }
      // Two fitting definitions are as useless as none: nothing tells which one the file held, so
      // the index is reported as lost instead of being built on a guess. `match` and `numbers`
      // hold the last fit and mean something only when the count is one.
      if (matches == 1) {
        e.def.name = match->name;
        e.def.fieldNumbers = numbers;
        e.def.composite = true;
        e.def.maintained = true;
        e.def.caseInsensitive = match->caseInsensitive;
        from = "the layout this program knows of " + t.dbName +
               (yReads ? ", checked against " + l.yName : std::string());
      }
    }
    if (!from.empty()) {
      std::string fields;
      for (int n : e.def.fieldNumbers)
        fields += (fields.empty() ? "" : ", ") + decodeName(h.fields[n - 1].name, h.codePage);
      out.findings.push_back({"index rebuilt: the header of " + l.xName + " cannot be read (" +
                                  l.why + "); the index on " + fields + " was built anew from " +
                                  from,
                              false});
      out.indexes.push_back(std::move(e));
      continue;
    }
    // The .Y is dropped together with its .X, since it cannot be used without the definition. The
    // names are only listed here; no file is removed by this function.
    out.dropped.push_back(l.xName);
    if (!l.yName.empty()) out.dropped.push_back(l.yName);
    out.findings.push_back({"index lost: the header of " + l.xName + " cannot be read (" + l.why +
                                ") and nothing else defines the index; its definition was lost, "
                                "the table is saved without it",
                            true});
  }
  return out;
}

}  // namespace paradox
