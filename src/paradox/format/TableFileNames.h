// The names of a table's files, in one place: which extensions belong to a
// table, how a secondary index's files are named, and which names are plain
// names inside a folder. Every part of the engine that lists, finds,
// replaces or deletes a table's files asks here, so that a file that merely
// looks like one of a table's ("statusz.X5", "ugyfel.XG12") is never taken
// for it.
//
// A table BASE has, in any letter case:
//   BASE.DB              the records
//   BASE.PX              the primary index
//   BASE.MB              the blobs
//   BASE.VAL, .TV, .FAM  validity checks, view settings, the family list
//   BASE.Xnn / BASE.Ynn  a single-field secondary index and its tree; nn is
//                        the indexed field's number, two hex digits, 01 to FF
//                        (C.X02, BDESDD.X05)
//   BASE.XGn / BASE.YGn  a composite (named) secondary index and its tree; n
//                        is its slot, one hex digit, 0 to F (employe.XG0 to
//                        employe.XGC)
// The digit counts are those of every real file seen and of the format
// descriptions ("X**", two characters after the X); a table has at most 255
// fields, and this engine writes at most 16 composite indexes, so no other
// count is ever one of a table's files.
//
// Guarantee: only names are looked at; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace paradox {

// Whether `ext` (without its dot, any letter case) is the extension of one
// of a table's files (see the file comment).
bool isTableFileExtension(std::string_view ext);

// Whether `ext` (without its dot, any letter case) is the extension of a
// secondary index file: Xnn/Ynn with two hex digits from 01, XGn/YGn with
// one hex digit.
bool isSecondaryIndexExtension(std::string_view ext);

// The number a secondary index extension carries: the slot of an XGn/YGn,
// the field number of an Xnn/Ynn; -1 when `ext` is no such extension.
int secondaryIndexNumber(std::string_view ext);

// "XG3"/"YG3" for composite slot 3 (0 to 15); throws EDBEngineError beyond.
std::string compositeIndexExtension(int slot, bool yFile);
// "X02"/"Y02" for field number 2 (1 to 255); throws EDBEngineError beyond.
std::string singleFieldIndexExtension(int fieldNumber, bool yFile);

// A plain name of a file inside a folder: not empty, at most 255 bytes,
// without a separator, a NUL or "..", and not ".", so that it can reach
// nothing outside the folder.
bool isPlainFileName(std::string_view name);

// Whether `name` is one of the files of the table `tableBase` (the base
// compared with ASCII case ignored, both plain names): BASE.ext with an
// extension isTableFileExtension() accepts.
bool isTableFamilyFile(std::string_view name, std::string_view tableBase);

}  // namespace paradox
