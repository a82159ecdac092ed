// The order of a table's records by its sort order (see TableSortOrder.h).
#include "paradox/table/TableSortOrder.h"

#include <algorithm>
#include <cstring>

#include "paradox/format/CodePage.h"
#include "paradox/format/SortOrder.h"
#include "paradox/platform/Errors.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace paradox {

std::string primaryKeyOf(const TableHeader& h, const std::uint8_t* rec) {
  // Looked up only for a key with text in it: numeric keys (most tables')
  // take no lock per record.
  const SortOrder* so = nullptr;
  std::string k;
  std::size_t at = 0;
  for (std::size_t i = 0; i < h.keyFields; ++i) {
    const FieldDesc& f = h.fields[i];
    if (f.type == FieldType::Alpha) {
      if (!so) so = &SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
      so->sortKey(alphaBytes(f, rec + at), false, k);
    } else {
      k.append(reinterpret_cast<const char*>(rec + at), f.length());
    }
    at += static_cast<std::size_t>(f.length());
  }
  return k;
}

KeyOrderWalk::KeyOrderWalk(const TableHeader& header)
    : header_(header), keyLength_(keyLength(header)) {
  bytesOnly_ = true;
  for (std::size_t i = 0; i < header_.keyFields && i < header_.fields.size(); ++i)
    if (header_.fields[i].type == FieldType::Alpha) bytesOnly_ = false;
  previous_.resize(keyLength_);
}

KeyStep KeyOrderWalk::next(const std::uint8_t* record) {
  if (!started_) {
    // An order this engine cannot weigh is refused at the first record,
    // whether or not any text ever needs weighing.
    for (std::size_t i = 0; i < header_.keyFields; ++i) {
      if (header_.fields[i].type != FieldType::Alpha) continue;
      order_ = &SortOrder::lookup(header_.sortOrder, header_.sortOrderName, header_.codePage);
      order_->requireKnown();
      break;
    }
  }
  if (bytesOnly_) {
    // Fields that weigh as stored, one after the other: the first byte in
    // which the keys differ decides, whichever field it is in.
    KeyStep step = KeyStep::Rising;
    if (started_) {
      const int c = keyLength_ == 0 ? 0 : std::memcmp(previous_.data(), record, keyLength_);
      step = c < 0 ? KeyStep::Rising : (c > 0 ? KeyStep::Falling : KeyStep::Repeated);
    }
    started_ = true;
    if (keyLength_ != 0) std::memcpy(previous_.data(), record, keyLength_);
    return step;
  }
  KeyStep step = started_ ? KeyStep::Repeated : KeyStep::Rising;
  const auto* before = reinterpret_cast<const std::uint8_t*>(previous_.data());
  std::size_t at = 0;
  for (std::size_t i = 0; started_ && i < header_.keyFields; ++i) {
    const FieldDesc& f = header_.fields[i];
    const auto len = static_cast<std::size_t>(f.length());
    int c = std::memcmp(before + at, record + at, len);
    if (c != 0 && f.type == FieldType::Alpha) {
      keyA_.clear();
      keyB_.clear();
      order_->sortKey(alphaBytes(f, before + at), false, keyA_);
      order_->sortKey(alphaBytes(f, record + at), false, keyB_);
      c = keyA_.compare(keyB_);
    }
    if (c != 0) {
      step = c < 0 ? KeyStep::Rising : KeyStep::Falling;
      break;
    }
    at += len;
  }
  started_ = true;
  previous_.assign(reinterpret_cast<const char*>(record), keyLength_);
  return step;
}

std::vector<std::size_t> primaryIndexOrder(const TableHeader& h) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < h.keyFields && i < h.fields.size(); ++i) out.push_back(i);
  return out;
}

std::vector<std::size_t> secondaryIndexOrder(const TableHeader& h,
                                             const std::vector<int>& fieldNumbers) {
  std::vector<std::size_t> out;
  for (int n : fieldNumbers)
    if (n >= 1) out.push_back(static_cast<std::size_t>(n - 1));
  for (std::size_t i : primaryIndexOrder(h)) out.push_back(i);
  return out;
}

std::string whyIndexCannotBeOrdered(const TableHeader& h, const std::vector<std::size_t>& fields) {
  std::vector<std::size_t> alpha;
  for (std::size_t i : fields)
    if (i < h.fields.size() && h.fields[i].type == FieldType::Alpha &&
        std::find(alpha.begin(), alpha.end(), i) == alpha.end())
      alpha.push_back(i);
  if (alpha.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < alpha.size(); ++i)
    names += (i ? ", " : "") + decodeName(h.fields[alpha[i]].name, h.codePage);
  const std::string over =
      std::string(alpha.size() == 1 ? "its Alpha field " : "its Alpha fields ") + names;
  const SortOrder& so = SortOrder::lookup(h.sortOrder, h.sortOrderName, h.codePage);
  try {
    so.requireKnown();
  } catch (const EDBEngineError& e) {
    return std::string(e.what()) + " (" + over + ")";
  }
  if (!isSupportedCodePage(h.codePage))
    return "the text of " + over + " is in code page " + std::to_string(h.codePage) +
           ", which this engine can read but not sort";
  return {};
}

}  // namespace paradox
