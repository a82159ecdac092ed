// Building secondary indexes (see SecondaryIndexBuilder.h). The byte layout
// of the .X header is described in docs/index-format.md.
#include "paradox/index/SecondaryIndexBuilder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "paradox/format/SortOrder.h"
#include "paradox/index/BlockFinder.h"
#include "paradox/index/ExternalSort.h"
#include "paradox/index/IndexFileBytes.h"
#include "paradox/index/IndexTreeWriter.h"
#include "paradox/index/RecordFingerprint.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/platform/Threads.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace paradox {

using namespace indexfile;

namespace {

constexpr char kHintFieldName[] = "Blk Num";
// The fields a non-maintained single-field index holds after its value.
constexpr char kRecordNumberFieldName[] = "Rec Num";
constexpr char kRecordOffsetFieldName[] = "Rec Off";

}  // namespace

struct SecondaryIndexBuilder::Part {
  int fieldIndex;  // 0-based in the table
  bool indexed;
  bool descending = false;
};

SecondaryIndexBuilder::SecondaryIndexBuilder(const SecondaryIndexTable& table,
                                             const SecondaryIndexDef& def, int slot,
                                             const SortOrder& order, const SortScratch& scratch)
    : table_(table), def_(def), slot_(slot), order_(order) {
  const std::string path = table.baseName + "." + secondaryIndexExtension(def, slot, false);
  if (table.versionId < kVersionFormat4)
    fail(path, "secondary indexes need a table of format 4 or later");
  if (def.fieldNumbers.empty()) fail(path, "a secondary index needs at least one field");
  if (!def.composite && def.fieldNumbers.size() != 1)
    fail(path, "a single-field secondary index has one field");
  if (def.locator && def.composite)
    fail(path, "only a single-field index names its records by their places");
  if (table.keyFieldCount < 0 || table.keyFieldCount > static_cast<int>(table.fields.size()))
    fail(path, "invalid primary key field count");
  if (table.blockSizeKiB < 1 || table.blockSizeKiB > 32) fail(path, "invalid block size");
  const std::size_t blockSize = std::size_t{table.blockSizeKiB} * 1024;

  // The .X record: the indexed fields, the primary key, the block number.
  for (const IndexTableField& f : table.fields) {
    offsets_.push_back(recordLength_);
    recordLength_ += static_cast<std::size_t>(f.field.length());
  }
  tableRecordLength_ = recordLength_;
  for (int n : def.fieldNumbers) {
    if (n < 1 || n > static_cast<int>(table.fields.size()))
      fail(path, "the index names field " + std::to_string(n) + ", which the table lacks");
    parts_.push_back({n - 1, true, def.fieldDescending(parts_.size())});
  }
  indexedParts_ = parts_.size();
  // A non-maintained .Xnn names each record by its place, not by its key.
  if (!def.locator)
    for (int i = 0; i < table.keyFieldCount; ++i) parts_.push_back({i, false});
  for (const Part& p : parts_) {
    const IndexField& f = table.fields[static_cast<std::size_t>(p.fieldIndex)].field;
    if (!validKeyField(static_cast<std::uint8_t>(f.type), f.descSize))
      fail(path, "field " + table.fields[static_cast<std::size_t>(p.fieldIndex)].name +
                     " cannot be indexed");
    xFields_.push_back(f);
  }
  keyLength_ = static_cast<std::size_t>(keyLengthOf(xFields_));
  std::size_t at = 0;
  for (const Part& p : parts_) {
    const IndexTableField& f = table.fields[static_cast<std::size_t>(p.fieldIndex)];
    const auto len = static_cast<std::size_t>(f.field.length());
    // A case-insensitive index keeps its Alpha values upper-cased.
    copies_.push_back({offsets_[static_cast<std::size_t>(p.fieldIndex)], at, len,
                       p.indexed && def.caseInsensitive && f.field.type == FieldType::Alpha,
                       f.field.type == FieldType::Alpha && len <= 0xFF});
    at += len;
    if (p.indexed) indexedLength_ = at;
  }
  // The last fields that are not Alpha stand in the sort key as stored
  // (inverted when descending), at its end: the sort carries them there
  // only, not in the packed record too.
  keyTail_ = copies_.size();
  while (keyTail_ > 0 &&
         table.fields[static_cast<std::size_t>(parts_[keyTail_ - 1].fieldIndex)].field.type !=
             FieldType::Alpha)
    --keyTail_;
  for (std::size_t i = keyTail_; i < copies_.size(); ++i) tailBytes_ += copies_[i].length;
  // add() may take its bytes straight from the record when every Alpha
  // field is packed by its value and upper-casing keeps each value's end.
  direct_ = order_.upperCaseKeepsLength();
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (table.fields[static_cast<std::size_t>(parts_[i].fieldIndex)].field.type ==
            FieldType::Alpha &&
        !copies_[i].alpha)
      direct_ = false;
  if (def.locator) {
    // The record's number and block stand among the key fields, its offset
    // last; add() makes the whole record itself.
    direct_ = false;
    xFields_.push_back({FieldType::Long, 4});
    xFields_.push_back({FieldType::Short, 2});
    keyLength_ += 6;
  }
  xFields_.push_back({FieldType::Short, 2});
  xRecordSize_ = keyLength_ + 2;
  perBlock_ = recordsPerBlock(blockSize, xRecordSize_);
  if (perBlock_ < 1) fail(path, "an index record does not fit in a block");
  sorter_ = std::make_unique<ExternalSorter>(*scratch.fs, scratch.dir, scratch.stem,
                                             scratch.memoryBudget);
}

SecondaryIndexBuilder::~SecondaryIndexBuilder() = default;

std::uint64_t SecondaryIndexBuilder::filesRoom(std::uint64_t records) const {
  const std::uint64_t block = std::uint64_t{table_.blockSizeKiB} * 1024;
  const std::uint64_t blocks = records / perBlock_ + 1;
  // The .X: its header and its blocks; the tree: an entry a block of the
  // .X, its blocks half full, a few levels.
  return 2 * 4096 + (blocks + 1) * block + 4 * (blocks + 1) * (keyLength_ + 8) + 4 * block;
}

std::uint64_t SecondaryIndexBuilder::scratchRoom(std::uint64_t records) const {
  return records * (8 * std::uint64_t{keyLength_} + 64);
}

// Where copy i reads in the table's record.
std::size_t SecondaryIndexBuilder::inTable(std::size_t i) const {
  return offsets_[static_cast<std::size_t>(parts_[i].fieldIndex)];
}

std::vector<ByteSpan> SecondaryIndexBuilder::bytesRead() const {
  std::vector<ByteSpan> out;
  for (std::size_t i = 0; i < copies_.size(); ++i) out.push_back({inTable(i), copies_[i].length});
  return out;
}

void SecondaryIndexBuilder::takeRecordsOf(const std::vector<ByteSpan>& spans) {
  if (spans.empty()) {
    for (std::size_t i = 0; i < copies_.size(); ++i) copies_[i].from = inTable(i);
    recordLength_ = tableRecordLength_;
    return;
  }
  std::size_t total = 0;
  for (const ByteSpan& span : spans) total += span.length;
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    FieldCopy& c = copies_[i];
    const std::size_t from = inTable(i);
    std::size_t at = 0;
    bool placed = false;
    for (const ByteSpan& span : spans) {
      if (from >= span.from && from + c.length <= span.from + span.length) {
        c.from = at + (from - span.from);
        placed = true;
        break;
      }
      at += span.length;
    }
    if (!placed)
      throw EDBEngineError("internal error: an indexed field is not in the fed bytes",
                           ErrorKind::Other);
  }
  recordLength_ = total;
}

void SecondaryIndexBuilder::sortBehind() {
  sorter_->sortBehind();
}

void SecondaryIndexBuilder::add(std::string_view record, std::uint16_t block) {
  if (record.size() < recordLength_) fail(table_.baseName, "a record is shorter than the table's");
  if (def_.locator) {
    addPlaced(record, block);
    return;
  }
  if (!oldX_ && direct_ && addDirect(record, block)) return;
  xRecord_.resize(keyLength_);
  char* x = xRecord_.data();
  for (const FieldCopy& c : copies_) {
    std::memcpy(x + c.at, record.data() + c.from, c.length);
    if (c.upperCase) order_.upperCase(x + c.at, c.length);
  }
  if (oldX_) {
    added_.add(xRecord_);
    return;
  }
  sortKey_.clear();
  sortKeyOf(xRecord_, sortKey_);
  sorter_->add(sortKey_, packRecord(xRecord_, block, packed_));
}

// A record of a non-maintained .Xnn: the value, then the record's number
// (the records come in the table's block order), its block and its offset
// in the block, each as a stored Long or Short. It is sorted by the value,
// then by the number, and carried whole.
void SecondaryIndexBuilder::addPlaced(std::string_view record, std::uint16_t block) {
  ++placedRecords_;
  if (placedRecords_ > 0x7FFFFFFF) fail(table_.baseName, "too many records for an index");
  if (placedRecords_ == 1 || block != placedBlock_) {
    placedBlock_ = block;
    placedInBlock_ = 0;
  } else {
    ++placedInBlock_;
  }
  const std::size_t offset = placedInBlock_ * tableRecordLength_;
  if (offset > 0x7FFF) fail(table_.baseName, "a record lies too far into its block for an index");
  xRecord_.assign(xRecordSize_, '\0');
  char* x = xRecord_.data();
  for (const FieldCopy& c : copies_) {
    std::memcpy(x + c.at, record.data() + c.from, c.length);
    if (c.upperCase) order_.upperCase(x + c.at, c.length);
  }
  auto* place = reinterpret_cast<std::uint8_t*>(x + indexedLength_);
  putBe(place, static_cast<std::uint32_t>(placedRecords_) ^ 0x80000000u, 4);
  putDataShort(place + 4, block);
  putDataShort(place + 6, static_cast<std::uint16_t>(offset));
  sortKey_.clear();
  sortKeyOf(xRecord_, sortKey_, 0, indexedParts_);
  sortKey_.append(x + indexedLength_, 4);
  sorter_->add(sortKey_, xRecord_);
}

namespace {

bool allZero(const char* p, std::size_t n) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return any == 0;
}

}  // namespace

// The index record's bytes are read from the table's record once: each
// Alpha value up to its first NUL (its padding checked to be NUL), copied
// upper-cased where the index ignores case straight into the packed record,
// and its sort key made from there, instead of copying the fields first
// and then reading them back three times (upper-casing, cutting the
// padding, weighing).
bool SecondaryIndexBuilder::addDirect(std::string_view record, std::uint16_t block) {
  packed_.resize(xRecordSize_ + copies_.size());
  char* const start = packed_.data();
  char* o = start;
  sortKey_.clear();
  for (std::size_t i = 0; i < copies_.size(); ++i) {
    const FieldCopy& c = copies_[i];
    const char* v = record.data() + c.from;
    const std::size_t from = sortKey_.size();
    if (c.alpha) {
      const void* nul = std::memchr(v, 0, c.length);
      const std::size_t n =
          nul == nullptr ? c.length : static_cast<std::size_t>(static_cast<const char*>(nul) - v);
      // Bytes after the value's end are kept as they are, the other way.
      if (!allZero(v + n, c.length - n)) return false;
      *o++ = static_cast<char>(n);
      if (c.upperCase)
        order_.upperCaseCopy(v, o, n);
      else
        std::memcpy(o, v, n);
      order_.sortKeyOfValue(std::string_view(o, n), sortKey_);
      o += n;
    } else {
      if (i < keyTail_) {
        std::memcpy(o, v, c.length);
        o += c.length;
      }
      sortKey_.append(v, c.length);
    }
    if (parts_[i].descending)
      for (std::size_t k = from; k < sortKey_.size(); ++k)
        sortKey_[k] = static_cast<char>(~static_cast<unsigned char>(sortKey_[k]));
  }
  putDataShort(reinterpret_cast<std::uint8_t*>(o), block);
  sorter_->add(sortKey_, std::string_view(start, static_cast<std::size_t>(o - start) + 2));
  return true;
}

std::string_view SecondaryIndexBuilder::packRecord(const std::string& x, std::uint16_t block,
                                                   std::string& out) const {
  // At most every field whole, a length byte for each, and the block.
  out.resize(xRecordSize_ + copies_.size());
  char* const start = out.data();
  char* o = start;
  for (std::size_t i = 0; i < keyTail_; ++i) {
    const FieldCopy& c = copies_[i];
    const char* v = x.data() + c.at;
    if (!c.alpha) {
      std::memcpy(o, v, c.length);
      o += c.length;
      continue;
    }
    std::size_t kept = c.length;
    while (kept > 0 && v[kept - 1] == '\0') --kept;
    *o++ = static_cast<char>(kept);
    std::memcpy(o, v, kept);
    o += kept;
  }
  putDataShort(reinterpret_cast<std::uint8_t*>(o), block);
  return std::string_view(start, static_cast<std::size_t>(o - start) + 2);
}

void SecondaryIndexBuilder::unpackRecord(std::string_view key, std::string_view packed,
                                         char* out) const {
  // The fields tile the record's first keyLength_ bytes, the block the
  // last two: every byte is written below.
  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    if (at + n > packed.size())
      throw EDBEngineError("internal error: a sorted index record is cut short", ErrorKind::Other);
    const char* from = packed.data() + at;
    at += n;
    return from;
  };
  for (std::size_t i = 0; i < keyTail_; ++i) {
    const FieldCopy& c = copies_[i];
    const std::size_t n = c.alpha ? static_cast<std::uint8_t>(*take(1)) : c.length;
    if (n > c.length)
      throw EDBEngineError("internal error: a sorted index field is too long", ErrorKind::Other);
    std::memcpy(out + c.at, take(n), n);
    std::memset(out + c.at + n, 0, c.length - n);
  }
  if (key.size() < tailBytes_)
    throw EDBEngineError("internal error: a sort key is cut short", ErrorKind::Other);
  const char* tail = key.data() + key.size() - tailBytes_;
  for (std::size_t i = keyTail_; i < copies_.size(); ++i) {
    const FieldCopy& c = copies_[i];
    std::memcpy(out + c.at, tail, c.length);
    if (parts_[i].descending)
      for (std::size_t k = c.at; k < c.at + c.length; ++k)
        out[k] = static_cast<char>(~static_cast<unsigned char>(out[k]));
    tail += c.length;
  }
  std::memcpy(out + keyLength_, take(2), 2);
  if (at != packed.size())
    throw EDBEngineError("internal error: a sorted index record is too long", ErrorKind::Other);
}

// Alpha fields weigh by the table's sort order (a case-insensitive index's
// values as upper-cased in its records), the rest compare as stored, which
// orders them.
// `x` holds the fields of parts_ from `firstPart` on, as stored; the key of
// those before `endPart` is appended to `out`.
void SecondaryIndexBuilder::sortKeyOf(std::string_view x, std::string& out, std::size_t firstPart,
                                      std::size_t endPart) const {
  std::size_t at = 0;
  for (std::size_t i = firstPart; i < std::min(endPart, parts_.size()); ++i) {
    const Part& p = parts_[i];
    const IndexField& f = table_.fields[static_cast<std::size_t>(p.fieldIndex)].field;
    const auto len = static_cast<std::size_t>(f.length());
    if (at + len > x.size())
      fail(table_.baseName, "an index record is shorter than the index's fields");
    const std::string_view v = x.substr(at, len);
    // The values of a case-insensitive index are upper-cased in the record
    // already, and are ordered as they are stored.
    const std::size_t from = out.size();
    if (f.type == FieldType::Alpha)
      order_.sortKey(v, false, out);
    else
      out.append(v);
    // A descending index runs its values backwards, records with equal
    // values still by their key. The keys of a field are prefix-free (fixed
    // widths, or the order's prefix-free Alpha keys), so the first byte in
    // which two differ decides, and inverting every byte reverses the order.
    if (p.descending)
      for (std::size_t i = from; i < out.size(); ++i)
        out[i] = static_cast<char>(~static_cast<unsigned char>(out[i]));
    at += len;
  }
}

std::string SecondaryIndexBuilder::describe(std::string_view x, std::size_t firstPart,
                                            std::size_t endPart) const {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < endPart && i < parts_.size(); ++i) {
    const IndexTableField& tf = table_.fields[static_cast<std::size_t>(parts_[i].fieldIndex)];
    const auto len = static_cast<std::size_t>(tf.field.length());
    if (at + len > x.size()) break;
    if (i >= firstPart) {
      const FieldDesc f{tf.name, tf.field.type, tf.field.descSize};
      std::string text;
      try {
        text = formatField(f, reinterpret_cast<const std::uint8_t*>(x.data() + at), table_.codePage,
                           nullptr);
      } catch (const EDatabaseError&) {
        text = "?";
      }
      if (!out.empty()) out += ", ";
      out += f.type == FieldType::Alpha || text.empty() ? "\"" + text + "\"" : text;
    }
    at += len;
  }
  return out;
}

void SecondaryIndexBuilder::checkUnique(std::string_view x) {
  if (!def_.unique) return;
  uniqueKey_.clear();
  sortKeyOf(x, uniqueKey_, 0, indexedParts_);
  if (uniqueSeen_ && uniqueKey_ == previousUniqueKey_) {
    const std::string file = table_.baseName + "." + secondaryIndexExtension(def_, slot_, false);
    std::string message = "Key violation in the unique index " +
                          (def_.name.empty() ? file : def_.name + " (" + file + ")") +
                          " of table " + table_.baseName + ": the value (" +
                          describe(x, 0, indexedParts_) + ") occurs more than once";
    if (indexedParts_ < parts_.size())
      message += ", in the records with the keys (" +
                 describe(previousUniqueRecord_, indexedParts_, parts_.size()) + ") and (" +
                 describe(x, indexedParts_, parts_.size()) + ")";
    throw EDBEngineError(message, ErrorKind::Other);
  }
  uniqueSeen_ = true;
  previousUniqueKey_.swap(uniqueKey_);
  previousUniqueRecord_.assign(x);
}

void SecondaryIndexBuilder::followOrderOf(std::unique_ptr<TableReader> oldX) {
  if (added_.count() > 0 || sorter_->size() > 0)
    throw EDBEngineError("internal error: an index's order is chosen after its records came",
                         ErrorKind::Other);
  // Without a primary key nothing tells which block a record is in; the
  // records of a non-maintained .Xnn name their places, which a rewrite
  // changes: both are sorted afresh.
  if (table_.keyFieldCount > 0 && !def_.locator) oldX_ = std::move(oldX);
}

void SecondaryIndexBuilder::oldOrderMismatch(const std::string& why) const {
  throw IndexOrderMismatch(
      "The index " + oldX_->header().path + " does not agree with its table: " + why,
      ErrorKind::Damaged);
}

void SecondaryIndexBuilder::checkOldOrder() {
  if (!oldX_ || oldOrderChecked_) return;
  oldOrderChecked_ = true;
  try {
    walkOldOrder(true, oldRecords_, nullptr, nullptr);
  } catch (...) {
    oldOrderFailure_ = std::current_exception();
  }
}

void SecondaryIndexBuilder::walkOldOrder(bool check, RecordFingerprint& seen,
                                         const BlockFinder* finder,
                                         const std::function<void(std::string_view)>* put) {
  const TableHeader& old = oldX_->header();
  if (check) {
    bool sameLayout = old.recordSize == xRecordSize_ && old.fields.size() == xFields_.size();
    for (std::size_t i = 0; sameLayout && i < xFields_.size(); ++i)
      sameLayout =
          old.fields[i].type == xFields_[i].type && old.fields[i].descSize == xFields_[i].descSize;
    if (!sameLayout) oldOrderMismatch("its records have another layout");
  }
  // An index record's sort key ends with that of its primary key.
  const std::size_t keyParts = indexedParts_, keyAt = indexedLength_;
  std::string key, previous, previousIndexed, x(xRecordSize_, '\0');
  std::size_t previousPkAt = 0;
  bool writing = false;
  try {
    oldX_->forEachRecord([&](const std::uint8_t* r, std::uint16_t) {
      const std::string_view entry(reinterpret_cast<const char*>(r), keyLength_);
      key.clear();
      std::size_t pkAt = 0;
      if (check) {
        // The sort key: the indexed fields', then the primary key's. Records
        // that repeat the indexed values of the one before (blank fields,
        // common names) repeat their key too.
        const std::string_view indexed = entry.substr(0, keyAt);
        if (seen.count() > 0 && indexed == previousIndexed) {
          key.assign(previous, 0, previousPkAt);
        } else {
          sortKeyOf(entry, key, 0, keyParts);
          previousIndexed.assign(indexed);
        }
        pkAt = previousPkAt = key.size();
      }
      if (check || finder) sortKeyOf(entry.substr(keyAt), key, keyParts);
      if (check) {
        if (seen.count() > 0 && !(previous < key)) oldOrderMismatch("its records are not in order");
        // A value a unique index repeats: whether the table's records
        // repeat it is told only once the old file proves to hold exactly
        // them, so this too sends the index to be sorted afresh, which then
        // says so.
        checkUnique(entry);
        seen.add(entry);
      }
      if (finder) {
        const std::uint16_t number = finder->blockOf(std::string_view(key).substr(pkAt));
        if (number == 0) oldOrderMismatch("a record's key comes before the table's first");
        std::memcpy(x.data(), entry.data(), keyLength_);
        putDataShort(reinterpret_cast<std::uint8_t*>(x.data() + keyLength_), number);
        writing = true;
        (*put)(x);
        writing = false;
      }
      if (check) previous.swap(key);
    });
  } catch (const IndexOrderMismatch&) {
    throw;
  } catch (const EDatabaseError& e) {
    // A failure to write the new file is the caller's; one to read the old
    // file only means its order cannot be used.
    if (writing) throw;
    oldOrderMismatch(e.what());
  }
}

void SecondaryIndexBuilder::finishInOldOrder(const std::function<void(std::string_view)>& put,
                                             const std::vector<WrittenBlock>& blocks) {
  if (oldOrderFailure_) std::rethrow_exception(oldOrderFailure_);
  if (oldX_->header().numRecords != added_.count())
    oldOrderMismatch("it counts another number of records");

  // The block each record lives in, found by its primary key's sort key:
  // the last block whose first record's key is not after the record's own.
  const std::size_t keyParts = indexedParts_, keyAt = indexedLength_;
  std::vector<std::string> firstKeys(blocks.size());
  std::vector<std::uint16_t> numbers(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].firstKey.size() != keyLength_ - keyAt)
      throw EDBEngineError("internal error: a block's first key has another length",
                           ErrorKind::Other);
    sortKeyOf(blocks[i].firstKey, firstKeys[i], keyParts);
    numbers[i] = blocks[i].number;
  }
  const BlockFinder finder(std::move(firstKeys), std::move(numbers));

  // The old file is read for the last time: the system need not keep it.
  oldX_->readOnce();
  RecordFingerprint seen;
  walkOldOrder(!oldOrderChecked_, seen, &finder, &put);
  if (!((oldOrderChecked_ ? oldRecords_ : seen) == added_))
    oldOrderMismatch("its records are not those of the table");
  oldX_.reset();
}

void SecondaryIndexBuilder::finish(WritableFile& xOut, WritableFile& yOut,
                                   const SecondaryIndexTable& table, std::uint32_t updateTime,
                                   const std::vector<WrittenBlock>* blocks) {
  const std::string& path = xOut.path();
  if (table.fields.size() != table_.fields.size() || table.keyFieldCount != table_.keyFieldCount ||
      table.blockSizeKiB != table_.blockSizeKiB)
    fail(path, "the table's layout changed while its index was built");
  if (oldX_ && blocks == nullptr)
    throw EDBEngineError("internal error: an index that follows its old order needs the blocks",
                         ErrorKind::Other);
  const std::uint64_t recordCount = oldX_ ? added_.count() : sorter_->size();
  const std::size_t blockSize = std::size_t{table.blockSizeKiB} * 1024;
  // An index of no record keeps one block holding none, as the original
  // engine builds it (m_dispo.XG0 of the real tables).
  const std::uint64_t nBlocksWide =
      recordCount == 0 ? 1 : (recordCount + perBlock_ - 1) / perBlock_;
  if (nBlocksWide > 0xFFFF) fail(path, "the secondary index needs more than 65535 blocks");
  if (recordCount > 0xFFFFFFFFu) fail(path, "the table has too many records for an index");
  const auto nBlocks = static_cast<std::uint16_t>(nBlocksWide);
  const SecondaryIndexDef& def = def_;
  const std::vector<IndexField>& xFields = xFields_;
  const std::size_t xRecSize = xRecordSize_;
  const std::size_t keyLen = keyLength_;
  const int slot = slot_;

  // The header of the .X: a data file's, format 4 and later, with the
  // index's own fields beside it.
  TableHeader x;
  x.path = path;
  x.recordSize = static_cast<std::uint16_t>(xRecSize);
  x.fileType = def.composite
                   ? (def.maintained ? FileType::SecondaryXGnInc : FileType::SecondaryXGn)
                   : (def.maintained ? FileType::SecondaryXnnInc : FileType::SecondaryXnn);
  x.maxTableSize = table.blockSizeKiB;
  x.numRecords = static_cast<std::uint32_t>(recordCount);
  x.nextBlock = nBlocks;
  x.fileBlocks = nBlocks;
  x.firstBlock = 1;
  x.lastBlock = nBlocks;
  x.indexFieldNumber = static_cast<std::uint8_t>(def.fieldNumbers.front());
  x.keyFields = static_cast<std::uint16_t>(xFields.size() - 1);
  x.sortOrder = table.sortOrder;
  x.versionId = table.versionId;
  x.codePage = table.codePage;
  x.tableName = table.baseName + "." + secondaryIndexExtension(def, slot, false);
  x.sortOrderName = table.sortOrderName;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const Part& p = parts_[i];
    x.fields.push_back({table.fields[static_cast<std::size_t>(p.fieldIndex)].name, xFields[i].type,
                        xFields[i].descSize});
    x.fieldNumbers.push_back(
        p.indexed
            ? static_cast<std::uint16_t>((p.fieldIndex + 1) | (p.descending ? kDescendingField : 0))
            : static_cast<std::uint16_t>(i + 1));
  }
  if (def.locator) {
    x.fields.push_back({kRecordNumberFieldName, FieldType::Long, 4});
    x.fieldNumbers.push_back(static_cast<std::uint16_t>(x.fields.size()));
  }
  x.fields.push_back({kHintFieldName, FieldType::Short, 2});
  x.fieldNumbers.push_back(static_cast<std::uint16_t>(x.fields.size()));
  if (def.locator) {
    x.fields.push_back({kRecordOffsetFieldName, FieldType::Short, 2});
    x.fieldNumbers.push_back(static_cast<std::uint16_t>(x.fields.size()));
  }
  IndexHeaderParts own;
  if (def.composite) own.indexName = def.name;
  const HeaderLayout at = headerLayout(x, &own);
  if (at.end > 0xFFFF) fail(path, "the header grows too large");
  std::vector<std::uint8_t> h = serializeHeader(x, &own);
  std::uint8_t* p = h.data();
  const auto xSequence = static_cast<std::uint16_t>(table.sequence + 2 + 2 * slot);
  putLe16(p + headerfield::kSequence, xSequence);
  p[xheader::kMarker] = 0xFF;
  p[headerfield::kChangeCount1] = table.changeCount1;
  p[headerfield::kChangeCount2] = table.changeCount2;
  p[xheader::kChangeCountCopy] = table.changeCount1;
  putLe16(p + headerfield::kNamesEnd, static_cast<std::uint16_t>(at.end));
  p[xheader::kFlags] = indexFlagsByte(def);
  putLe32(p + headerfield::kUpdateTime, updateTime);
  // The highest field number the header lists, plus one (employe.XG0 of
  // the real tables lists 17, 2, 3 and holds 18; SearchIndex.XG1 lists
  // 0x8003, 2, 3 and holds 4).
  std::uint16_t highest = 0;
  for (std::uint16_t n : x.fieldNumbers)
    highest = std::max<std::uint16_t>(highest, static_cast<std::uint16_t>(n & ~kDescendingField));
  putLe16(p + headerfield::kHighFieldId, static_cast<std::uint16_t>(highest + 1));
  putLe16(p + xheader::kFieldNumbersAt, static_cast<std::uint16_t>(at.fieldNumbers - kFixedPartV3));
  putLe16(p + xheader::kIndexNameAt,
          static_cast<std::uint16_t>(at.indexName ? at.indexName - kFixedPartV3 : 0));
  putLe16(p + xheader::kSortOrderNameAt,
          static_cast<std::uint16_t>(at.sortOrderName - kFixedPartV3));
  xOut.append(h.data(), h.size());

  // The blocks, filled in order in the batch that is written next and
  // chained both ways; one .Y record each.
  std::vector<IndexBlockEntry> yEntries;
  std::vector<std::uint8_t> pending;  // full blocks not yet written, then the one being filled
  // Blocks go out a write batch at a time, as a table's do.
  const std::size_t batch = engineTuning().writeBatch;
  pending.reserve(batch + blockSize);
  std::uint8_t* block = nullptr;
  std::size_t inBlock = 0;
  std::uint16_t blockNumber = 0;
  auto startBlock = [&] {
    pending.resize(pending.size() + blockSize);  // cleared
    block = pending.data() + pending.size() - blockSize;
  };
  auto flushBlock = [&] {
    if (block == nullptr) startBlock();
    // (the last record's offset negative in the block of an index of no
    // record)
    writeDataBlockHead(block,
                       static_cast<std::uint16_t>(blockNumber < nBlocks ? blockNumber + 1 : 0),
                       static_cast<std::uint16_t>(blockNumber - 1), inBlock, xRecSize);
    if (pending.size() >= batch || blockNumber == nBlocks) {
      xOut.append(pending.data(), pending.size());
      pending.clear();
    }
    block = nullptr;
    inBlock = 0;
  };
  // Where the next record goes; placed() once it is there.
  const auto nextSlot = [&] {
    if (inBlock == 0) startBlock();
    return block + kDataBlockHeadSize + inBlock * xRecSize;
  };
  const auto placed = [&](const std::uint8_t* x) {
    if (inBlock == 0) {
      ++blockNumber;
      yEntries.push_back({std::string(reinterpret_cast<const char*>(x), keyLen), blockNumber, 0});
    }
    ++inBlock;
    yEntries.back().count = static_cast<std::uint16_t>(inBlock);
    if (inBlock == perBlock_) flushBlock();
  };
  const auto put = [&](std::string_view x) {
    std::uint8_t* at = nextSlot();
    std::memcpy(at, x.data(), xRecSize);
    placed(at);
  };
  if (oldX_)
    finishInOldOrder(put, *blocks);
  else
    sorter_->forEachSorted([&](std::string_view key, std::string_view packed) {
      std::uint8_t* at = nextSlot();
      if (def.locator) {
        if (packed.size() != xRecSize)
          throw EDBEngineError("internal error: a sorted index record has another length",
                               ErrorKind::Other);
        std::memcpy(at, packed.data(), xRecSize);
      } else {
        unpackRecord(key, packed, reinterpret_cast<char*>(at));
      }
      checkUnique(std::string_view(reinterpret_cast<const char*>(at), xRecSize));
      placed(at);
    });
  if (inBlock > 0 || recordCount == 0) {
    if (recordCount == 0) ++blockNumber;
    flushBlock();
  }
  if (blockNumber != nBlocks) fail(path, "internal error: index records lost while sorting");

  IndexTreeLayout y;
  y.fileType = def.composite ? FileType::SecondaryYGn : FileType::SecondaryYnn;
  y.keyFields.assign(xFields.begin(), xFields.end() - 1);
  y.blockSizeKiB = 2;
  // The tree needs two records a block; wide keys get larger blocks.
  while (indexRecordsPerBlock(std::size_t{y.blockSizeKiB} * 1024, keyLen) < 2 &&
         y.blockSizeKiB < 32)
    y.blockSizeKiB = static_cast<std::uint8_t>(y.blockSizeKiB * 2);
  y.versionId = table.versionId;
  y.sortOrder = table.sortOrder;
  y.sequence = static_cast<std::uint16_t>(xSequence + 1);
  y.tableChangeCount = table.changeCount1;
  y.tableName = table.baseName + "." + secondaryIndexExtension(def, slot, true);
  writeIndexTree(yOut, y, yEntries);
}

void writeSecondaryIndex(FileSystem& fs, WritableFile& xOut, WritableFile& yOut,
                         const SecondaryIndexTable& table, const SecondaryIndexDef& def, int slot,
                         const std::vector<IndexedRecord>& records, const SortOrder& order,
                         std::uint32_t updateTime) {
  SecondaryIndexBuilder builder(table, def, slot, order, SortScratch(fs));
  for (const IndexedRecord& r : records) builder.add(r.data, r.block);
  builder.finish(xOut, yOut, table, updateTime);
}

}  // namespace paradox
