// The current table layout as data, and the rules that turn it into the
// statements the version change executes.
#include "upgrade/Schema.h"

namespace kalvon::upgrade {

std::vector<std::string> TableDefinition::createLines() const {
  std::vector<std::string> lines;
  lines.reserve(fields.size() + 2);
  lines.push_back("CREATE TABLE " + name + "(");
  for (const auto& f : fields) lines.push_back(" " + f.name + " " + f.type + ",");
  std::string key;
  for (const auto& k : keyFields) key += (key.empty() ? "" : ",") + k;
  lines.push_back("PRIMARY KEY (" + key + "));");
  return lines;
}

std::vector<std::string> TableDefinition::lookupStatements() const {
  std::vector<std::string> statements;
  for (const auto& row : lookupRows) {
    statements.push_back(
        LookupRowStatement(lookupInsertHead + std::to_string(row.number) + ",", row.name));
  }
  return statements;
}

int TableDefinition::charSize(std::string_view field) const {
  for (const auto& f : fields) {
    if (f.name != field) continue;
    std::string_view type = f.type;
    if (type.size() < 7 || type.substr(0, 5) != "CHAR(" || type.back() != ')') return 0;
    int n = 0;
    for (char c : type.substr(5, type.size() - 6)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

std::string SqlTextLiteral(std::string_view text) {
  std::string literal = "'";
  for (char c : text) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  return literal + "'";
}

std::string LookupRowStatement(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + SqlTextLiteral(name) + ");";
}

std::string FieldAddition::addStatement() const {
  return "ALTER TABLE " + table + " ADD " + field + " CHAR(" + std::to_string(size) + ");";
}

std::string FieldAddition::widenStatement() const {
  return "ALTER TABLE " + table + " ALTER COLUMN " + field + " CHAR(" + std::to_string(size) + ");";
}

std::string FieldAddition::fillStatement() const {
  if (fillText.empty()) return {};
  return "UPDATE " + table + " SET " + field + "=" + SqlTextLiteral(fillText) + ";";
}

const std::vector<TableDefinition>& schemaTables() {
  static const std::vector<TableDefinition> tables = {
      {"ugyfel_szemuveg",
       {{"ugyfel", "INT"}, {"szemuveg", "CHAR(50)"}, {"lencsetipus", "CHAR(50)"}},
       {"ugyfel", "szemuveg"},
       {},
       {}},
      {"ugyfel_sz_egyeb",
       {{"ugyfel", "INT"},
        {"kulcs", "INT"},
        {"oldal", "CHAR(5)"},
        {"sph", "CHAR(10)"},
        {"cyl", "CHAR(10)"},
        {"ax", "CHAR(10)"},
        {"prism", "CHAR(10)"},
        {"pd", "CHAR(10)"}},
       {"ugyfel", "kulcs"},
       {},
       {}},
      {"mlaptipus",
       {{"mlaptipus", "INT"}, {"mlaptipus_nev", "CHAR(50)"}},
       {"mlaptipus"},
       "INSERT INTO mlaptipus (mlaptipus,mlaptipus_nev) VALUES (",
       {{0, "Szemüveg - távol"},
        {1, "Szemüveg - közel"},
        {2, "Szemüveg - Egyéb"},
        {3, "Kontaktlencse"}}},
      {"statusz",
       {{"statusz", "INT"}, {"statusz_nev", "CHAR(50)"}},
       {"statusz"},
       "INSERT INTO statusz (statusz,statusz_nev) VALUES (",
       {{0, "Beérkezett"}, {1, "Elkészült"}, {2, "Ügyfél elvitte"}}},
      // tipus is created as CHAR(30); the field additions widen it to 50 in
      // the same run. The left eye's group opens with balpd, the right eye's
      // has jobbpd after jobbax.
      {"munkalap",
       {{"munkalap", "INT"},        {"mlaptipus", "INT"},
        {"ugyfel", "INT"},          {"datum", "DATE"},
        {"dat_hatid", "DATE"},      {"dat_kesz", "DATE"},
        {"statusz", "INT"},         {"keretmarka", "INT"},
        {"kerettipus", "CHAR(50)"}, {"marka", "INT"},
        {"tipus", "CHAR(30)"},      {"balpd", "CHAR(10)"},
        {"balsph", "CHAR(10)"},     {"balcyl", "CHAR(10)"},
        {"balax", "CHAR(10)"},      {"balprism", "CHAR(10)"},
        {"balegyeb", "CHAR(10)"},   {"jobbsph", "CHAR(10)"},
        {"jobbcyl", "CHAR(10)"},    {"jobbax", "CHAR(10)"},
        {"jobbpd", "CHAR(10)"},     {"jobbprism", "CHAR(10)"},
        {"jobbegyeb", "CHAR(10)"},  {"ar_keret", "FLOAT"},
        {"ar_bal", "FLOAT"},        {"ar_jobb", "FLOAT"},
        {"ar_adaptalas", "FLOAT"},  {"szoveg_adaptalas", "CHAR(50)"},
        {"ar_szinezes", "FLOAT"},   {"szoveg_szinezes", "CHAR(50)"},
        {"ar_egyeb1", "FLOAT"},     {"szoveg_egyeb1", "CHAR(50)"},
        {"ar_egyeb2", "FLOAT"},     {"szoveg_egyeb2", "CHAR(50)"},
        {"ar_kedvezmeny", "FLOAT"}, {"szoveg_kedvezmeny", "CHAR(50)"},
        {"eloleg", "FLOAT"},        {"osszar", "FLOAT"},
        {"fizetendo", "FLOAT"},     {"megj", "CHAR(255)"},
        {"storno", "CHAR(1)"}},
       {"munkalap"},
       {},
       {}},
      {"keretmarka",
       {{"keretmarka", "INT"}, {"keretmarka_nev", "CHAR(25)"}},
       {"keretmarka"},
       {},
       {}},
      {"lencsemarka",
       {{"lencsemarka", "INT"}, {"lencsemarka_nev", "CHAR(25)"}},
       {"lencsemarka"},
       {},
       {}},
  };
  return tables;
}

const std::vector<FieldAddition>& fieldAdditions() {
  static const std::vector<FieldAddition> additions = {
      {"munkalap", "tipus", 50, FieldRule::WidenWhenShorter, ""},
      {"munkalap", "storno", 1, FieldRule::AddWhenMissing, "N"},
      {"ugyfel_szemuveg", "lencsetipus", 50, FieldRule::AddWhenMissing, ""},
      {"ugyfel", "szuldatum", 10, FieldRule::AddWhenMissing, ""},
      {"ugyfel", "keret", 20, FieldRule::AddWhenMissing, ""},
      {"ugyfel", "keretszam", 20, FieldRule::AddWhenMissing, ""},
      {"ugyfel_k", "ax", 10, FieldRule::AddWhenMissing, ""},
      {"ugyfel_k", "bc", 10, FieldRule::AddWhenMissing, ""},
      {"ugyfel_k", "dia", 10, FieldRule::AddWhenMissing, ""},
  };
  return additions;
}

}  // namespace kalvon::upgrade
