// The current table layout of the shop database, as data: the seven tables
// that the version change creates when they are missing (in the order it
// looks for them), the fixed lookup rows of two of them, and the fields it
// adds to, or widens in, the tables of an older database.
//
// Statements are produced here in the exact text the engine receives: a
// CREATE TABLE statement is a list of lines (each executed followed by CR LF),
// an INSERT, ALTER TABLE or UPDATE statement is a single line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvon::upgrade {

// One field of a CREATE TABLE statement; its line is " name type,".
struct FieldLine {
  std::string name;
  std::string type;  // as written: "INT", "CHAR(50)", "DATE", "FLOAT"
};

// A fixed row of a lookup table: its number and its name.
struct LookupRow {
  int number = 0;
  std::string name;
};

struct TableDefinition {
  std::string name;                    // also the file name without ".DB"
  std::vector<FieldLine> fields;       // in record order; the key fields come first
  std::vector<std::string> keyFields;  // in key order
  // For a lookup table: the statement's beginning up to the row number,
  // e.g. "INSERT INTO statusz (statusz,statusz_nev) VALUES (".
  std::string lookupInsertHead;
  std::vector<LookupRow> lookupRows;

  // "CREATE TABLE name(", one line per field, "PRIMARY KEY (a,b));".
  std::vector<std::string> createLines() const;
  // One INSERT statement per lookup row, in order; none for other tables.
  std::vector<std::string> lookupStatements() const;
  // The declared size of a CHAR field of the statement, 0 for other types or
  // an unknown field.
  int charSize(std::string_view field) const;
};

// The seven tables in the order the version change looks for them.
const std::vector<TableDefinition>& schemaTables();

// `text` as an SQL text literal: in single quotes, every quote inside doubled.
std::string SqlTextLiteral(std::string_view text);

// The statement for one lookup row: prefix (ending in the row number and a
// comma), the name as a literal, and ");".
std::string LookupRowStatement(std::string_view prefix, std::string_view name);

enum class FieldRule {
  WidenWhenShorter,  // widened to `size` when its declared size is smaller
  AddWhenMissing,    // added when the table lacks it
};

// A CHAR field of the current layout that an older table may lack.
struct FieldAddition {
  std::string table;
  std::string field;
  int size = 0;  // n of CHAR(n)
  FieldRule rule = FieldRule::AddWhenMissing;
  // The text every row present at the moment of adding gets; empty for none.
  std::string fillText;

  // "ALTER TABLE table ADD field CHAR(n);"
  std::string addStatement() const;
  // "ALTER TABLE table ALTER COLUMN field CHAR(n);": the widening, in the
  // form of an SQL statement, as reports and a plan name it.
  std::string widenStatement() const;
  // "UPDATE table SET field='text';", or empty when nothing is filled in.
  std::string fillStatement() const;
};

// The field additions in the order they are applied.
const std::vector<FieldAddition>& fieldAdditions();

}  // namespace kalvon::upgrade
