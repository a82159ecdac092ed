// Field values a reader cannot take as they are stored: a blob whose .MB
// reference the .MB file does not hold, a date or timestamp outside the
// original engine's calendar (9999 BC to 9999 AD), a time outside the day,
// a number that is not finite, a BCD digit that is not decimal among the
// digits the original engine writes, a logical byte that is neither true
// nor false, and text with bytes the table's code page leaves undefined.
// verify names them. A repair makes only a bad blob reference blank (what
// it points to is not there); every other value keeps its stored bytes and
// is named, since a value this engine cannot place may still be the
// shop's: a fixed-size field holds its value whole, and nothing is gained
// by losing it.
//
// The checks read the record and, for blobs, the .MB file's block headers
// and slots; they never read a blob's contents and never change a file. A
// failure to read the .MB file is thrown, never taken for a bad value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "paradox/format/Header.h"

namespace paradox {

class BlobFile;

enum class ValueFault {
  BadBlob,     // the .MB file does not hold the blob the field points to
  OutOfRange,  // a date or timestamp outside the calendar, a time outside the day; a number not
               // finite
  NotDecimal,  // a BCD value whose digits or scale are not those of a number
  NotLogical,  // a logical byte other than false (0x80) and true (0x81)
  NotText,     // Alpha bytes the code page leaves undefined, control bytes, an inner NUL
};

// Whether a repair makes a value with this fault blank (else the value keeps
// its stored bytes and is only named).
constexpr bool blankedByRepair(ValueFault f) {
  return f == ValueFault::BadBlob;
}

struct FieldFault {
  std::size_t field = 0;  // 0-based
  ValueFault fault = ValueFault::OutOfRange;
  std::string why;  // e.g. "date out of range (day -12)"
};

class FieldChecker {
 public:
  // `blobs` is the table's .MB file, or null when it has none: every blob
  // that does not lie in its leader is then a fault naming `blobFileName`.
  FieldChecker(const TableHeader& header, const BlobFile* blobs, std::string blobFileName);

  // Appends a fault for each field of `record` that cannot be taken as
  // stored; blank fields have none.
  void check(const std::uint8_t* record, std::vector<FieldFault>& out) const;

 private:
  const TableHeader& header_;
  const BlobFile* blobs_;
  std::string blobFileName_;
  std::vector<std::size_t> offsets_;
};

// Makes field `field` of `record` blank (the zero bytes of a null value).
void blankField(const TableHeader& header, std::size_t field, std::uint8_t* record);

}  // namespace paradox
