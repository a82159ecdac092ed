// A lookup table held against its fixed rows (see LookupTable.h).
#include "db/LookupTable.h"

#include "paradox/format/CodePage.h"
#include "paradox/platform/Ascii.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace kalvon::db {

// Goes from the cheapest evidence to the dearest (file names, header, records) and gives up at the
// first difference. With fixed rows 1 A, 2 B, 3 C, a table of 1 A, 2 B gives 2; one holding only 2
// B gives std::nullopt, as its first record is held against 1 A; an empty one gives 0.
std::optional<std::size_t> LeadingLookupRows(Database& db, const std::string& table,
                                             const LookupLayout& layout,
                                             const std::vector<LookupRecord>& rows) {
  if (!db.Connected()) throw EDBEngineError("The database is not open", ErrorKind::Other);
  paradox::FileSystem& fs = db.Fs();
  const auto t = paradox::locateTable(fs, db.Path(), table);
  if (!t)
    throw EDBEngineError("Table " + table + " does not exist in " + db.Path(), ErrorKind::Missing);
  for (const auto& name : paradox::familyFiles(fs, t->dir, t->base)) {
    const std::string ext = paradox::upperAscii(name.substr(name.rfind('.') + 1));
    if (ext != "DB" && ext != "PX") return std::nullopt;  // an index or a file the shop added
  }
  paradox::TableReader reader(fs, t->dbPath());
  const paradox::TableHeader& h = reader.header();
  // The field count is tested first, as the later tests index fields[0] and fields[1].
  if (h.fields.size() != 2 || h.keyFields != 1 || h.numRecords > rows.size() ||
      !paradox::equalsIgnoreCase(h.fields[0].name, layout.numberField) ||
      !paradox::equalsIgnoreCase(h.fields[1].name, layout.nameField) ||
      h.fields[0].type != paradox::FieldType::Long ||
      h.fields[1].type != paradox::FieldType::Alpha || h.fields[1].length() != layout.nameSize)
    return std::nullopt;
  const auto records = reader.readAll();
  // Counted again on the records really read, since the loop uses their positions to index `rows`.
  if (records.size() > rows.size()) return std::nullopt;
  // Within a record the name's bytes follow directly on the number's.
  const std::size_t nameAt = static_cast<std::size_t>(h.fields[0].length());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint8_t* r = records[i].data();
    const LookupRecord& row = rows[i];
    // Blanks are ruled out before a value is decoded. Names are compared as bytes, so a difference
    // in letter case counts.
    if (paradox::isNullField(h.fields[0], r) || paradox::isNullField(h.fields[1], r + nameAt) ||
        paradox::decodeInteger(h.fields[0], r) != row.number ||
        paradox::alphaBytes(h.fields[1], r + nameAt) != paradox::encodeText(row.name, h.codePage))
      return std::nullopt;
  }
  return records.size();
}

}  // namespace kalvon::db
