// The checks of stored field values (see FieldCheck.h).
//
// BCD: the original engine converts through a double and leaves whatever
// its conversion gives after the digits a double holds: the real tables
// carry non-decimal nibbles from the 20th digit after the value's first
// nonzero one (fixtures/paradox/fields/bcd.db). Only a nibble among the 19
// digits from the first nonzero one is a fault.
#include "paradox/table/FieldCheck.h"

#include <cmath>
#include <cstring>

#include "paradox/format/CodePage.h"
#include "paradox/table/Blob.h"
#include "paradox/table/Value.h"

namespace paradox {

namespace {

// The digits of a BCD value the original engine writes as decimal, counted
// from the value's first nonzero digit.
constexpr int kBcdSignificantDigits = 19;

std::string hexByte(unsigned value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "0x";
  out += digits[(value >> 4) & 15];
  out += digits[value & 15];
  return out;
}

std::string bcdFault(const std::uint8_t* p) {
  const bool positive = (p[0] & 0x80) != 0;
  const int scale = p[0] & 0x3F;
  if (scale > 32) return "BCD value with " + std::to_string(scale) + " digits after the point";
  int nibbles[32];
  for (int i = 0; i < 16; ++i) {
    const auto b = static_cast<std::uint8_t>(positive ? p[i + 1] : ~p[i + 1]);
    nibbles[2 * i] = b >> 4;
    nibbles[2 * i + 1] = b & 15;
  }
  int first = 0;
  while (first < 32 && nibbles[first] == 0) ++first;
  for (int i = first; i < 32 && i - first < kBcdSignificantDigits; ++i)
    if (nibbles[i] > 9)
      return "BCD digit " + std::to_string(i + 1) + " is not decimal (0x" +
             "0123456789ABCDEF"[nibbles[i]] + ")";
  return {};
}

std::string textFault(const FieldDesc& f, const std::uint8_t* p, std::uint16_t codePage) {
  const std::string_view bytes = alphaBytes(f, p);
  const bool known = isSupportedCodePage(codePage);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == 0) return "text with a NUL byte inside it";
    if (b < 0x20) return "text with the control byte " + hexByte(b);
    // A supported page decodes the bytes it leaves undefined to U+0080..U+009F.
    if (b >= 0x80 && known) {
      const char32_t u = codePageToUnicode(b, codePage);
      if (u >= 0x80 && u <= 0x9F)
        return "text with the byte " + hexByte(b) + ", which code page " +
               std::to_string(codePage) + " leaves undefined";
    }
  }
  return {};
}

}  // namespace

FieldChecker::FieldChecker(const TableHeader& header, const BlobFile* blobs,
                           std::string blobFileName)
    : header_(header),
      blobs_(blobs),
      blobFileName_(std::move(blobFileName)),
      offsets_(header.fieldOffsets()) {}

void FieldChecker::check(const std::uint8_t* record, std::vector<FieldFault>& out) const {
  for (std::size_t i = 0; i < header_.fields.size(); ++i) {
    const FieldDesc& f = header_.fields[i];
    const std::uint8_t* p = record + offsets_[i];
    if (isNullField(f, p)) continue;
    ValueFault fault = ValueFault::OutOfRange;
    std::string why;
    switch (f.type) {
      case FieldType::Alpha:
        fault = ValueFault::NotText;
        why = textFault(f, p, header_.codePage);
        break;
      case FieldType::Date: {
        const std::int64_t day = decodeInteger(f, p);
        if (day < kFirstDay || day > kLastDay)
          why = "date out of range (day " + std::to_string(day) + ")";
        break;
      }
      case FieldType::Time: {
        const std::int64_t ms = decodeInteger(f, p);
        if (ms < 0 || ms >= kMillisPerDay)
          why = "time out of range (" + std::to_string(ms) + " ms)";
        break;
      }
      case FieldType::Timestamp: {
        const double ms = decodeDouble(p);
        if (!std::isfinite(ms) || ms < static_cast<double>(kFirstDay * kMillisPerDay) ||
            ms >= static_cast<double>((kLastDay + 1) * kMillisPerDay))
          why = "timestamp out of range (" + shortestDouble(ms) + " ms)";
        break;
      }
      case FieldType::Number:
      case FieldType::Currency:
        if (!std::isfinite(decodeDouble(p))) why = "a number that is not finite";
        break;
      case FieldType::Logical:
        fault = ValueFault::NotLogical;
        if (p[0] != 0x80 && p[0] != 0x81) why = "logical value " + hexByte(p[0]);
        break;
      case FieldType::BCD:
        fault = ValueFault::NotDecimal;
        why = bcdFault(p);
        break;
      default:
        if (!isBlob(f.type)) break;
        fault = ValueFault::BadBlob;
        {
          bool inLeader = false;
          blobFromLeader(f, p, inLeader);
          if (inLeader) break;
        }
        if (!blobs_) {
          why = "its blob file " + blobFileName_ + " is missing";
          break;
        }
        why = blobs_->problem(f, p);
        break;
    }
    if (!why.empty()) out.push_back({i, fault, std::move(why)});
  }
}

void blankField(const TableHeader& header, std::size_t field, std::uint8_t* record) {
  const auto offsets = header.fieldOffsets();
  std::memset(record + offsets.at(field), 0,
              static_cast<std::size_t>(header.fields.at(field).length()));
}

}  // namespace paradox
