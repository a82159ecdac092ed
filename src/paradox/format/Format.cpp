// The field type codes this engine knows and the SQL names of the types
// (see Format.h). A code not listed here is refused when a header is read.
#include "paradox/format/Format.h"

namespace paradox {

bool isKnownFieldType(std::uint8_t code) {
  switch (code) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x09:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
      return true;
    default:
      return false;
  }
}

std::string_view typeName(FieldType t) {
  switch (t) {
    case FieldType::Alpha:
      return "CHAR";
    case FieldType::Date:
      return "DATE";
    case FieldType::Short:
      return "SHORT";
    case FieldType::Long:
      return "INT";
    case FieldType::Currency:
      return "CURRENCY";
    case FieldType::Number:
      return "FLOAT";
    case FieldType::Logical:
      return "LOGICAL";
    case FieldType::Memo:
      return "MEMO";
    case FieldType::Blob:
      return "BLOB";
    case FieldType::FmtMemo:
      return "FMTMEMO";
    case FieldType::OLE:
      return "OLE";
    case FieldType::Graphic:
      return "GRAPHIC";
    case FieldType::Time:
      return "TIME";
    case FieldType::Timestamp:
      return "TIMESTAMP";
    case FieldType::AutoInc:
      return "AUTOINC";
    case FieldType::BCD:
      return "BCD";
    case FieldType::Bytes:
      return "BYTES";
  }
  return "UNKNOWN";
}

}  // namespace paradox
