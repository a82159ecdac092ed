// The current table layout: the exact statement texts the engine receives,
// and the name look-up of the version change.
#include "upgrade/Schema.h"

#include <gtest/gtest.h>

#include <map>

#include "upgrade/NameList.h"

using namespace kalvon::upgrade;

namespace {

// The statement text as the engine receives it: every line followed by CR LF.
std::string statementText(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

TEST(Schema, CreateStatementsReachTheEngineByteForByte) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ugyfel_szemuveg",
       "CREATE TABLE ugyfel_szemuveg(\r\n ugyfel INT,\r\n szemuveg CHAR(50),\r\n"
       " lencsetipus CHAR(50),\r\nPRIMARY KEY (ugyfel,szemuveg));\r\n"},
      {"ugyfel_sz_egyeb",
       "CREATE TABLE ugyfel_sz_egyeb(\r\n ugyfel INT,\r\n kulcs INT,\r\n oldal CHAR(5),\r\n"
       " sph CHAR(10),\r\n cyl CHAR(10),\r\n ax CHAR(10),\r\n prism CHAR(10),\r\n"
       " pd CHAR(10),\r\nPRIMARY KEY (ugyfel,kulcs));\r\n"},
      {"mlaptipus",
       "CREATE TABLE mlaptipus(\r\n mlaptipus INT,\r\n mlaptipus_nev CHAR(50),\r\n"
       "PRIMARY KEY (mlaptipus));\r\n"},
      {"statusz",
       "CREATE TABLE statusz(\r\n statusz INT,\r\n statusz_nev CHAR(50),\r\n"
       "PRIMARY KEY (statusz));\r\n"},
      {"munkalap",
       "CREATE TABLE munkalap(\r\n munkalap INT,\r\n mlaptipus INT,\r\n ugyfel INT,\r\n"
       " datum DATE,\r\n dat_hatid DATE,\r\n dat_kesz DATE,\r\n statusz INT,\r\n"
       " keretmarka INT,\r\n kerettipus CHAR(50),\r\n marka INT,\r\n tipus CHAR(30),\r\n"
       " balpd CHAR(10),\r\n balsph CHAR(10),\r\n balcyl CHAR(10),\r\n balax CHAR(10),\r\n"
       " balprism CHAR(10),\r\n balegyeb CHAR(10),\r\n jobbsph CHAR(10),\r\n"
       " jobbcyl CHAR(10),\r\n jobbax CHAR(10),\r\n jobbpd CHAR(10),\r\n"
       " jobbprism CHAR(10),\r\n jobbegyeb CHAR(10),\r\n ar_keret FLOAT,\r\n"
       " ar_bal FLOAT,\r\n ar_jobb FLOAT,\r\n ar_adaptalas FLOAT,\r\n"
       " szoveg_adaptalas CHAR(50),\r\n ar_szinezes FLOAT,\r\n szoveg_szinezes CHAR(50),\r\n"
       " ar_egyeb1 FLOAT,\r\n szoveg_egyeb1 CHAR(50),\r\n ar_egyeb2 FLOAT,\r\n"
       " szoveg_egyeb2 CHAR(50),\r\n ar_kedvezmeny FLOAT,\r\n szoveg_kedvezmeny CHAR(50),\r\n"
       " eloleg FLOAT,\r\n osszar FLOAT,\r\n fizetendo FLOAT,\r\n megj CHAR(255),\r\n"
       " storno CHAR(1),\r\nPRIMARY KEY (munkalap));\r\n"},
      {"keretmarka",
       "CREATE TABLE keretmarka(\r\n keretmarka INT,\r\n keretmarka_nev CHAR(25),\r\n"
       "PRIMARY KEY (keretmarka));\r\n"},
      {"lencsemarka",
       "CREATE TABLE lencsemarka(\r\n lencsemarka INT,\r\n lencsemarka_nev CHAR(25),\r\n"
       "PRIMARY KEY (lencsemarka));\r\n"},
  };
  const auto& tables = schemaTables();
  ASSERT_EQ(tables.size(), expected.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i].name, expected[i].first);
    EXPECT_EQ(statementText(tables[i].createLines()), expected[i].second) << tables[i].name;
  }
  EXPECT_EQ(tables[4].createLines().size(), 43u);  // munkalap: 41 fields
}

TEST(Schema, LookupRowsOnlyForTheTwoLookupTables) {
  std::map<std::string, std::vector<std::string>> expected = {
      {"mlaptipus",
       {"INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (0,'Szemüveg - távol');",
        "INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (1,'Szemüveg - közel');",
        "INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (2,'Szemüveg - Egyéb');",
        "INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (3,'Kontaktlencse');"}},
      {"statusz",
       {"INSERT INTO statusz (statusz,statusz_nev) VALUES (0,'Beérkezett');",
        "INSERT INTO statusz (statusz,statusz_nev) VALUES (1,'Elkészült');",
        "INSERT INTO statusz (statusz,statusz_nev) VALUES (2,'Ügyfél elvitte');"}},
  };
  for (const auto& t : schemaTables()) {
    EXPECT_EQ(t.lookupStatements(), expected[t.name]) << t.name;
  }
}

TEST(Schema, TextLiteralDoublesInnerQuotes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Kontaktlencse", "'Kontaktlencse'"},
      {"", "''"},
      {"O'Neil", "'O''Neil'"},
      {"''", "''''''"},
      {"Ügyfél 'x' elvitte", "'Ügyfél ''x'' elvitte'"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(SqlTextLiteral(text), literal) << text;
  EXPECT_EQ(LookupRowStatement("INSERT INTO t (a,b) VALUES (7,", "it's"),
            "INSERT INTO t (a,b) VALUES (7,'it''s');");
}

TEST(Schema, FieldAdditionsInTheirOrderWithTheirStatements) {
  struct Expected {
    std::string table, field;
    FieldRule rule;
    std::string add, fill;
  };
  const std::vector<Expected> expected = {
      {"munkalap", "tipus", FieldRule::WidenWhenShorter, "", ""},
      {"munkalap", "storno", FieldRule::AddWhenMissing, "ALTER TABLE munkalap ADD storno CHAR(1);",
       "UPDATE munkalap SET storno='N';"},
      {"ugyfel_szemuveg", "lencsetipus", FieldRule::AddWhenMissing,
       "ALTER TABLE ugyfel_szemuveg ADD lencsetipus CHAR(50);", ""},
      {"ugyfel", "szuldatum", FieldRule::AddWhenMissing,
       "ALTER TABLE ugyfel ADD szuldatum CHAR(10);", ""},
      {"ugyfel", "keret", FieldRule::AddWhenMissing, "ALTER TABLE ugyfel ADD keret CHAR(20);", ""},
      {"ugyfel", "keretszam", FieldRule::AddWhenMissing,
       "ALTER TABLE ugyfel ADD keretszam CHAR(20);", ""},
      {"ugyfel_k", "ax", FieldRule::AddWhenMissing, "ALTER TABLE ugyfel_k ADD ax CHAR(10);", ""},
      {"ugyfel_k", "bc", FieldRule::AddWhenMissing, "ALTER TABLE ugyfel_k ADD bc CHAR(10);", ""},
      {"ugyfel_k", "dia", FieldRule::AddWhenMissing, "ALTER TABLE ugyfel_k ADD dia CHAR(10);", ""},
  };
  const auto& additions = fieldAdditions();
  ASSERT_EQ(additions.size(), expected.size());
  for (std::size_t i = 0; i < additions.size(); ++i) {
    SCOPED_TRACE(expected[i].field);
    EXPECT_EQ(additions[i].table, expected[i].table);
    EXPECT_EQ(additions[i].field, expected[i].field);
    EXPECT_EQ(additions[i].rule, expected[i].rule);
    if (expected[i].rule == FieldRule::AddWhenMissing) {
      EXPECT_EQ(additions[i].addStatement(), expected[i].add);
      EXPECT_EQ(additions[i].fillStatement(), expected[i].fill);
    } else {
      EXPECT_EQ(additions[i].size, 50);
    }
  }
  // The created munkalap is narrower than the layout, so the widening meets it.
  EXPECT_EQ(schemaTables()[4].charSize("tipus"), 30);
}

TEST(NameList, UpperCasesAccentedLettersAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ugyfel_sz_egyeb", "UGYFEL_SZ_EGYEB"},
      {"árvíztűrő tükörfúrógép", "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP"},
      {"ÁRVÍZTŰRŐ", "ÁRVÍZTŰRŐ"},
      {"čšžľťň", "ČŠŽĽŤŇ"},
      {"straße µ ÷ ÿ", "STRAßE µ ÷ Ÿ"},  // ß has no one-letter capital
      {"\xC3(\xFFx", "\xC3(\xFFX"},      // bytes that are not UTF-8 stay as they are
      {"ab\xE2\x82", "AB\xE2\x82"},      // a cut-off sequence too
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(UpperCaseName(in), out) << in;
  }
}

TEST(NameList, LooksUpWholeNamesIgnoringCase) {
  std::vector<std::string> names = {"keretszam", "Ugyfel_Sz_Egyeb", "tőke"};
  UpperCaseNames(names);
  EXPECT_TRUE(ContainsName(names, "KERETSZAM"));
  EXPECT_TRUE(ContainsName(names, "ugyfel_sz_egyeb"));
  EXPECT_TRUE(ContainsName(names, "TŐKE"));
  EXPECT_FALSE(ContainsName(names, "KERET"));
  EXPECT_FALSE(ContainsName(names, "keretszam "));
  EXPECT_FALSE(ContainsName(names, "UGYFEL"));
}

}  // namespace
