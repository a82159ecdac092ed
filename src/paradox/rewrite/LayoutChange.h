// Changes of a table's layout in one rewrite: Alpha fields widened, fields
// added, Alpha fields set to a text in every record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "paradox/format/Header.h"
#include "paradox/index/SortOptions.h"
#include "paradox/rewrite/RewritePipeline.h"
#include "paradox/table/Folder.h"

namespace paradox {

class FileSystem;

// Several changes of a table's layout and contents in one rewrite: Alpha
// fields widened (in order), then new fields appended (null in every
// record), then Alpha fields (old or new) set to a text (UTF-8) in every
// record. All checks come before any write.
struct FieldWidening {
  std::string field;
  int newSize = 0;
};
struct FieldText {
  std::string field;
  std::string text;
};
struct LayoutChange {
  std::vector<FieldWidening> widen;
  std::vector<FieldDesc> add;
  std::vector<FieldText> set;

  // The parts one at a time: `field` widened to `newSize` characters; an
  // Alpha field of `size` characters appended (throws EDBEngineError when
  // the size is out of range); `field` set to `text`.
  LayoutChange& widenAlpha(std::string field, int newSize);
  LayoutChange& addAlpha(std::string field, int size);
  LayoutChange& setText(std::string field, std::string text);
  // Appends `later`'s parts after this change's own, part by part, so that
  // the one change makes both in order.
  void append(const LayoutChange& later);
};
void changeLayout(FileSystem& fs, const TableLocation& table, const LayoutChange& change,
                  const ProgressFn& progress = {}, const SortOptions& sort = {});

// The most room prepareLayoutChange(change) takes at once, its new files and
// its sorts' scratch files together, plus its commit's journal: an upper
// bound, from the table's header and the sizes of its files (a data file
// of the new record size, block for block; a primary index over it; each
// index file twice its size, grown by the change; every sort spilling all
// its records), so that a rewrite may be started beside other work only
// when the disk has room for both.
std::uint64_t layoutChangeRoom(FileSystem& fs, const TableLocation& table,
                               const LayoutChange& change);

// changeLayout() up to its commit.
std::unique_ptr<PreparedRewrite> prepareLayoutChange(FileSystem& fs, const TableLocation& table,
                                                     const LayoutChange& change,
                                                     const ProgressFn& progress = {},
                                                     const SortOptions& sort = {});

// Appends new fields (null in every record) at the end of the record.
void addFields(FileSystem& fs, const TableLocation& table, const std::vector<FieldDesc>& fields,
               const ProgressFn& progress = {}, const SortOptions& sort = {});

// Widens an Alpha field to `newSize` characters in place, keeping every value.
void widenAlphaField(FileSystem& fs, const TableLocation& table, std::string_view field,
                     int newSize, const ProgressFn& progress = {}, const SortOptions& sort = {});

}  // namespace paradox
