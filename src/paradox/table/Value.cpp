// Encoding and decoding of record fields, and their text for the tools.
#include "paradox/table/Value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Bytes.h"
#include "paradox/platform/Errors.h"
#include "paradox/table/Blob.h"

namespace paradox {

namespace {

int integerWidth(FieldType t) {
  switch (t) {
    case FieldType::Short:
      return 2;
    case FieldType::Long:
    case FieldType::AutoInc:
    case FieldType::Date:
    case FieldType::Time:
      return 4;
    default:
      return 0;
  }
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void pad(std::string& out, long v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), '0');
  out += s;
}

// A time of day; one outside the day (never written by the original, kept
// as stored by a repair) with its sign and as many hours as it holds.
std::string formatTime(std::int64_t ms) {
  std::string out;
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  pad(out, static_cast<long>(ms / 3600000), 2);
  out += ':';
  pad(out, static_cast<long>(ms / 60000 % 60), 2);
  out += ':';
  pad(out, static_cast<long>(ms / 1000 % 60), 2);
  out += '.';
  pad(out, static_cast<long>(ms % 1000), 3);
  return out;
}

// ISO 8601: four-digit years, and the expanded form with its sign for the
// years outside 0000..9999 (astronomical numbering: year 0 is 1 BC, -0001
// is 2 BC, -9998 is 9999 BC, the first year the original engine takes).
std::string formatDate(std::int32_t days) {
  int y = 0, m = 0, d = 0;
  dateFromDays(days, y, m, d);
  std::string out;
  if (y < 0) out += '-';
  if (y > 9999) out += '+';
  pad(out, y < 0 ? -static_cast<long>(y) : y, 4);
  out += '-';
  pad(out, m, 2);
  out += '-';
  pad(out, d, 2);
  return out;
}

}  // namespace

bool isNullField(const FieldDesc& f, const std::uint8_t* p) {
  const int n = f.length();
  // A blank BCD value may keep its first byte (the digits after the point,
  // the sign bit clear) over digits that are all zero: complemented as a
  // negative value's are, every digit would read 0xF, which no value has.
  for (int i = f.type == FieldType::BCD && (p[0] & 0x80) == 0 ? 1 : 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::int64_t decodeInteger(const FieldDesc& f, const std::uint8_t* p) {
  const int n = integerWidth(f.type);
  if (n == 0)
    throw EDBEngineError("field " + f.name + " is not an integer field", ErrorKind::Other);
  const std::uint64_t raw = be(p, n);
  const std::uint64_t sign = std::uint64_t{1} << (8 * n - 1);
  const std::uint64_t flipped = raw ^ sign;  // two's complement of width n
  if (flipped & sign)
    return static_cast<std::int64_t>(flipped) - static_cast<std::int64_t>(sign << 1);
  return static_cast<std::int64_t>(flipped);
}

void encodeInteger(const FieldDesc& f, std::int64_t v, std::uint8_t* p) {
  const int n = integerWidth(f.type);
  if (n == 0)
    throw EDBEngineError("field " + f.name + " is not an integer field", ErrorKind::Other);
  const std::int64_t lo = n == 2 ? -32767 : -2147483647;  // the minimum is the null pattern
  const std::int64_t hi = n == 2 ? 32767 : 2147483647;
  if (v < lo || v > hi)
    throw EDBEngineError("Value " + std::to_string(v) + " does not fit field " + f.name,
                         ErrorKind::Other);
  const std::uint64_t sign = std::uint64_t{1} << (8 * n - 1);
  const std::uint64_t mask = (n == 8) ? ~0ull : ((std::uint64_t{1} << (8 * n)) - 1);
  putBe(p, (static_cast<std::uint64_t>(v) & mask) ^ sign, n);
}

double decodeDouble(const std::uint8_t* p) {
  std::uint64_t bits = be(p, 8);
  if (bits & (std::uint64_t{1} << 63))
    bits &= ~(std::uint64_t{1} << 63);
  else
    bits = ~bits;
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

void encodeDouble(double v, std::uint8_t* p) {
  if (!std::isfinite(v)) throw EDBEngineError("Value is not a finite number", ErrorKind::Other);
  if (v == 0) v = 0;  // store -0 as +0
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if (bits & (std::uint64_t{1} << 63))
    bits = ~bits;
  else
    bits |= std::uint64_t{1} << 63;
  putBe(p, bits, 8);
}

std::string_view alphaBytes(const FieldDesc& f, const std::uint8_t* p) {
  const char* s = reinterpret_cast<const char*>(p);
  std::size_t n = static_cast<std::size_t>(f.length());
  while (n > 0 && s[n - 1] == '\0') --n;
  return {s, n};
}

void encodeAlpha(const FieldDesc& f, std::string_view bytes, std::uint8_t* p) {
  const auto room = static_cast<std::size_t>(f.length());
  if (bytes.size() > room)
    throw EDBEngineError("Text of " + std::to_string(bytes.size()) +
                             " characters does not fit field " + f.name + " (CHAR(" +
                             std::to_string(room) + "))",
                         ErrorKind::Other);
  std::memcpy(p, bytes.data(), bytes.size());
  std::memset(p + bytes.size(), 0, room - bytes.size());
}

std::string decodeBcd(const FieldDesc& f, const std::uint8_t* p) {
  // Byte 0: bit 7 set for a positive value, bit 6 set for a present value,
  // the low six bits the digits after the point; then 32 digits as nibbles,
  // each inverted for a negative value.
  //
  // The original engine converts a value through binary floating point
  // when it stores it, so the digits past those its conversion holds (about
  // nineteen significant ones) are whatever the conversion left there,
  // nibbles above 9 included. Such a value ends at the last decimal digit
  // before the first such nibble (digits of the whole part from there on
  // read as zeros, so that its size stays); a nibble above 9 any earlier is
  // damage.
  constexpr int kSignificantDigitsStored = 19;
  const bool positive = (p[0] & 0x80) != 0;
  const int scale = std::min<int>(p[0] & 0x3F, 32);
  std::string digits;
  digits.reserve(32);
  int significant = 0;
  bool noise = false;
  for (int i = 1; i < 17 && !noise; ++i) {
    std::uint8_t b = positive ? p[i] : static_cast<std::uint8_t>(~p[i]);
    for (const int digit : {b >> 4, b & 15}) {
      if (digit > 9) {
        if (significant < kSignificantDigitsStored)
          throw EDBEngineError("Field " + f.name + " holds a BCD value whose digit " +
                                   std::to_string(digits.size() + 1) + " is not decimal (0x" +
                                   "0123456789ABCDEF"[digit] + ")",
                               ErrorKind::Damaged);
        noise = true;
        break;
      }
      if (significant > 0 || digit != 0) ++significant;
      digits.push_back(static_cast<char>('0' + digit));
    }
  }
  const std::size_t wholeDigits = static_cast<std::size_t>(32 - scale);
  if (digits.size() < wholeDigits) digits.resize(wholeDigits, '0');
  std::string whole = digits.substr(0, wholeDigits);
  std::string frac = digits.substr(wholeDigits);
  std::size_t z = whole.find_first_not_of('0');
  whole = z == std::string::npos ? "0" : whole.substr(z);
  std::string out = positive ? "" : "-";
  out += whole;
  if (!frac.empty()) out += "." + frac;
  if (out == "-0" ||
      (out.rfind("-0.", 0) == 0 && out.find_first_not_of("0.", 1) == std::string::npos))
    out.erase(0, 1);
  return out;
}

namespace {

// The days before each month of a leap year.
constexpr int kLeapMonthStarts[] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
constexpr int kDaysInBcYear = 366;

}  // namespace

std::int32_t daysFromDate(int y, int m, int d) {
  if (y <= 0) {
    // 1 January of year 0 (1 BC) is day -365: every year before it is a
    // leap year of 366 days, as the original engine counts them.
    const long first = 1 - static_cast<long>(1 - y) * kDaysInBcYear;
    return static_cast<std::int32_t>(first + kLeapMonthStarts[m - 1] + d - 1);
  }
  // Days from civil (Howard Hinnant's algorithm), shifted so 0001-01-01 is day 1.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long unix = static_cast<long>(era) * 146097 + static_cast<long>(doe) - 719468;
  return static_cast<std::int32_t>(unix + 719163);
}

void dateFromDays(std::int32_t days, int& year, int& month, int& day) {
  if (days <= 0) {
    const long back = (1 - static_cast<long>(days) - 1) / kDaysInBcYear;  // whole years back
    const long first = 1 - (back + 1) * kDaysInBcYear;
    const int doy = static_cast<int>(days - first);
    int m = 1;
    while (kLeapMonthStarts[m] <= doy) ++m;
    year = static_cast<int>(-back);
    month = m;
    day = doy - kLeapMonthStarts[m - 1] + 1;
    return;
  }
  long z = static_cast<long>(days) - 719163 + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

std::optional<std::int32_t> parseDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    auto r = std::from_chars(t.data() + at, t.data() + at + n, out);
    return r.ec == std::errc() && r.ptr == t.data() + at + n;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return daysFromDate(y, m, d);
}

std::string shortestDouble(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string formatField(const FieldDesc& f, const std::uint8_t* p, std::uint16_t codePage,
                        const BlobFile* blobs) {
  if (isBlob(f.type)) {
    const int leader = f.descSize - 10;
    if (le32(p + leader + 4) == 0 && le32(p + leader) == 0) return {};
    std::string contents;
    if (blobs) {
      contents = blobs->read(f, p);
    } else {
      bool inLeader = false;
      contents = blobFromLeader(f, p, inLeader);
      if (!inLeader) contents.assign(reinterpret_cast<const char*>(p), leader);
    }
    // A memo is text in the table's code page (ended by NULs when it fills
    // less than its leader); the other blobs (binary, formatted memo with
    // its formatting, OLE, graphic) are shown as their bytes.
    if (f.type == FieldType::Memo) {
      while (!contents.empty() && contents.back() == '\0') contents.pop_back();
      return decodeText(contents, codePage);
    }
    return hex(contents);
  }
  if (f.type == FieldType::Bytes) {
    if (isNullField(f, p)) return {};
    return hex(std::string_view(reinterpret_cast<const char*>(p), f.length()));
  }
  if (isNullField(f, p)) return {};
  switch (f.type) {
    case FieldType::Alpha:
      return decodeText(alphaBytes(f, p), codePage);
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::AutoInc:
      return std::to_string(decodeInteger(f, p));
    case FieldType::Date:
      return formatDate(static_cast<std::int32_t>(decodeInteger(f, p)));
    case FieldType::Time:
      return formatTime(decodeInteger(f, p));
    case FieldType::Number:
    case FieldType::Currency:
      return shortestDouble(decodeDouble(p));
    case FieldType::Timestamp: {
      // Milliseconds from the start of day 0: negative before 31 December 1 BC.
      const double ms = decodeDouble(p);
      if (!std::isfinite(ms) || ms < -4e14 || ms > 4e14) return shortestDouble(ms);
      const auto total = static_cast<std::int64_t>(std::llround(ms));
      std::int64_t days = total / kMillisPerDay;
      if (total % kMillisPerDay < 0) --days;
      return formatDate(static_cast<std::int32_t>(days)) + " " +
             formatTime(total - days * kMillisPerDay);
    }
    case FieldType::Logical:
      return p[0] == 0x80 ? "false" : "true";
    case FieldType::BCD:
      return decodeBcd(f, p);
    default:
      return {};
  }
}

}  // namespace paradox
