// Tests of the local-SQL parser: the exact statements the version change
// sends (line by line, CR LF after each line), the literal forms, letter case,
// and a table of malformed or hostile statements that must be refused with a
// message naming the problem and where it is.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "paradox/platform/Errors.h"
#include "paradox/sql/Sql.h"

namespace paradox::sql {
namespace {

using namespace std::string_literals;

// Feeds SQL text to parseStatement and compares either the structure it returns or the message it
// throws with tables of expected values. The builders from Int to Char write the expected columns,
// joinLines makes one text from lines, and errorOf turns a refusal into a string that can be
// searched. Accepting tests pick the statement kind out of the returned variant before they read
// its members; refusing tests look for fragments of the message. The shared list of CREATE TABLE
// cases is constant, so no test depends on another having run.
ColumnDef Int(const char* name) {
  return {name, ColumnKind::Int, 0};
}
// The third member is the length that Char fills in; for the types without a length the tests
// expect 0 there.
ColumnDef Date(const char* name) {
  return {name, ColumnKind::Date, 0};
}
ColumnDef Float(const char* name) {
  return {name, ColumnKind::Float, 0};
}
// Takes n as it stands, without checking it. In a table of accepted statements it has to lie from
// 1 to 255, since the parser refuses CHAR(0) and CHAR(256).
ColumnDef Char(const char* name, int n) {
  return {name, ColumnKind::Char, n};
}

// The statement text as the query object hands it over: every line followed
// by CR LF, the last one too.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// The error message of parsing `text`, or "" when it parses.
std::string errorOf(std::string_view text) {
  // Only EDBEngineError counts as a refusal; another type of exception leaves this function and
  // fails the calling test. The view carries its length, so text with a NUL inside reaches the
  // parser whole.
  try {
    parseStatement(text);
  } catch (const EDBEngineError& e) {
    // The message is copied into the returned string before the exception object is destroyed, so
    // the caller may keep it.
    return e.what();
  }
  return "";
}

// One accepted CREATE TABLE: the lines as sent, without their breaks, then what is expected from
// them. The initialisers below are positional, so the order of these members must stay.
struct CreateCase {
  std::vector<std::string> lines;
  std::string table;
  std::vector<ColumnDef> columns;
  // Names in the order of the PRIMARY KEY list. In each case they are also the first columns of
  // the table, a rule the parser enforces.
  std::vector<std::string> key;
};

const std::vector<CreateCase>& createCases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. In the first case five lines give three columns: the opening line holds only the table
  // name and the closing one only the key, whose last two parentheses close the key list and then
  // the column list.
  static const std::vector<CreateCase> cases = {
      {{"CREATE TABLE ugyfel_szemuveg(", " ugyfel INT,", " szemuveg CHAR(50),",
        " lencsetipus CHAR(50),", "PRIMARY KEY (ugyfel,szemuveg));"},
       "ugyfel_szemuveg",
       {Int("ugyfel"), Char("szemuveg", 50), Char("lencsetipus", 50)},
       {"ugyfel", "szemuveg"}},
      {{"CREATE TABLE ugyfel_sz_egyeb(", " ugyfel INT,", " kulcs INT,", " oldal CHAR(5),",
        " sph CHAR(10),", " cyl CHAR(10),", " ax CHAR(10),", " prism CHAR(10),", " pd CHAR(10),",
        "PRIMARY KEY (ugyfel,kulcs));"},
       "ugyfel_sz_egyeb",
       {Int("ugyfel"), Int("kulcs"), Char("oldal", 5), Char("sph", 10), Char("cyl", 10),
        Char("ax", 10), Char("prism", 10), Char("pd", 10)},
       {"ugyfel", "kulcs"}},
      {{"CREATE TABLE mlaptipus(", " mlaptipus INT,", " mlaptipus_nev CHAR(50),",
        "PRIMARY KEY (mlaptipus));"},
       "mlaptipus",
       {Int("mlaptipus"), Char("mlaptipus_nev", 50)},
       {"mlaptipus"}},
      {{"CREATE TABLE statusz(", " statusz INT,", " statusz_nev CHAR(50),",
        "PRIMARY KEY (statusz));"},
       "statusz",
       {Int("statusz"), Char("statusz_nev", 50)},
       {"statusz"}},
      {{"CREATE TABLE munkalap(",
        " munkalap INT,",
        " mlaptipus INT,",
        " ugyfel INT,",
        " datum DATE,",
        " dat_hatid DATE,",
        " dat_kesz DATE,",
        " statusz INT,",
        " keretmarka INT,",
        " kerettipus CHAR(50),",
        " marka INT,",
        " tipus CHAR(30),",
        " balpd CHAR(10),",
        " balsph CHAR(10),",
        " balcyl CHAR(10),",
        " balax CHAR(10),",
        " balprism CHAR(10),",
        " balegyeb CHAR(10),",
        " jobbsph CHAR(10),",
        " jobbcyl CHAR(10),",
        " jobbax CHAR(10),",
        " jobbpd CHAR(10),",
        " jobbprism CHAR(10),",
        " jobbegyeb CHAR(10),",
        " ar_keret FLOAT,",
        " ar_bal FLOAT,",
        " ar_jobb FLOAT,",
        " ar_adaptalas FLOAT,",
        " szoveg_adaptalas CHAR(50),",
        " ar_szinezes FLOAT,",
        " szoveg_szinezes CHAR(50),",
        " ar_egyeb1 FLOAT,",
        " szoveg_egyeb1 CHAR(50),",
        " ar_egyeb2 FLOAT,",
        " szoveg_egyeb2 CHAR(50),",
        " ar_kedvezmeny FLOAT,",
        " szoveg_kedvezmeny CHAR(50),",
        " eloleg FLOAT,",
        " osszar FLOAT,",
        " fizetendo FLOAT,",
        " megj CHAR(255),",
        " storno CHAR(1),",
        "PRIMARY KEY (munkalap));"},
       "munkalap",
       {Int("munkalap"),        Int("mlaptipus"),
        Int("ugyfel"),          Date("datum"),
        Date("dat_hatid"),      Date("dat_kesz"),
        Int("statusz"),         Int("keretmarka"),
        Char("kerettipus", 50), Int("marka"),
        Char("tipus", 30),      Char("balpd", 10),
        Char("balsph", 10),     Char("balcyl", 10),
        Char("balax", 10),      Char("balprism", 10),
        Char("balegyeb", 10),   Char("jobbsph", 10),
        Char("jobbcyl", 10),    Char("jobbax", 10),
        Char("jobbpd", 10),     Char("jobbprism", 10),
        Char("jobbegyeb", 10),  Float("ar_keret"),
        Float("ar_bal"),        Float("ar_jobb"),
        Float("ar_adaptalas"),  Char("szoveg_adaptalas", 50),
        Float("ar_szinezes"),   Char("szoveg_szinezes", 50),
        Float("ar_egyeb1"),     Char("szoveg_egyeb1", 50),
        Float("ar_egyeb2"),     Char("szoveg_egyeb2", 50),
        Float("ar_kedvezmeny"), Char("szoveg_kedvezmeny", 50),
        Float("eloleg"),        Float("osszar"),
        Float("fizetendo"),     Char("megj", 255),
        Char("storno", 1)},
       {"munkalap"}},
      {{"CREATE TABLE keretmarka(", " keretmarka INT,", " keretmarka_nev CHAR(25),",
        "PRIMARY KEY (keretmarka));"},
       "keretmarka",
       {Int("keretmarka"), Char("keretmarka_nev", 25)},
       {"keretmarka"}},
      {{"CREATE TABLE lencsemarka(", " lencsemarka INT,", " lencsemarka_nev CHAR(25),",
        "PRIMARY KEY (lencsemarka));"},
       "lencsemarka",
       {Int("lencsemarka"), Char("lencsemarka_nev", 25)},
       {"lencsemarka"}},
  };
  return cases;
}

TEST(SqlParser, ParsesTheSevenCreateTableStatements) {
  for (const auto& c : createCases()) {
    // Puts the table name into the failure messages of this round, as the checks below do not name
    // the case themselves.
    SCOPED_TRACE(c.table);
    const Statement st = parseStatement(joinLines(c.lines));
    // std::get throws on a variant that holds another kind, so the kind is asserted first. A
    // failed ASSERT leaves the whole test, and the cases after it are not tried.
    ASSERT_TRUE(std::holds_alternative<CreateTable>(st));
    const auto& create = std::get<CreateTable>(st);
    EXPECT_EQ(create.table, c.table);
    // Comparing whole vectors also covers the number and order of the columns, so a dropped or
    // swapped field fails here.
    EXPECT_EQ(create.columns, c.columns);
    EXPECT_EQ(create.primaryKey, c.key);
  }
}

TEST(SqlParser, ParsesTheLookupRowInserts) {
  struct Case {
    // The two column names and the two values below stand in the order in which the statement
    // gives them.
    std::string statement, table, keyColumn, nameColumn;
    std::int64_t number;
    std::string name;
  };
  const Case cases[] = {
      {"INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (0,'Szemüveg - távol');",
       "mlaptipus", "mlaptipus", "mlaptipus_nev", 0, "Szemüveg - távol"},
      {"INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (1,'Szemüveg - közel');",
       "mlaptipus", "mlaptipus", "mlaptipus_nev", 1, "Szemüveg - közel"},
      {"INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (2,'Szemüveg - Egyéb');",
       "mlaptipus", "mlaptipus", "mlaptipus_nev", 2, "Szemüveg - Egyéb"},
      {"INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (3,'Kontaktlencse');", "mlaptipus",
       "mlaptipus", "mlaptipus_nev", 3, "Kontaktlencse"},
      {"INSERT INTO statusz (statusz,statusz_nev) VALUES (0,'Beérkezett');", "statusz", "statusz",
       "statusz_nev", 0, "Beérkezett"},
      {"INSERT INTO statusz (statusz,statusz_nev) VALUES (1,'Elkészült');", "statusz", "statusz",
       "statusz_nev", 1, "Elkészült"},
      {"INSERT INTO statusz (statusz,statusz_nev) VALUES (2,'Ügyfél elvitte');", "statusz",
       "statusz", "statusz_nev", 2, "Ügyfél elvitte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const Statement st = parseStatement(c.statement + "\r\n");
    ASSERT_TRUE(std::holds_alternative<Insert>(st));
    const auto& insert = std::get<Insert>(st);
    EXPECT_EQ(insert.table, c.table);
    // The extra parentheses keep the preprocessor from taking the comma between the braces as one
    // that separates macro arguments.
    EXPECT_EQ(insert.columns, (std::vector<std::string>{c.keyColumn, c.nameColumn}));
    // Asserted, not just expected: the lines below index two values, which is undefined on a
    // shorter vector.
    ASSERT_EQ(insert.values.size(), 2u);
    EXPECT_EQ(insert.values[0].kind, Literal::Kind::Integer);
    EXPECT_EQ(insert.values[0].integer, c.number);
    EXPECT_EQ(insert.values[1].kind, Literal::Kind::Text);
    // The text is the value without its quotes, compared byte for byte, so accented letters must
    // come through the parser unchanged.
    EXPECT_EQ(insert.values[1].text, c.name);
    // The spelling keeps the quotes of the statement. Wrapping the name is enough here because
    // none of these names holds an apostrophe, which would stand doubled in the statement.
    EXPECT_EQ(insert.values[1].spelling, "'" + c.name + "'");
  }
}

TEST(SqlParser, ParsesTheFieldAdditions) {
  struct Case {
    std::string statement, table;
    ColumnDef column;
  };
  // The last row leaves out the semicolon, adds the optional COLUMN and writes the table as T.db:
  // the suffix is dropped, while the letter case of T and Ar stays.
  const Case cases[] = {
      {"ALTER TABLE munkalap ADD storno CHAR(1);", "munkalap", Char("storno", 1)},
      {"ALTER TABLE ugyfel_szemuveg ADD lencsetipus CHAR(50);", "ugyfel_szemuveg",
       Char("lencsetipus", 50)},
      {"ALTER TABLE ugyfel ADD szuldatum CHAR(10);", "ugyfel", Char("szuldatum", 10)},
      {"ALTER TABLE ugyfel ADD keret CHAR(20);", "ugyfel", Char("keret", 20)},
      {"ALTER TABLE ugyfel ADD keretszam CHAR(20);", "ugyfel", Char("keretszam", 20)},
      {"ALTER TABLE ugyfel_k ADD ax CHAR(10);", "ugyfel_k", Char("ax", 10)},
      {"ALTER TABLE ugyfel_k ADD bc CHAR(10);", "ugyfel_k", Char("bc", 10)},
      {"ALTER TABLE ugyfel_k ADD dia CHAR(10);", "ugyfel_k", Char("dia", 10)},
      {"alter table T.db add column Ar float", "T", Float("Ar")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const Statement st = parseStatement(c.statement + "\r\n");
    ASSERT_TRUE(std::holds_alternative<AlterAdd>(st));
    const auto& alter = std::get<AlterAdd>(st);
    EXPECT_EQ(alter.table, c.table);
    // Even a single added column arrives in a list, as one ALTER TABLE may add several.
    EXPECT_EQ(alter.columns, std::vector<ColumnDef>{c.column});
  }

  // Three ways to add a field in one statement: ADD, ADD COLUMN and, after a comma, the bare
  // definition. The result is held by value, because std::get on a temporary variant gives a
  // reference into an object that is gone when this statement ends.
  const auto several =
      std::get<AlterAdd>(parseStatement("ALTER TABLE t ADD a INT, ADD COLUMN b DATE, c CHAR(3)"));
  EXPECT_EQ(several.columns, (std::vector<ColumnDef>{Int("a"), Date("b"), Char("c", 3)}));
}

TEST(SqlParser, ParsesTheWideningOfACharColumn) {
  struct Case {
    std::string statement, table;
    ColumnDef column;
  };
  // COLUMN may be left out here as well, and 255 in the second row is the greatest length the
  // parser takes.
  const Case cases[] = {
      {"ALTER TABLE munkalap ALTER COLUMN tipus CHAR(50);", "munkalap", Char("tipus", 50)},
      {"alter table T.db alter Nev char(255)", "T", Char("Nev", 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const Statement st = parseStatement(c.statement + "\r\n");
    ASSERT_TRUE(std::holds_alternative<AlterColumn>(st));
    EXPECT_EQ(std::get<AlterColumn>(st).table, c.table);
    // AlterColumn has a single definition where AlterAdd has a list. The statement gives only the
    // new length, so nothing here says whether the column really becomes wider.
    EXPECT_EQ(std::get<AlterColumn>(st).column, c.column);
  }
}

TEST(SqlParser, ParsesUpdateWithOneOrMoreAssignments) {
  // Here std::get is also the check of the kind: on another kind it throws and the test fails.
  const auto storno = std::get<Update>(parseStatement("UPDATE munkalap SET storno='N';\r\n"));
  EXPECT_EQ(storno.table, "munkalap");
  ASSERT_EQ(storno.assignments.size(), 1u);
  EXPECT_EQ(storno.assignments[0].first, "storno");
  EXPECT_EQ(storno.assignments[0].second.kind, Literal::Kind::Text);
  EXPECT_EQ(storno.assignments[0].second.text, "N");

  // Blanks around '=' and the commas make no difference, and the final semicolon may be missing.
  const auto several = std::get<Update>(parseStatement("update T set a = 1 , b=NULL,c='x'"));
  ASSERT_EQ(several.assignments.size(), 3u);
  EXPECT_EQ(several.assignments[0].second.integer, 1);
  // NULL is a kind of its own, distinct from an empty text and from zero.
  EXPECT_EQ(several.assignments[1].second.kind, Literal::Kind::Null);
  EXPECT_EQ(several.assignments[2].first, "c");
}

TEST(SqlParser, KeywordsAndNamesIgnoreLetterCase) {
  // Varies many things at once: integer as another word for INT, a tab and line breaks between
  // tokens, blanks inside char ( 20 ), and a quoted table name. The .DB suffix is dropped inside
  // the quotes too, which leaves Vevo.
  const auto create = std::get<CreateTable>(
      parseStatement("create Table \"Vevo.DB\" (KOD integer,\n\tNev char ( 20 ) ,\r\n"
                     "Datum date, primary key (kod))"));
  EXPECT_EQ(create.table, "Vevo");
  // Names keep the letters they were written with; case is ignored only when they are matched, as
  // kod in the key is matched with KOD.
  EXPECT_EQ(create.columns, (std::vector<ColumnDef>{Int("KOD"), Char("Nev", 20), Date("Datum")}));
  // The key is given by the spelling of the column definition.
  EXPECT_EQ(create.primaryKey, std::vector<std::string>{"KOD"});

  const auto insert = std::get<Insert>(parseStatement("InSeRt InTo mlaptipus.Db VaLuEs (1, nUlL)"));
  EXPECT_EQ(insert.table, "mlaptipus");
  // An INSERT without a column list leaves this empty; the parser does not fill in names.
  EXPECT_TRUE(insert.columns.empty());
  EXPECT_EQ(insert.values[1].kind, Literal::Kind::Null);

  // Without PRIMARY KEY, and a keyword as a name in double quotes.
  const auto unkeyed = std::get<CreateTable>(parseStatement("CREATE TABLE t (\"date\" DATE)"));
  // The quotes let a keyword serve as a name and are not part of it. Without quotes such a name is
  // refused, as the malformed statements show with key.
  EXPECT_EQ(unkeyed.columns, std::vector<ColumnDef>{Date("date")});
  EXPECT_TRUE(unkeyed.primaryKey.empty());
}

TEST(SqlParser, ReadsEveryLiteralForm) {
  struct Case {
    std::string spelling;
    Literal::Kind kind;
    // Holds a value only for whole numbers: 12.5 leaves 0 here, not 12.
    std::int64_t integer;
    // For an integer this is the same value as a double, so it is rounded near the limit:
    // 9223372036854775807 becomes 9223372036854775808, and only the integer member is exact.
    double number;
    // Filled only for quoted text, with the outer quotes removed and each doubled quote made
    // single.
    std::string text;
  };
  using K = Literal::Kind;
  // A dot or an exponent makes a Number even where the value is whole, as in 7. and -3e2. In ''''
  // the outer quotes delimit the text and the inner pair stands for one apostrophe. Both ends of
  // the 64-bit range are accepted; one step beyond is among the refused statements.
  const Case cases[] = {
      {"42", K::Integer, 42, 42, ""},
      {"-7", K::Integer, -7, -7, ""},
      {"+7", K::Integer, 7, 7, ""},
      {"9223372036854775807", K::Integer, INT64_MAX, 9223372036854775807.0, ""},
      {"-9223372036854775808", K::Integer, INT64_MIN, -9223372036854775808.0, ""},
      {"12.5", K::Number, 0, 12.5, ""},
      {"-3e2", K::Number, 0, -300, ""},
      {"1E-2", K::Number, 0, 0.01, ""},
      {".5", K::Number, 0, 0.5, ""},
      {"7.", K::Number, 0, 7, ""},
      {"NULL", K::Null, 0, 0, ""},
      {"''", K::Text, 0, 0, ""},
      {"'it''s'", K::Text, 0, 0, "it's"},
      {"''''", K::Text, 0, 0, "'"},
      {"'két\r\nsor; (x)'", K::Text, 0, 0, "két\r\nsor; (x)"},
      {"'\"Ő\"'", K::Text, 0, 0, "\"Ő\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    // The 0 after the literal checks where reading stops: after 7. or '' the parser has to find
    // the comma, and a literal that took too much would spoil the count of two.
    const auto insert =
        std::get<Insert>(parseStatement("INSERT INTO t VALUES (" + c.spelling + ", 0);"));
    ASSERT_EQ(insert.values.size(), 2u);
    const Literal& lit = insert.values[0];
    EXPECT_EQ(lit.kind, c.kind);
    EXPECT_EQ(lit.integer, c.integer);
    // Allows a difference of a few units in the last place, as 0.01 has no exact binary form.
    EXPECT_DOUBLE_EQ(lit.number, c.number);
    EXPECT_EQ(lit.text, c.text);
    // The literal is also kept as typed: +7 gives the integer 7 but the spelling +7.
    EXPECT_EQ(lit.spelling, c.spelling);
  }
}

TEST(SqlParser, RefusesMalformedStatementsWithAClearMessage) {
  struct Case {
    // Must be a std::string, because some statements contain a NUL. Those carry the s suffix,
    // which keeps the full length of the literal; without it the text would stop at the NUL, and
    // CREATE TABLE t (a INT) by itself is valid.
    std::string statement;
    std::vector<std::string> mentions;  // every one must appear in the message
  };
  // One character over the limit of 25 for a field name.
  const std::string tooLongField(26, 'f');
  // One character over the limit for a table name, which is 64 and so differs from that for
  // fields.
  const std::string tooLongTable(65, 't');
  const Case cases[] = {
      {"", {"empty"}},
      {" \r\n ;\r\n", {"empty"}},
      {"SELECT * FROM t", {"line 1, column 1", "SELECT", "not supported"}},
      {"DROP TABLE t", {"DROP", "not supported"}},
      {"DELETE FROM t", {"DELETE", "not supported"}},
      {"hello world", {"expected CREATE, INSERT, ALTER or UPDATE", "'hello'"}},
      {"CREATE TABLE mlaptipus(\r\n mlaptipus INT\r\n mlaptipus_nev CHAR(50),\r\n",
       {"line 3, column 2", "expected ',' or ')'", "'mlaptipus_nev'"}},
      {"CREATE TABLE t(\r\n a INT,\r\n b CHAR(50),\r\n",
       {"line 4, column 1", "end of the statement"}},
      {"CREATE TABLE t (a INT, a CHAR(2))", {"'a'", "defined twice"}},
      {"CREATE TABLE t (a INT, A CHAR(2))", {"'A'", "defined twice"}},
      {"CREATE TABLE t (a INT, b INT, PRIMARY KEY (c))", {"'c'", "not a column"}},
      {"CREATE TABLE t (a INT, b INT, PRIMARY KEY (b))",
       {"the primary key must be the first fields of the record, in order"}},
      {"CREATE TABLE t (a INT, b INT, PRIMARY KEY (b, a))",
       {"the primary key must be the first fields of the record, in order"}},
      {"CREATE TABLE t (a INT, b INT, PRIMARY KEY (a, a))", {"twice in PRIMARY KEY"}},
      {"CREATE TABLE t (PRIMARY KEY (a))", {"PRIMARY KEY before any column"}},
      {"CREATE TABLE t (a INT,)", {"expected a column name or PRIMARY KEY", "')'"}},
      {"CREATE TABLE t ()", {"expected a column name", "')'"}},
      {"CREATE TABLE t (a SMALLINT)", {"unsupported column type 'SMALLINT'", "INT, CHAR(n)"}},
      {"CREATE TABLE t (a VARCHAR(10))", {"unsupported column type 'VARCHAR'"}},
      {"CREATE TABLE t (a CHAR)", {"'(' and the length after CHAR"}},
      {"CREATE TABLE t (a CHAR(0))", {"length of CHAR must be from 1 to 255", "'0'"}},
      {"CREATE TABLE t (a CHAR(256))", {"length of CHAR must be from 1 to 255", "'256'"}},
      {"CREATE TABLE t (a CHAR(5.5))", {"length of CHAR as a whole number", "'5.5'"}},
      {"CREATE TABLE t (a CHAR((5)))", {"length of CHAR", "'('"}},
      {"CREATE TABLE t (" + tooLongField + " INT)", {tooLongField, "longer than 25"}},
      {"CREATE TABLE " + tooLongTable + " (a INT)", {"longer than 64"}},
      {"CREATE TABLE t (key INT)", {"keyword 'key'", "double quotes"}},
      {"CREATE TABLE t (a.db INT)", {"'a.db'", "only end a table name"}},
      {"CREATE TABLE \"../x\" (a INT)", {"not allowed in a file name"}},
      {"CREATE TABLE \"\" (a INT)", {"may not be empty"}},
      {"CREATE TABLE t (\"a\tb\" INT)", {"0x09"}},
      {"CREATE TABLE t (\"a INT)", {"column 17", "no closing quote"}},
      {"CREATE TABLE t (a INT)) ", {"expected the end of the statement", "')'"}},
      {"CREATE TABLE t (a INT); x", {"expected the end of the statement", "'x'"}},
      {"CREATE TABLE t (a INT);;", {"expected the end of the statement", "';'"}},
      {"CREATE TABLE tábla (a INT)", {"column 15", "unexpected character 'á'"}},
      {"CREATE TABLE t (a INT)\0"s, {"0x00"}},
      {"CREATE TABLE t (a INT) \xff", {"0xFF"}},
      {"INSERT INTO t VALUES (1, 'abc)", {"column 26", "no closing quote"}},
      {"INSERT INTO t VALUES (9223372036854775808)", {"9223372036854775808", "64 bits"}},
      {"INSERT INTO t VALUES (-9223372036854775809)", {"64 bits"}},
      {"INSERT INTO t VALUES (1e999)", {"1e999", "out of the range"}},
      {"INSERT INTO t VALUES (12abc)", {"malformed number '12abc'"}},
      {"INSERT INTO t VALUES (1.2.3)", {"malformed number '1.2.3'"}},
      {"INSERT INTO t VALUES (1e)", {"malformed number '1e'"}},
      {"INSERT INTO t VALUES ((1))", {"expected a value", "'('"}},
      {"INSERT INTO t VALUES ()", {"expected a value", "')'"}},
      {"INSERT INTO t VALUES (abc)", {"expected a value", "'abc'"}},
      {"INSERT INTO t VALUES (1 2)", {"expected ',' or ')'", "'2'"}},
      {"INSERT INTO t VALUES 1", {"'(' and the values", "'1'"}},
      {"INSERT INTO t (a, b) VALUES (1)", {"names 2 columns but gives 1 values"}},
      {"INSERT INTO t (a, a) VALUES (1, 2)", {"'a'", "named twice"}},
      {"INSERT INTO t (a) SELECT 1", {"expected VALUES", "'SELECT'"}},
      {"INSERT t VALUES (1)", {"expected INTO", "'t'"}},
      {"INSERT INTO t VALUES ('a\0b')"s, {"NUL"}},
      {"ALTER TABLE t DROP a", {"only ALTER TABLE ... ADD", "'DROP'"}},
      {"ALTER TABLE t ADD a", {"expected a column type", "end of the statement"}},
      {"ALTER TABLE t ADD a INT, a DATE", {"'a'", "defined twice"}},
      {"ALTER TABLE t ALTER COLUMN a INT", {"only widens a CHAR column", "'INT'"}},
      {"ALTER TABLE t ALTER COLUMN a CHAR(256)", {"from 1 to 255", "'256'"}},
      {"ALTER TABLE t ALTER COLUMN a", {"expected CHAR(n)", "end of the statement"}},
      {"UPDATE t SET a = 1 WHERE b = 2", {"WHERE is not supported"}},
      {"UPDATE t SET a 1", {"expected '='", "'1'"}},
      {"UPDATE t SET a = 1, A = 2", {"'A'", "set twice"}},
      {"UPDATE t SET a = b", {"expected a value", "'b'"}},
      {"UPDATE t", {"expected SET", "end of the statement"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string message = errorOf(c.statement);
    // An empty message means the statement was accepted, and there is nothing to search, so the
    // test ends here.
    ASSERT_FALSE(message.empty()) << "parsed without error";
    // With position 0, rfind can match only at the very start, so this tests the prefix; find
    // would also accept the words further in.
    EXPECT_EQ(message.rfind("SQL error", 0), 0u) << message;
    // EXPECT reports each missing fragment and not just the first. The order of the fragments in
    // the message is left open.
    for (const auto& m : c.mentions) EXPECT_NE(message.find(m), std::string::npos) << message;
  }
}

TEST(SqlParser, ErrorMessageQuotesTheStartOfTheStatement) {
  // On the second line INTT stands behind a blank, nine letters and another blank, which puts it
  // at column 12.
  const std::string message = errorOf("CREATE TABLE mlaptipus(\r\n mlaptipus INTT,\r\n");
  EXPECT_NE(message.find("line 2, column 12"), std::string::npos) << message;
  // Line breaks do not reach the excerpt: the CR, LF and blank after the parenthesis appear as a
  // single blank. The quote mark in front pins the excerpt to the start of the statement; where it
  // ends is not checked.
  EXPECT_NE(message.find("\"CREATE TABLE mlaptipus( mlaptipus INTT,"), std::string::npos)
      << message;
}

TEST(SqlParser, RefusesHostileSizesAndStaysLinear) {
  // Over the size limit: refused before any parsing.
  const std::string huge = "INSERT INTO t VALUES ('" + std::string(kMaxStatementBytes, 'x') + "')";
  // The run of x alone fills the limit and the 25 characters around it go over. Apart from its
  // size the statement is well formed, so no other error could be the reason.
  EXPECT_NE(errorOf(huge).find("1 MiB"), std::string::npos);

  // Just under it, a long text is parsed whole.
  const std::string big(kMaxStatementBytes - 64, '\'');  // even count: every '' is one quote
  // The statement around the text takes 25 of the 64 bytes left free, so the whole stays under the
  // limit.
  const auto insert = std::get<Insert>(parseStatement("INSERT INTO t VALUES ('" + big + "')"));
  // Each pair of quotes yields one character, so a text cut short would show here.
  EXPECT_EQ(insert.values[0].text.size(), big.size() / 2);

  // Deep nesting and long token runs are errors, not recursion or quadratic work.
  EXPECT_NE(errorOf("INSERT INTO t VALUES " + std::string(1000000, '(')).find("expected a value"),
            std::string::npos);
  // A million digits form one number. They fit under 1 MiB, which is 1048576 bytes, so the refusal
  // comes from the 64-bit range and not from the size.
  EXPECT_NE(errorOf("INSERT INTO t VALUES (" + std::string(1000000, '9') + ")").find("64 bits"),
            std::string::npos);

  // More columns or values than a table can hold.
  std::string columns = "CREATE TABLE t (";
  std::string values = "INSERT INTO t VALUES (";
  // With <= the loop runs kMaxColumns + 1 times. At a limit of 255 that gives c0 to c255, 256
  // columns, the smallest number that must be refused.
  for (std::size_t i = 0; i <= kMaxColumns; ++i) {
    // The names must differ, since a repeated one would be refused as defined twice.
    columns.append("c").append(std::to_string(i)).append(" INT,");
    values += "0,";
  }
  // The loop leaves a comma at the end, which PRIMARY KEY may follow. The key is the first column,
  // as the parser demands, so only the count is wrong. The 255 is written out and must change
  // together with kMaxColumns.
  EXPECT_NE(errorOf(columns + "PRIMARY KEY (c0))").find("more than 255 columns"),
            std::string::npos);
  // The closing 0 completes the list after the last comma, which makes two values too many: 257 at
  // a limit of 255.
  EXPECT_NE(errorOf(values + "0)").find("more than 255 values"), std::string::npos);
}

}  // namespace
}  // namespace paradox::sql
