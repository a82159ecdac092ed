// What the shop's own database engine would refuse in a table's files,
// found from their headers and the folder alone (no record is read), so
// that `verify` names it before that engine stops the shop's program:
//
//  - a header whose "rebuild required" bytes (modifiedFlags1 at 0x14,
//    modifiedFlags2 at 0x2A, zero in every sound file) are set: in the .DB
//    a rewrite of the table mends it (repair), in an index file a rebuild
//    of the indexes (Karbantartás, reindex);
//  - an index file whose sort order (0x29) differs from its table's, or a
//    secondary .X (a table of its own) whose code page (0x6A) does
//    ("Language drivers of table and index do not match"): reindex;
//  - a table with blob fields and no .MB file;
//  - a table within 10 % of the 65,535 blocks its block size allows;
//  - a .VAL whose footer lists a field by a name the table does not have
//    (it repeats the table's fields as they were when it was written), a
//    validity check on a field past those it lists, or a referential
//    integrity joining a field number the table does not have; a .TV that
//    shows a field whose number and name are both not the table's: each
//    restored from a backup or deleted. Names of other tables' fields in
//    them (lookups, the other side of a referential integrity) are not
//    compared.
//
// Damage the record walk finds (a blob the .MB does not hold) is
// tableProblems'; a header that cannot be read is too, and gives nothing
// here. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "paradox/rewrite/Verify.h"

namespace paradox {

struct TableHeader;

// Most blocks a table file may hold, whatever its block size.
inline constexpr std::uint32_t kMaxTableBlocks = 65535;

// The problems of the table `t`, whose .DB header is `h`.
std::vector<TableProblem> engineRefusals(FileSystem& fs, const TableLocation& t,
                                         const TableHeader& h);

// The problems of a .VAL's bytes `b`, stored as `name`, against the header
// `h` of its table `dbName`. Reads within `b` only; a layout it does not
// know (another version) gives nothing, one that runs past its end a line.
std::vector<TableProblem> valFileProblems(const std::vector<std::uint8_t>& b,
                                          const std::string& name, const TableHeader& h,
                                          const std::string& dbName);
// The same of a .TV's bytes.
std::vector<TableProblem> tvFileProblems(const std::vector<std::uint8_t>& b,
                                         const std::string& name, const TableHeader& h,
                                         const std::string& dbName);

}  // namespace paradox
