// The local-SQL statements the engine executes, as a parsed syntax tree, and
// the parser that builds it from statement text.
//
// Five statement forms are understood:
//   CREATE TABLE name (column type, ... [,] [PRIMARY KEY (column, ...)])
//   INSERT INTO name [(column, ...)] VALUES (literal, ...)
//   ALTER TABLE name ADD [COLUMN] column type [, [ADD] [COLUMN] column type ...]
//   ALTER TABLE name ALTER [COLUMN] column CHAR(n)   (widens a CHAR column)
//   UPDATE name SET column = literal [, column = literal ...]
// each with one optional trailing ';'. Keywords and names are case-insensitive
// (names keep the spelling they were written with); any whitespace, line
// breaks included, may separate tokens. Types are INT (or INTEGER), CHAR(n)
// with n from 1 to 255, DATE and FLOAT. Literals are integers, decimal or
// exponent numbers, texts in single quotes ('' stands for one quote) and NULL.
// Names are ASCII letters, digits and '_' not starting with a digit, or any
// text in double quotes; the grammar's keywords need the quotes to be used as
// names. A table name may end in ".db", which is dropped.
//
// The parser checks what the text alone can tell: the syntax, name lengths,
// duplicate names, CHAR lengths and that a primary key is made of the first
// columns in order. Whether tables and columns exist, and whether values fit
// their columns, is the executor's matter.
//
// Hostile text is refused, never trusted: statements over 1 MiB, more than
// 255 columns or values, out-of-range numbers. Parsing is iterative and takes
// time linear in the length of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace paradox::sql {

// Longest statement text accepted, in bytes.
inline constexpr std::size_t kMaxStatementBytes = 1024 * 1024;
// Most columns in a table, values in an INSERT, assignments in an UPDATE.
inline constexpr std::size_t kMaxColumns = 255;
// Longest field name and table name, in characters.
inline constexpr std::size_t kMaxFieldNameLength = 25;
inline constexpr std::size_t kMaxTableNameLength = 64;
// Range of n in CHAR(n).
inline constexpr int kMinCharLength = 1;
inline constexpr int kMaxCharLength = 255;

enum class ColumnKind { Int, Char, Date, Float };

struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::Int;
  int length = 0;  // n of CHAR(n); 0 for the other kinds

  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct Literal {
  enum class Kind { Null, Integer, Number, Text };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;  // Integer
  double number = 0;         // Number; for Integer the same value as a double
  std::string text;          // Text, quotes removed, bytes as written (UTF-8)
  std::string spelling;      // the literal as written, for messages
};

struct CreateTable {
  std::string table;  // without a ".db" suffix
  std::vector<ColumnDef> columns;
  // Key columns in key order, spelled as in their column definitions; empty
  // when the table has no key. They are always the first columns, in order.
  std::vector<std::string> primaryKey;
};

struct Insert {
  std::string table;
  std::vector<std::string> columns;  // empty: every column, in record order
  std::vector<Literal> values;       // as many as columns when columns are given
};

struct AlterAdd {
  std::string table;
  std::vector<ColumnDef> columns;
};

// A CHAR column made longer, every value kept.
struct AlterColumn {
  std::string table;
  ColumnDef column;  // always of kind Char
};

struct Update {
  std::string table;
  std::vector<std::pair<std::string, Literal>> assignments;
};

using Statement = std::variant<CreateTable, Insert, AlterAdd, AlterColumn, Update>;

// Parses one statement. Throws paradox::EDBEngineError with a message such as
// "SQL error at line 2, column 15: expected ',' or ')' but found 'CHAR'"
// followed by the start of the statement.
Statement parseStatement(std::string_view text);

// The name of a column kind as written in a statement (INT, CHAR, DATE, FLOAT).
std::string_view kindName(ColumnKind kind);

}  // namespace paradox::sql
