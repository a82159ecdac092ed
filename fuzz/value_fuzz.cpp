// libFuzzer entry point for the record codecs of Value.h, field by field: a
// field of any type and any size a header allows is decoded to its dump text
// (formatField), and what is decoded must encode back to the stored bytes
// (integers, and finite non-zero doubles), print as a double that reads back
// the same (shortestDouble), and give calendar dates that convert both ways.
// An input is: one byte choosing the type, one the size, one the code page,
// then the field bytes; the bytes after the field are also parsed as a date
// text. Refusing input with paradox::EDatabaseError is the normal outcome;
// crashes, other exceptions, sanitizer reports and broken round trips are the
// findings.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/format/Format.h"
#include "paradox/format/Header.h"
#include "paradox/table/Value.h"
#include "support/MemoryFileSystem.h"

namespace {

using paradox::FieldType;

const FieldType kTypes[] = {FieldType::Alpha,   FieldType::Date,      FieldType::Short,
                            FieldType::Long,    FieldType::Currency,  FieldType::Number,
                            FieldType::Logical, FieldType::Memo,      FieldType::Blob,
                            FieldType::FmtMemo, FieldType::OLE,       FieldType::Graphic,
                            FieldType::Time,    FieldType::Timestamp, FieldType::AutoInc,
                            FieldType::BCD,     FieldType::Bytes};
const std::uint16_t kCodePages[] = {437, 850, 852, 1250, 1252, 0, 65535};

bool isInteger(FieldType t) {
  return t == FieldType::Short || t == FieldType::Long || t == FieldType::AutoInc ||
         t == FieldType::Date || t == FieldType::Time;
}

bool isDouble(FieldType t) {
  return t == FieldType::Number || t == FieldType::Currency || t == FieldType::Timestamp;
}

void checkDouble(const paradox::FieldDesc& f, const std::uint8_t* p) {
  const double v = paradox::decodeDouble(p);
  if (std::isfinite(v)) {
    const std::string text = paradox::shortestDouble(v);
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || back != v)
      fuzzing::propertyFailed("shortestDouble reads back the same double");
  }
  if (std::isfinite(v) && v != 0) {
    std::uint8_t again[8];
    paradox::encodeDouble(v, again);
    if (std::memcmp(again, p, 8) != 0) fuzzing::propertyFailed("a double encodes back the same");
  }
  (void)f;
}

void checkInteger(const paradox::FieldDesc& f, const std::uint8_t* p) {
  const std::int64_t v = paradox::decodeInteger(f, p);
  std::uint8_t again[8] = {};
  try {
    paradox::encodeInteger(f, v, again);
  } catch (const paradox::EDatabaseError&) {
    fuzzing::propertyFailed("a stored integer is refused when written back");
  }
  if (std::memcmp(again, p, static_cast<std::size_t>(f.length())) != 0)
    fuzzing::propertyFailed("an integer encodes back the same");
  if (f.type == FieldType::Date && v >= paradox::kFirstDay && v <= paradox::kLastDay) {
    int y = 0, m = 0, d = 0;
    paradox::dateFromDays(static_cast<std::int32_t>(v), y, m, d);
    if (paradox::daysFromDate(y, m, d) != v) fuzzing::propertyFailed("days convert both ways");
  }
}

void checkDateText(std::string_view text) {
  const auto days = paradox::parseDate(text);
  if (!days) return;
  int y = 0, m = 0, d = 0;
  paradox::dateFromDays(*days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  if (text != buf) fuzzing::propertyFailed("a parsed date prints as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  paradox::FieldDesc f;
  f.name = "v";
  f.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const std::uint16_t codePage = kCodePages[data[2] % (sizeof kCodePages / sizeof kCodePages[0])];
  try {
    f.descSize = paradox::descriptorSize(f.type, data[1]);
  } catch (const paradox::EDatabaseError&) {
    return 0;  // a size no header holds
  }
  data += 3, size -= 3;
  const auto length = static_cast<std::size_t>(f.length());
  if (size < length) return 0;
  // The field in a buffer of its own size, so that any read beyond it shows.
  const std::vector<std::uint8_t> field(data, data + length);
  const std::uint8_t* p = field.data();

  const bool null = paradox::isNullField(f, p);
  try {
    const std::string text = paradox::formatField(f, p, codePage, nullptr);
    if (null && !text.empty()) fuzzing::propertyFailed("a null field prints as empty");
  } catch (const paradox::EDatabaseError&) {
  }
  if (!null && isInteger(f.type)) checkInteger(f, p);
  if (isDouble(f.type)) checkDouble(f, p);
  if (f.type == FieldType::BCD) {
    try {
      (void)paradox::decodeBcd(f, p);
    } catch (const paradox::EDatabaseError&) {
      // A digit that is not decimal.
    }
  }

  checkDateText(std::string_view(reinterpret_cast<const char*>(data + length), size - length));
  return 0;
}
