// Statement execution over the rewrites (RecordChanges, LayoutChange): names are looked up case-insensitively,
// values converted to the field's stored form once, then applied by a rewrite.
#include "paradox/sql/SqlExecutor.h"

#include <cmath>
#include <cstring>
#include <set>

#include "paradox/format/CodePage.h"
#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/replace/FileReplacement.h"
#include "paradox/sql/Sql.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace paradox {

namespace {

TableLocation requireTable(FileSystem& fs, const std::string& dir, const std::string& name) {
  auto t = locateTable(fs, dir, name);
  if (!t) throw EDBEngineError("Table " + name + " does not exist in " + dir, ErrorKind::Missing);
  refuseHeldReplacement(fs, dir, t->base);
  return *t;
}

FieldDesc fieldFor(const sql::ColumnDef& c, std::uint16_t codePage) {
  FieldDesc f;
  f.name = encodeText(c.name, codePage);
  switch (c.kind) {
    case sql::ColumnKind::Int:
      f.type = FieldType::Long;
      break;
    case sql::ColumnKind::Char:
      f.type = FieldType::Alpha;
      break;
    case sql::ColumnKind::Date:
      f.type = FieldType::Date;
      break;
    case sql::ColumnKind::Float:
      f.type = FieldType::Number;
      break;
  }
  f.descSize = descriptorSize(f.type, c.length);
  return f;
}

// The stored bytes of `value` for field `f`.
std::vector<std::uint8_t> encodeValue(const FieldDesc& f, const sql::Literal& v,
                                      std::uint16_t codePage, const std::string& table) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(f.length()), 0);
  if (v.kind == sql::Literal::Kind::Null) return out;
  const std::string field = decodeText(f.name, codePage);
  auto mismatch = [&]() -> EDBEngineError {
    return EDBEngineError("Type mismatch: " + v.spelling + " cannot be stored in field " + field +
                              " (" + std::string(typeName(f.type)) + ") of table " + table,
                          ErrorKind::Other);
  };
  switch (f.type) {
    case FieldType::Alpha: {
      if (v.kind != sql::Literal::Kind::Text) throw mismatch();
      const std::string bytes = encodeText(v.text, codePage);
      if (bytes.size() > out.size())
        throw EDBEngineError("Text of " + std::to_string(bytes.size()) +
                                 " characters does not fit field " + field + " (CHAR(" +
                                 std::to_string(out.size()) + ")) of table " + table,
                             ErrorKind::Other);
      std::memcpy(out.data(), bytes.data(), bytes.size());
      return out;
    }
    case FieldType::Short:
    case FieldType::Long:
    case FieldType::AutoInc: {
      std::int64_t n = 0;
      if (v.kind == sql::Literal::Kind::Integer)
        n = v.integer;
      else if (v.kind == sql::Literal::Kind::Number && std::floor(v.number) == v.number &&
               std::fabs(v.number) < 9e18)
        n = static_cast<std::int64_t>(v.number);
      else
        throw mismatch();
      encodeInteger(f, n, out.data());
      return out;
    }
    case FieldType::Number:
    case FieldType::Currency:
      if (v.kind != sql::Literal::Kind::Integer && v.kind != sql::Literal::Kind::Number)
        throw mismatch();
      encodeDouble(v.number, out.data());
      return out;
    case FieldType::Date: {
      if (v.kind != sql::Literal::Kind::Text) throw mismatch();
      auto days = parseDate(v.text);
      if (!days)
        throw EDBEngineError("Invalid date " + v.spelling + " for field " + field + " of table " +
                                 table + " (expected 'YYYY-MM-DD')",
                             ErrorKind::Other);
      encodeInteger(f, *days, out.data());
      return out;
    }
    case FieldType::Logical: {
      if (v.kind != sql::Literal::Kind::Text) throw mismatch();
      const std::string t = upperAscii(v.text);
      if (t == "TRUE")
        out[0] = 0x81;
      else if (t == "FALSE")
        out[0] = 0x80;
      else
        throw mismatch();
      return out;
    }
    default:
      throw EDBEngineError("Field " + field + " of table " + table + " (" +
                               std::string(typeName(f.type)) + ") cannot be set by SQL",
                           ErrorKind::Other);
  }
}

struct Assignment {
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

// Converts column names and values against the table's header.
std::vector<Assignment> assignments(
    const TableHeader& h, const std::string& table,
    const std::vector<std::pair<std::string, sql::Literal>>& pairs) {
  const auto offsets = h.fieldOffsets();
  std::vector<Assignment> out;
  std::set<int> seen;
  for (const auto& [name, value] : pairs) {
    const int index = h.fieldIndex(encodeText(name, h.codePage));
    if (index < 0)
      throw EDBEngineError("Unknown column " + name + " in table " + table, ErrorKind::Missing);
    if (!seen.insert(index).second)
      throw EDBEngineError("Column " + name + " is given more than once", ErrorKind::Other);
    out.push_back({offsets[index], encodeValue(h.fields[index], value, h.codePage, table)});
  }
  return out;
}

void apply(const std::vector<Assignment>& a, std::uint8_t* record) {
  for (const auto& x : a) std::memcpy(record + x.offset, x.bytes.data(), x.bytes.size());
}

// The record an INSERT adds, its values checked against the table.
RecordFiller rowOf(const TableHeader& h, const TableLocation& t, const sql::Insert& ins) {
  std::vector<std::pair<std::string, sql::Literal>> pairs;
  if (ins.columns.empty()) {
    if (ins.values.size() != h.fields.size())
      throw EDBEngineError("INSERT into " + t.dbName + " gives " +
                               std::to_string(ins.values.size()) + " values for " +
                               std::to_string(h.fields.size()) + " fields",
                           ErrorKind::Other);
    for (std::size_t i = 0; i < h.fields.size(); ++i)
      pairs.emplace_back(decodeText(h.fields[i].name, h.codePage), ins.values[i]);
  } else {
    if (ins.values.size() != ins.columns.size())
      throw EDBEngineError("INSERT into " + t.dbName + " names " +
                               std::to_string(ins.columns.size()) + " columns but gives " +
                               std::to_string(ins.values.size()) + " values",
                           ErrorKind::Other);
    for (std::size_t i = 0; i < ins.columns.size(); ++i)
      pairs.emplace_back(ins.columns[i], ins.values[i]);
  }
  auto a = assignments(h, t.dbName, pairs);
  return [a = std::move(a)](const TableHeader&, std::uint8_t* r) { apply(a, r); };
}

}  // namespace

void executeInserts(FileSystem& fs, const std::string& dir,
                    const std::vector<std::string>& statements, const ProgressFn& progress) {
  if (statements.empty()) return;
  std::vector<sql::Insert> inserts;
  for (const auto& text : statements) {
    sql::Statement st = sql::parseStatement(text);
    auto* ins = std::get_if<sql::Insert>(&st);
    if (!ins) throw EDBEngineError("Not an INSERT statement: " + text, ErrorKind::Other);
    if (!inserts.empty() && !equalsIgnoreCase(ins->table, inserts.front().table))
      throw EDBEngineError("INSERT statements into " + inserts.front().table + " and " +
                               ins->table + " cannot be made as one change",
                           ErrorKind::Other);
    inserts.push_back(std::move(*ins));
  }
  const TableLocation t = requireTable(fs, dir, inserts.front().table);
  const TableHeader h = TableReader(fs, t.dbPath()).header();
  std::vector<RecordFiller> rows;
  for (const auto& ins : inserts) rows.push_back(rowOf(h, t, ins));
  insertRecords(fs, t, rows, progress);
}

void executeSql(FileSystem& fs, const std::string& dir, std::string_view text,
                const TableSettings& settings, const ProgressFn& progress) {
  const sql::Statement st = sql::parseStatement(text);
  if (auto* c = std::get_if<sql::CreateTable>(&st)) {
    std::vector<FieldDesc> fields;
    for (const auto& col : c->columns) fields.push_back(fieldFor(col, settings.codePage));
    createTable(fs, dir, c->table, std::move(fields),
                static_cast<std::uint16_t>(c->primaryKey.size()), settings);
  } else if (auto* ins = std::get_if<sql::Insert>(&st)) {
    const TableLocation t = requireTable(fs, dir, ins->table);
    const TableHeader h = TableReader(fs, t.dbPath()).header();
    insertRecords(fs, t, {rowOf(h, t, *ins)}, progress);
  } else if (auto* alt = std::get_if<sql::AlterAdd>(&st)) {
    const TableLocation t = requireTable(fs, dir, alt->table);
    const TableHeader h = TableReader(fs, t.dbPath()).header();
    std::vector<FieldDesc> fields;
    for (const auto& col : alt->columns) fields.push_back(fieldFor(col, h.codePage));
    addFields(fs, t, fields, progress);
  } else if (auto* widen = std::get_if<sql::AlterColumn>(&st)) {
    const TableLocation t = requireTable(fs, dir, widen->table);
    widenAlphaField(fs, t, widen->column.name, widen->column.length, progress);
  } else if (auto* up = std::get_if<sql::Update>(&st)) {
    const TableLocation t = requireTable(fs, dir, up->table);
    const TableHeader h = TableReader(fs, t.dbPath()).header();
    auto a = assignments(h, t.dbName, up->assignments);
    updateAllRecords(
        fs, t, [a](const TableHeader&, std::uint8_t* r) { apply(a, r); }, progress);
  }
}

}  // namespace paradox
