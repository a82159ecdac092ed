// The local-SQL parser: a lexer that hands out one token at a time and a
// top-down parser over it. The grammar has no nesting, so every list is a
// loop and nothing recurses. Errors name the line and column of the offending
// token, what was expected and what was found, and quote the start of the
// statement; line and column are worked out only when an error is raised, by
// one pass over the text before it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "paradox/platform/Ascii.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/Utf8.h"
#include "paradox/sql/Sql.h"

namespace paradox::sql {

namespace {

constexpr std::size_t kShownTokenChars = 40;
constexpr std::size_t kShownStatementChars = 60;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isNameStart(char c) {
  return isLetter(c) || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || isDigit(c);
}

// Number of characters in a well-formed UTF-8 text.
std::size_t characterCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// `s` made safe for a message: at most `limit` characters, each run of
// blanks, line breaks and control bytes as one blank, malformed UTF-8 as '?',
// and "..." when cut.
std::string shown(std::string_view s, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (chars == limit) {
      out += "...";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F) {
      if (out.empty() || out.back() != ' ') {
        out += ' ';
        ++chars;
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
    ++chars;
  }
  return out;
}

std::string hexByte(unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string("byte 0x") + digits[c >> 4] + digits[c & 0xF];
}

enum class Tok {
  End,
  Word,
  QuotedName,
  Integer,
  Number,
  Text,
  LParen,
  RParen,
  Comma,
  Semicolon,
  Equals
};

struct Token {
  Tok kind = Tok::End;
  std::size_t begin = 0;  // offset of the first byte in the statement
  std::size_t end = 0;    // offset one past the last byte
  std::string value;      // Word: as written, without ".db"; QuotedName, Text: unquoted
  bool dbSuffix = false;  // Word followed directly by ".db"
  std::int64_t integer = 0;
  double number = 0;
};

// Words of the grammar; they are names only in double quotes.
constexpr std::string_view kReserved[] = {
    "ADD",  "ALTER", "CHAR", "COLUMN",  "CREATE", "DATE",  "FLOAT",  "INSERT", "INT",   "INTEGER",
    "INTO", "KEY",   "NULL", "PRIMARY", "SET",    "TABLE", "UPDATE", "VALUES", "WHERE",
};

bool isReserved(std::string_view word) {
  return std::any_of(std::begin(kReserved), std::end(kReserved),
                     [&](std::string_view r) { return equalsIgnoreCase(r, word); });
}

// Statement words this engine recognises but does not execute.
constexpr std::string_view kUnsupportedStatements[] = {
    "SELECT", "DELETE",   "DROP",  "TRUNCATE", "RENAME", "GRANT", "REVOKE",
    "COMMIT", "ROLLBACK", "MERGE", "REPLACE",  "WITH",   "BEGIN",
};

enum class NameRole { Table, Column };

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) { advance(); }

  Statement parse() {
    if (cur_.kind == Tok::End || (cur_.kind == Tok::Semicolon && peekIsEnd())) {
      throw EDBEngineError("SQL error: the statement is empty", ErrorKind::Other);
    }
    Statement result;
    if (isKeyword("CREATE")) {
      advance();
      result = parseCreate();
    } else if (isKeyword("INSERT")) {
      advance();
      result = parseInsert();
    } else if (isKeyword("ALTER")) {
      advance();
      result = parseAlter();
    } else if (isKeyword("UPDATE")) {
      advance();
      result = parseUpdate();
    } else {
      for (std::string_view word : kUnsupportedStatements) {
        if (isKeyword(word)) {
          fail(cur_.begin, std::string(word) +
                               " statements are not supported; the statements are CREATE TABLE, "
                               "INSERT, ALTER TABLE ... ADD, ALTER TABLE ... ALTER COLUMN and "
                               "UPDATE");
        }
      }
      expected("CREATE, INSERT, ALTER or UPDATE");
    }
    if (cur_.kind == Tok::Semicolon) advance();
    if (cur_.kind != Tok::End) expected("the end of the statement");
    return result;
  }

 private:
  // ----- errors -----

  [[noreturn]] void fail(std::size_t offset, const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
        ++line;
        column = 1;
      } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++column;
      }
    }
    std::size_t start = 0;
    while (start < text_.size() && isSpace(text_[start])) ++start;
    std::string statement = shown(text_.substr(start), kShownStatementChars);
    if (!statement.empty() && statement.back() == ' ') statement.pop_back();
    throw EDBEngineError("SQL error at line " + std::to_string(line) + ", column " +
                             std::to_string(column) + ": " + what + " (in the statement \"" +
                             statement + "\")",
                         ErrorKind::Other);
  }

  std::string describe(const Token& t) const {
    const std::string_view spelling = text_.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case Tok::End:
        return "the end of the statement";
      case Tok::Text: {
        std::string out = "the text ";
        return out.append(shown(spelling, kShownTokenChars));
      }
      default: {
        std::string out = "'";
        return out.append(shown(spelling, kShownTokenChars)).append("'");
      }
    }
  }

  [[noreturn]] void expected(const std::string& what) const {
    fail(cur_.begin, "expected " + what + " but found " + describe(cur_));
  }

  // ----- lexer -----

  bool peekIsEnd() const {
    std::size_t i = pos_;
    while (i < text_.size() && isSpace(text_[i])) ++i;
    return i == text_.size();
  }

  void advance() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    cur_ = Token{};
    cur_.begin = pos_;
    if (pos_ == text_.size()) {
      cur_.kind = Tok::End;
      cur_.end = pos_;
      return;
    }
    const char c = text_[pos_];
    const auto single = [&](Tok kind) {
      cur_.kind = kind;
      cur_.end = ++pos_;
    };
    switch (c) {
      case '(':
        return single(Tok::LParen);
      case ')':
        return single(Tok::RParen);
      case ',':
        return single(Tok::Comma);
      case ';':
        return single(Tok::Semicolon);
      case '=':
        return single(Tok::Equals);
      case '\'':
        return lexText();
      case '"':
        return lexQuotedName();
      default:
        break;
    }
    const bool signedNumber = (c == '+' || c == '-') && pos_ + 1 < text_.size() &&
                              (isDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.');
    const bool pointNumber = c == '.' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]);
    if (isDigit(c) || pointNumber || signedNumber) return lexNumber();
    if (isNameStart(c)) return lexWord();

    const auto u = static_cast<unsigned char>(c);
    const std::size_t len = utf8SequenceLength(text_, pos_);
    const std::string what = (u < 0x20 || u == 0x7F || len == 0)
                                 ? hexByte(u)
                                 : "character '" + std::string(text_.substr(pos_, len)) + "'";
    fail(pos_, "unexpected " + what +
                   "; names are ASCII letters, digits and '_', or any text in double quotes");
  }

  // Reads the text between `quote` characters starting at pos_ into
  // cur_.value, a doubled quote standing for one; returns the position after
  // the closing quote.
  std::size_t scanQuoted(char quote, const char* unterminated) {
    std::size_t i = pos_ + 1;
    for (;;) {
      const std::size_t q = text_.find(quote, i);
      if (q == std::string_view::npos) {
        fail(pos_, unterminated);
      }
      cur_.value.append(text_.substr(i, q - i));
      if (q + 1 < text_.size() && text_[q + 1] == quote) {
        cur_.value += quote;
        i = q + 2;
      } else {
        return q + 1;
      }
    }
  }

  void lexText() {
    const std::size_t i = scanQuoted('\'', "the text that starts here has no closing quote");
    if (cur_.value.find('\0') != std::string::npos) {
      fail(pos_, "a text may not contain a NUL byte");
    }
    cur_.kind = Tok::Text;
    cur_.end = pos_ = i;
  }

  void lexQuotedName() {
    const std::size_t i =
        scanQuoted('"', "the name in double quotes that starts here has no closing quote");
    for (std::size_t k = 0; k < cur_.value.size();) {
      const auto u = static_cast<unsigned char>(cur_.value[k]);
      const std::size_t len = utf8SequenceLength(cur_.value, k);
      if (u < 0x20 || u == 0x7F || len == 0) {
        fail(pos_, "the name in double quotes contains " + hexByte(u));
      }
      k += len;
    }
    if (cur_.value.empty()) fail(pos_, "a name in double quotes may not be empty");
    cur_.kind = Tok::QuotedName;
    cur_.end = pos_ = i;
  }

  void lexWord() {
    std::size_t i = pos_;
    while (i < text_.size() && isNameChar(text_[i])) ++i;
    cur_.value.assign(text_.substr(pos_, i - pos_));
    if (i + 3 <= text_.size() && text_[i] == '.' && asciiUpper(text_[i + 1]) == 'D' &&
        asciiUpper(text_[i + 2]) == 'B' && (i + 3 == text_.size() || !isNameChar(text_[i + 3]))) {
      cur_.dbSuffix = true;
      i += 3;
    }
    cur_.kind = Tok::Word;
    cur_.end = pos_ = i;
  }

  void lexNumber() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (text_[i] == '+' || text_[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < text_.size() && isDigit(text_[i])) ++i, ++digits;
    bool integral = true;
    if (i < text_.size() && text_[i] == '.') {
      integral = false;
      ++i;
      while (i < text_.size() && isDigit(text_[i])) ++i, ++digits;
    }
    bool wellFormed = digits > 0;
    if (wellFormed && i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      integral = false;
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      std::size_t expDigits = 0;
      while (i < text_.size() && isDigit(text_[i])) ++i, ++expDigits;
      wellFormed = expDigits > 0;
    }
    // A number runs up to a delimiter: "12abc" or "1.2.3" is one bad token.
    while (i < text_.size() && (isNameChar(text_[i]) || text_[i] == '.')) {
      wellFormed = false;
      ++i;
    }
    cur_.begin = start;
    cur_.end = pos_ = i;
    const std::string_view spelling = text_.substr(start, i - start);
    if (!wellFormed) {
      fail(start, "malformed number '" + shown(spelling, kShownTokenChars) + "'");
    }
    // from_chars takes no '+'.
    const std::string_view body = spelling[0] == '+' ? spelling.substr(1) : spelling;
    const char* first = body.data();
    const char* last = body.data() + body.size();
    if (integral) {
      const auto [ptr, ec] = std::from_chars(first, last, cur_.integer);
      if (ec == std::errc::result_out_of_range) {
        fail(start,
             "the integer " + shown(spelling, kShownTokenChars) + " does not fit in 64 bits");
      }
      if (ec != std::errc() || ptr != last) {
        fail(start, "malformed number '" + shown(spelling, kShownTokenChars) + "'");
      }
      cur_.kind = Tok::Integer;
      cur_.number = static_cast<double>(cur_.integer);
    } else {
      const auto [ptr, ec] = std::from_chars(first, last, cur_.number);
      if (ec == std::errc::result_out_of_range || !std::isfinite(cur_.number)) {
        fail(start, "the number " + shown(spelling, kShownTokenChars) +
                        " is out of the range of a 64-bit floating-point value");
      }
      if (ec != std::errc() || ptr != last) {
        fail(start, "malformed number '" + shown(spelling, kShownTokenChars) + "'");
      }
      cur_.kind = Tok::Number;
    }
  }

  // ----- grammar helpers -----

  bool isKeyword(std::string_view word) const {
    return cur_.kind == Tok::Word && !cur_.dbSuffix && equalsIgnoreCase(cur_.value, word);
  }

  void expectKeyword(std::string_view word) {
    if (!isKeyword(word)) expected(std::string(word));
    advance();
  }

  void expectToken(Tok kind, const char* what) {
    if (cur_.kind != kind) expected(what);
    advance();
  }

  std::string parseName(NameRole role) {
    const char* roleText = role == NameRole::Table ? "a table name" : "a column name";
    std::string name;
    if (cur_.kind == Tok::Word) {
      if (isReserved(cur_.value)) {
        fail(cur_.begin, std::string("expected ") + roleText + " but found the keyword '" +
                             cur_.value + "' (put it in double quotes to use it as a name)");
      }
      if (cur_.dbSuffix && role == NameRole::Column) {
        fail(cur_.begin, "expected a column name but found " + describe(cur_) +
                             " ('.db' may only end a table name)");
      }
      name = cur_.value;
    } else if (cur_.kind == Tok::QuotedName) {
      name = cur_.value;
      if (role == NameRole::Table) {
        if (name.size() > 3 &&
            equalsIgnoreCase(std::string_view(name).substr(name.size() - 3), ".db")) {
          name.resize(name.size() - 3);
        }
        checkTableFileName(name);
      }
    } else {
      expected(roleText);
    }
    const std::size_t limit = role == NameRole::Table ? kMaxTableNameLength : kMaxFieldNameLength;
    if (characterCount(name) > limit) {
      fail(cur_.begin,
           std::string(role == NameRole::Table ? "the table name '" : "the field name '") +
               shown(name, kShownTokenChars) + "' is longer than " + std::to_string(limit) +
               " characters");
    }
    advance();
    return name;
  }

  // A quoted table name becomes a file name in the database folder: it may
  // not leave the folder or hold characters that file systems refuse.
  void checkTableFileName(const std::string& name) const {
    if (name.find_first_of("/\\:*?\"<>|") != std::string::npos) {
      fail(cur_.begin, "the table name '" + shown(name, kShownTokenChars) +
                           "' contains a character not allowed in a file name");
    }
    if (name.front() == ' ' || name.front() == '.' || name.back() == ' ' || name.back() == '.') {
      fail(cur_.begin, "the table name '" + shown(name, kShownTokenChars) +
                           "' may not begin or end with a blank or a dot");
    }
  }

  static const std::string* findName(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names) {
      if (equalsIgnoreCase(n, name)) return &n;
    }
    return nullptr;
  }

  void checkRoom(std::size_t count, std::size_t offset, const char* what) const {
    if (count >= kMaxColumns) {
      fail(offset, std::string("more than ") + std::to_string(kMaxColumns) + " " + what);
    }
  }

  ColumnDef parseColumnDef() {
    ColumnDef def;
    def.name = parseName(NameRole::Column);
    parseColumnType(def);
    return def;
  }

  // The type after a column's name.
  void parseColumnType(ColumnDef& def) {
    if (cur_.kind != Tok::Word) expected("a column type (INT, CHAR(n), DATE or FLOAT)");
    if (isKeyword("INT") || isKeyword("INTEGER")) {
      def.kind = ColumnKind::Int;
      advance();
    } else if (isKeyword("DATE")) {
      def.kind = ColumnKind::Date;
      advance();
    } else if (isKeyword("FLOAT")) {
      def.kind = ColumnKind::Float;
      advance();
    } else if (isKeyword("CHAR")) {
      def.kind = ColumnKind::Char;
      advance();
      expectToken(Tok::LParen, "'(' and the length after CHAR");
      if (cur_.kind != Tok::Integer) expected("the length of CHAR as a whole number");
      if (cur_.integer < kMinCharLength || cur_.integer > kMaxCharLength) {
        fail(cur_.begin, "the length of CHAR must be from " + std::to_string(kMinCharLength) +
                             " to " + std::to_string(kMaxCharLength) + " but found " +
                             describe(cur_));
      }
      def.length = static_cast<int>(cur_.integer);
      advance();
      expectToken(Tok::RParen, "')' after the length of CHAR");
    } else {
      fail(cur_.begin, "unsupported column type " + describe(cur_) +
                           "; the types are INT, CHAR(n), DATE and FLOAT");
    }
  }

  void addColumn(std::vector<ColumnDef>& columns, std::vector<std::string>& names,
                 std::size_t offset, ColumnDef def) {
    checkRoom(columns.size(), offset, "columns");
    if (findName(names, def.name)) {
      fail(offset, "the column '" + def.name + "' is defined twice");
    }
    names.push_back(def.name);
    columns.push_back(std::move(def));
  }

  Literal parseLiteral() {
    Literal lit;
    lit.spelling.assign(text_.substr(cur_.begin, cur_.end - cur_.begin));
    switch (cur_.kind) {
      case Tok::Integer:
        lit.kind = Literal::Kind::Integer;
        lit.integer = cur_.integer;
        lit.number = cur_.number;
        break;
      case Tok::Number:
        lit.kind = Literal::Kind::Number;
        lit.number = cur_.number;
        break;
      case Tok::Text:
        lit.kind = Literal::Kind::Text;
        lit.text = std::move(cur_.value);
        break;
      default:
        if (!isKeyword("NULL")) expected("a value (a number, a text in single quotes or NULL)");
        lit.kind = Literal::Kind::Null;
        break;
    }
    advance();
    return lit;
  }

  // ----- statements -----

  CreateTable parseCreate() {
    CreateTable st;
    expectKeyword("TABLE");
    st.table = parseName(NameRole::Table);
    expectToken(Tok::LParen, "'(' and the column definitions");
    std::vector<std::string> names;
    for (;;) {
      if (isKeyword("PRIMARY")) {
        if (st.columns.empty()) fail(cur_.begin, "PRIMARY KEY before any column definition");
        advance();
        parsePrimaryKey(st);
        expectToken(Tok::RParen, "')' closing the table definition");
        break;
      }
      const std::size_t at = cur_.begin;
      addColumn(st.columns, names, at, parseColumnDef());
      if (cur_.kind == Tok::Comma) {
        advance();
        if (cur_.kind == Tok::RParen) expected("a column name or PRIMARY KEY");
      } else if (cur_.kind == Tok::RParen) {
        advance();
        break;
      } else if (!isKeyword("PRIMARY")) {
        expected("',' or ')'");
      }
    }
    return st;
  }

  void parsePrimaryKey(CreateTable& st) {
    expectKeyword("KEY");
    expectToken(Tok::LParen, "'(' and the key columns");
    for (;;) {
      const std::size_t at = cur_.begin;
      const std::string name = parseName(NameRole::Column);
      const std::size_t index = st.primaryKey.size();
      if (findName(st.primaryKey, name)) {
        fail(at, "the column '" + name + "' appears twice in PRIMARY KEY");
      }
      const auto column =
          std::find_if(st.columns.begin(), st.columns.end(),
                       [&](const ColumnDef& c) { return equalsIgnoreCase(c.name, name); });
      if (column == st.columns.end()) {
        fail(at, "PRIMARY KEY names '" + name + "', which is not a column of the table");
      }
      if (static_cast<std::size_t>(column - st.columns.begin()) != index) {
        fail(at, "the primary key must be the first fields of the record, in order: key field " +
                     std::to_string(index + 1) + " is '" + name + "' but field " +
                     std::to_string(index + 1) + " is '" + st.columns[index].name + "'");
      }
      st.primaryKey.push_back(column->name);
      if (!moreInList()) return;
    }
  }

  // After an item of a parenthesised list: true past a ',' (another item
  // follows), false past the closing ')'.
  bool moreInList() {
    if (cur_.kind != Tok::Comma && cur_.kind != Tok::RParen) expected("',' or ')'");
    const bool more = cur_.kind == Tok::Comma;
    advance();
    return more;
  }

  Insert parseInsert() {
    Insert st;
    expectKeyword("INTO");
    st.table = parseName(NameRole::Table);
    if (cur_.kind == Tok::LParen) {
      advance();
      for (;;) {
        const std::size_t at = cur_.begin;
        checkRoom(st.columns.size(), at, "columns");
        std::string name = parseName(NameRole::Column);
        if (findName(st.columns, name)) fail(at, "the column '" + name + "' is named twice");
        st.columns.push_back(std::move(name));
        if (!moreInList()) break;
      }
    }
    expectKeyword("VALUES");
    const std::size_t valuesAt = cur_.begin;
    expectToken(Tok::LParen, "'(' and the values");
    for (;;) {
      checkRoom(st.values.size(), cur_.begin, "values");
      st.values.push_back(parseLiteral());
      if (!moreInList()) break;
    }
    if (!st.columns.empty() && st.columns.size() != st.values.size()) {
      fail(valuesAt, "the statement names " + std::to_string(st.columns.size()) +
                         " columns but gives " + std::to_string(st.values.size()) + " values");
    }
    return st;
  }

  Statement parseAlter() {
    AlterAdd st;
    expectKeyword("TABLE");
    st.table = parseName(NameRole::Table);
    if (isKeyword("ALTER")) {
      advance();
      return parseAlterColumn(std::move(st.table));
    }
    if (!isKeyword("ADD")) {
      if (cur_.kind == Tok::Word) {
        fail(cur_.begin,
             "only ALTER TABLE ... ADD and ALTER TABLE ... ALTER COLUMN are supported but found " +
                 describe(cur_));
      }
      expected("ADD or ALTER");
    }
    std::vector<std::string> names;
    for (;;) {
      if (isKeyword("ADD")) advance();
      if (isKeyword("COLUMN")) advance();
      const std::size_t at = cur_.begin;
      addColumn(st.columns, names, at, parseColumnDef());
      if (cur_.kind != Tok::Comma) break;
      advance();
    }
    return st;
  }

  AlterColumn parseAlterColumn(std::string table) {
    AlterColumn st;
    st.table = std::move(table);
    if (isKeyword("COLUMN")) advance();
    st.column.name = parseName(NameRole::Column);
    if (!isKeyword("CHAR")) {
      fail(cur_.begin,
           "ALTER COLUMN only widens a CHAR column: expected CHAR(n) but found " + describe(cur_));
    }
    parseColumnType(st.column);
    return st;
  }

  Update parseUpdate() {
    Update st;
    st.table = parseName(NameRole::Table);
    expectKeyword("SET");
    for (;;) {
      const std::size_t at = cur_.begin;
      checkRoom(st.assignments.size(), at, "assignments");
      std::string name = parseName(NameRole::Column);
      for (const auto& a : st.assignments) {
        if (equalsIgnoreCase(a.first, name)) fail(at, "the column '" + name + "' is set twice");
      }
      expectToken(Tok::Equals, "'='");
      st.assignments.emplace_back(std::move(name), parseLiteral());
      if (cur_.kind != Tok::Comma) break;
      advance();
    }
    if (isKeyword("WHERE")) {
      fail(cur_.begin, "WHERE is not supported; UPDATE sets the columns of every row");
    }
    return st;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Token cur_;
};

}  // namespace

Statement parseStatement(std::string_view text) {
  if (text.size() > kMaxStatementBytes) {
    throw EDBEngineError("SQL error: the statement is " + std::to_string(text.size()) +
                             " bytes long; the longest accepted is " +
                             std::to_string(kMaxStatementBytes) + " bytes (1 MiB)",
                         ErrorKind::Other);
  }
  return Parser(text).parse();
}

std::string_view kindName(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int:
      return "INT";
    case ColumnKind::Char:
      return "CHAR";
    case ColumnKind::Date:
      return "DATE";
    case ColumnKind::Float:
      return "FLOAT";
  }
  return "?";
}

}  // namespace paradox::sql
