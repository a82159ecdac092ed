// What the index files hold beyond the layout every Paradox file shares
// (Header.h: the fixed part of a header, the data block's head): the fields
// of a tree file's header (.PX, .Ynn, .YGn) and of a secondary index's .X
// header that are the index's own, and the tail of a tree's records. The
// byte layout is described in docs/index-format.md.
#pragma once

#include <cstddef>
#include <cstdint>

namespace paradox {

// The header of a tree file as the original engine writes it.
inline constexpr std::size_t kIndexHeaderSize = 0x800;

// A tree's record: the key fields, then three shorts stored like record
// data: the block it points to, the records under it, and a zero.
inline constexpr std::size_t kIndexRecordTail = 6;

// Fields of a tree file's header beside the shared fixed part.
namespace treeheader {
inline constexpr std::size_t kRoot = 0x1E;    // 16 bits: the root's block
inline constexpr std::size_t kLevels = 0x20;  // the levels of the tree
// The indexed file's change count (headerfield::kChangeCount1) when the
// tree was built; a format-4 tree keeps its own at kChangeCount1.
inline constexpr std::size_t kTableChangeCount = 0x2C;
}  // namespace treeheader

// Fields of a secondary index's .X header beside a table's. The offsets of
// the parts after the field descriptors count from the format-3 fixed
// part's end (kFixedPartV3).
namespace xheader {
inline constexpr std::size_t kMarker = 0x2C;  // 0xFF
// The table's change count when built (a .PX's kTableChangeCount).
inline constexpr std::size_t kChangeCountCopy = 0x2F;
inline constexpr std::size_t kFlags = 0x55;            // case-insensitive, descending, unique
inline constexpr std::size_t kFieldNumbersAt = 0x66;   // 16 bits
inline constexpr std::size_t kIndexNameAt = 0x68;      // 16 bits; 0 for an index of one field
inline constexpr std::size_t kSortOrderNameAt = 0x6E;  // 16 bits
}  // namespace xheader

}  // namespace paradox
