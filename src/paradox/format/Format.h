// Field types and the fixed numbers of the Paradox table format.
//
// Numeric fields in a record are stored big-endian with the sign bit flipped
// (negative doubles have every bit flipped), so that an all-zero field means
// "null" and unsigned byte comparison of two stored values orders them.
// Header and block structures are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace paradox {

enum class FieldType : std::uint8_t {
  Alpha = 0x01,
  Date = 0x02,
  Short = 0x03,
  Long = 0x04,
  Currency = 0x05,
  Number = 0x06,
  Logical = 0x09,
  Memo = 0x0C,
  Blob = 0x0D,
  FmtMemo = 0x0E,
  OLE = 0x0F,
  Graphic = 0x10,
  Time = 0x14,
  Timestamp = 0x15,
  AutoInc = 0x16,
  BCD = 0x17,
  Bytes = 0x18,
};

// File types stored at offset 4 of every header.
enum class FileType : std::uint8_t {
  IndexedDB = 0,        // .DB of a keyed table
  PrimaryIndex = 1,     // .PX
  NonIndexedDB = 2,     // .DB of a table without key
  SecondaryXnn = 3,     // .Xnn, non-incrementing
  SecondaryYnn = 4,     // .Ynn
  SecondaryXnnInc = 5,  // .Xnn, incrementing
  SecondaryXGn = 6,     // .XGn, non-incrementing
  SecondaryYGn = 7,     // .YGn
  SecondaryXGnInc = 8,  // .XGn, incrementing
};

// True for a type whose record part is a leader plus 10 bytes pointing into .MB.
constexpr bool isBlob(FieldType t) {
  return t == FieldType::Memo || t == FieldType::Blob || t == FieldType::FmtMemo ||
         t == FieldType::OLE || t == FieldType::Graphic;
}

// Whether `code` names a field type this engine knows.
bool isKnownFieldType(std::uint8_t code);

// The type's name as the command-line tools print it (INT, CHAR, ... OLE).
std::string_view typeName(FieldType t);

// The sort order written into tables that this engine creates for the
// "Pdox ANSI Hun. DC" language driver.
inline constexpr std::uint16_t kCodePageHungarian = 1250;
inline constexpr std::uint8_t kSortOrderHungarian = 0xE1;
inline constexpr std::string_view kSortOrderNameHungarian = "anhundc";

}  // namespace paradox
