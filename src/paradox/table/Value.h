// Field values: how each field type is stored in a record, and the text the
// command-line tools show for it.
//
// Numbers (Short, Long, AutoInc, Date, Time) are big-endian with the sign bit
// flipped; doubles (Number, Currency, Timestamp) likewise, with every bit
// flipped for negative values, so that the stored bytes sort as the numbers
// do. A field of all zero bytes is null; so is a BCD field whose sign bit is
// clear over digits all zero (its first byte kept, the digits blank).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "paradox/format/Header.h"

namespace paradox {

class BlobFile;

bool isNullField(const FieldDesc& f, const std::uint8_t* p);

// Short, Long, AutoInc, Date (days since 1 Jan 1), Time (ms since midnight).
std::int64_t decodeInteger(const FieldDesc& f, const std::uint8_t* p);
// Throws EDBEngineError when the value does not fit the field.
void encodeInteger(const FieldDesc& f, std::int64_t v, std::uint8_t* p);

// Number, Currency, Timestamp (ms since 1 Jan 1, day 1 counted as 1).
double decodeDouble(const std::uint8_t* p);
void encodeDouble(double v, std::uint8_t* p);

// Alpha: the stored bytes without trailing NULs.
std::string_view alphaBytes(const FieldDesc& f, const std::uint8_t* p);
// Stores code-page bytes; throws when longer than the field.
void encodeAlpha(const FieldDesc& f, std::string_view bytes, std::uint8_t* p);

// BCD as decimal text ("-1.23"). The digits the original engine's
// floating-point conversion left past about the nineteenth significant one
// may be noise: the value ends before the first nibble there that is not
// decimal ("0.12299999999999999980", stored for 0.123). Throws
// EDBEngineError, naming the field, for a nibble above 9 any earlier.
std::string decodeBcd(const FieldDesc& f, const std::uint8_t* p);

// Calendar conversions, as the original engine counts days: day 1 is
// 0001-01-01, the years from 1 on are Gregorian, and every year before it
// (astronomical 0 for 1 BC, -1 for 2 BC, ...) is a leap year of 366 days,
// so that day 0 is 0000-12-31 and 0000-01-01 is day -365.
std::int32_t daysFromDate(int year, int month, int day);
void dateFromDays(std::int32_t days, int& year, int& month, int& day);
// The dates the original engine accepts: 1 January 9999 BC (year -9998)
// to 31 December 9999. A timestamp holds milliseconds from the start of day
// 0, so it lies from kFirstDay to kLastDay + 1 days of them, the end apart.
inline constexpr std::int32_t kFirstDay = 1 - 9999 * 366;  // -9998-01-01
inline constexpr std::int32_t kLastDay = 3652059;          // 9999-12-31
inline constexpr std::int64_t kMillisPerDay = 86400000;

// "YYYY-MM-DD"; std::nullopt when not a valid date text.
std::optional<std::int32_t> parseDate(std::string_view text);

// Text for `kalvon-upd-cli dump`: empty for null; Alpha and Memo fields as
// UTF-8 text from `codePage`; the other blobs and Bytes as hex; dates in ISO
// 8601 ("2024-02-29", "-0001-12-31" before year 1); BCD as decimal text.
// Blob contents are read from `blobs` (may be null: leader only). Throws
// EDBEngineError for a value that cannot be read (a BCD digit that is not
// decimal, a blob the .MB file does not hold, a code page that cannot be read).
std::string formatField(const FieldDesc& f, const std::uint8_t* p, std::uint16_t codePage,
                        const BlobFile* blobs);

// The shortest decimal text that reads back to the same double.
std::string shortestDouble(double v);

}  // namespace paradox
