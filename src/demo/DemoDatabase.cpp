// The demo database. Content comes from a small deterministic generator
// (xorshift), so the same seed gives the same files on every platform.
#include "demo/DemoDatabase.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "app/Platform.h"
#include "paradox/format/CodePage.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/sql/SqlExecutor.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Value.h"
#include "upgrade/Schema.h"

namespace kalvon {

namespace {

using paradox::FieldDesc;
using paradox::FieldType;

// The state of a 64-bit xorshift generator. Each value depends on how many were drawn before it,
// so adding, dropping or reordering one draw changes the data that follows for the same seed.
class Random {
 public:
  // Spreads neighbouring seeds far apart. The added constant also gives seed 0 a nonzero start:
  // xorshift maps a zero state to zero, so from there it would return nothing but zeros.
  explicit Random(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Returns 0 to n - 1. The range must be positive: n = 0 would divide by zero, and a negative n
  // turns into a huge unsigned divisor.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // Takes the array by reference so that its length is deduced; a list can grow without a count to
  // keep in step. Costs exactly one draw.
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) {
    return list[below(static_cast<int>(N))];
  }

 private:
  std::uint64_t s_;
};

// Names are picked by position, so inserting, removing or reordering entries gives other clients
// for the same seed.
const char* const kSurnames[] = {
    "Nagy", "Kovács", "Tóth", "Szabó", "Horváth", "Varga", "Kiss", "Molnár", "Németh", "Farkas",
    "Balogh", "Papp", "Takács", "Juhász", "Lakatos", "Mészáros", "Oláh", "Simon", "Rácz", "Fekete",
    "Szűcs", "Győri", "Bíró", "Vörös", "Kőszegi", "Ürögdi", "Ördög", "Úrhegyi", "Fűzfa", "Őry",
    "Dvořák", "Šťastný", "Čermák", "Żółkiewski", "Ďurica",
    // Double letters that sort as one (c < cs < d), in their capitalised
    // forms, beside names that only look like them.
    "Csonka", "Cukor", "Czakó", "Gyurkó", "Gulyás", "Lyka", "Nyitrai", "Szilágyi", "Sütő",
    "Tyukodi", "Zsoldos", "Zuber", "Dzsida", "Dudás", "Kovacs"};
const char* const kGivenNames[] = {
    "László",    "István",  "József", "János",    "Zoltán",    "Sándor",  "Gábor", "Ferenc",
    "Attila",    "Péter",   "Mária",  "Erzsébet", "Ilona",     "Katalin", "Éva",   "Anna",
    "Zsuzsanna", "Margit",  "Júlia",  "Ildikó",   "Ágnes",     "Győző",   "Ödön",  "Örs",
    "Ünige",     "Írisz",   "Ákos",   "Dénes",    "Ľubica",    "Ŕut",     "Łucja", "Ňuňa",
    "Csaba",     "Gyöngyi", "Zsófia", "Zsolt",    "Nyikolett", "Tünde",   "Ödön",  "Ćiril"};
const char* const kTowns[] = {
    "Budapest",      "Győr",           "Pécs",         "Szeged",           "Debrecen",
    "Miskolc",       "Székesfehérvár", "Kecskemét",    "Nyíregyháza",      "Eger",
    "Sopron",        "Veszprém",       "Zalaegerszeg", "Hódmezővásárhely", "Gödöllő",
    "Őriszentpéter", "Üröm",           "Tiszaújváros"};
const char* const kStreets[] = {
    "Fő utca",         "Petőfi Sándor utca",   "Kossuth Lajos tér",    "Rákóczi út",
    "Dózsa György út", "Árpád fejedelem útja", "Széchenyi István tér", "Ady Endre utca",
    "Béke utca"};
// The position here becomes the brand's number in keretmarka, counted from 1, and the worksheets
// draw their brand numbers from the length of this same list.
const char* const kFrameBrands[] = {"Ray-Ban",  "Silhouette",  "Oakley",      "Lindberg",
                                    "Tom Ford", "Prada",       "Gucci",       "Vogue",
                                    "Esprit",   "Police",      "Boss",        "Tommy Hilfiger",
                                    "Carrera",  "Máté Optika", "Óbudai Keret"};
const char* const kLensBrands[] = {"Essilor",      "Zeiss",  "Hoya",          "Rodenstock",
                                   "Nikon",        "Shamir", "Bausch & Lomb", "Johnson & Johnson",
                                   "CooperVision", "Alcon"};
const char* const kLensTypes[] = {"Egyfókuszú", "Multifokális", "Bifokális",
                                  "Irodai",     "Napszemüveg",  "Fotokromatikus"};
const char* const kLabels[] = {"Törzsvásárló", "Szemüveges",  "Kontaktlencsés", "Nyugdíjas",
                               "Diák",         "Céges",       "Hírlevél",       "Új ügyfél",
                               "Visszajáró",   "Kedvezményes"};
const char* const kGroups[] = {"Gyermek", "Felnőtt", "Idős", "Sportoló", "Sofőr", "Irodai dolgozó"};
// Chosen by arithmetic on month and day rather than by a draw, so the length and order of this
// list decide which names fall on which day and which pairs collide.
const char* const kNameDays[] = {"Ábel",    "Ágota",   "Ákos",    "Aladár",   "Andrea", "Ágnes",
                                 "Balázs",  "Bálint",  "Csaba",   "Dániel",   "Dénes",  "Edit",
                                 "Emőke",   "Erika",   "Gyöngyi", "Hajnalka", "Ildikó", "Irén",
                                 "Jenő",    "Kálmán",  "Lőrinc",  "Mátyás",   "Nándor", "Olivér",
                                 "Orsolya", "Piroska", "Rezső",   "Sarolta",  "Tünde",  "Ödön"};
// Every accented letter of code page 1250, for the shop owner's remark.
const char* const kAllAccents =
    "ÁÂĂÄĹĆÇČÉĘËĚÍÎĎĐŃŇÓÔŐÖŘŮÚŰÜÝŢß áâăäĺćçčéęëěíîďđńňóôőöřůúűüýţ ŁłĄąŞşŻżŚśŹźŠšŤťŽžĽľ";

// A field list built from names and types, with setters by field name.
struct Layout {
  // The order here is the order of the fields in the record, and the key is the first few of them.
  // Finish all changes before a Row is built on the list, because Row works out its offsets once.
  std::vector<FieldDesc> fields;
  void add(const std::string& name, FieldType t, int size = 0) {
    fields.push_back({name, t, paradox::descriptorSize(t, size)});
  }
  // Types other than the three named are read as text with the length starting at character 5: for
  // CHAR(50) the rest is "50)", and stoi stops at the parenthesis and gives 50. A type with no
  // digits at that place makes stoi throw.
  void addFromStatement(const upgrade::FieldLine& f) {
    if (f.type == "INT")
      add(f.name, FieldType::Long);
    else if (f.type == "DATE")
      add(f.name, FieldType::Date);
    else if (f.type == "FLOAT")
      add(f.name, FieldType::Number);
    else
      add(f.name, FieldType::Alpha, std::stoi(f.type.substr(5)));
  }
  // Compares names exactly, letter case included, and does nothing when the field is not there.
  void remove(const std::string& name) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const FieldDesc& f) { return f.name == name; }),
                 fields.end());
  }
};

// Writes values into a raw record by field name. A setter whose field is missing from the layout
// does nothing, which lets one fill function serve both the old and the current layout; a misspelt
// name is therefore skipped without notice too.
class Row {
 public:
  // Fields lie one after another, so each offset is the sum of the lengths before it: in cimke the
  // four-byte number is at 0 and the name at 4. The list is kept by reference and must outlive the
  // Row.
  explicit Row(const std::vector<FieldDesc>& fields) : fields_(fields) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      index_[fields[i].name] = {i, at};
      at += static_cast<std::size_t>(fields[i].length());
    }
  }
  // Points the setters at the next record buffer. It must come before the first setter call for a
  // field the layout has, since they write straight through this pointer.
  void bind(std::uint8_t* r) { r_ = r; }
  bool has(const std::string& n) const { return index_.count(n) != 0; }
  void integer(const std::string& n, std::int64_t v) {
    if (auto* s = slot(n)) paradox::encodeInteger(fields_[s->first], v, r_ + s->second);
  }
  void number(const std::string& n, double v) {
    if (auto* s = slot(n)) paradox::encodeDouble(v, r_ + s->second);
  }
  // A date is stored as its day number, so it goes the same way as an integer; the field's own
  // descriptor tells the encoder which type it is writing.
  void date(const std::string& n, std::int32_t days) { integer(n, days); }
  void text(const std::string& n, const std::string& utf8) {
    if (auto* s = slot(n)) {
      // Convert first, cut second: the field length counts code page bytes, and code page 1250 has
      // one byte per letter. "Kovács" takes 7 bytes in UTF-8 but 6 here, and cutting the UTF-8
      // form could split a letter.
      std::string bytes = paradox::encodeText(utf8, 1250);
      const auto room = static_cast<std::size_t>(fields_[s->first].length());
      if (bytes.size() > room) bytes.resize(room);
      paradox::encodeAlpha(fields_[s->first], bytes, r_ + s->second);
    }
  }

 private:
  // Gives the field's position in the list and its byte offset, or null for a name the layout
  // lacks. The pointer stays good because the map is not changed after construction.
  const std::pair<std::size_t, std::size_t>* slot(const std::string& n) const {
    auto it = index_.find(n);
    return it == index_.end() ? nullptr : &it->second;
  }
  const std::vector<FieldDesc>& fields_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> index_;
  std::uint8_t* r_ = nullptr;
};

// Default settings, passed both to the tables written record by record and to those made through
// SQL, so that the two kinds agree.
const paradox::TableSettings kHungarian{};

// Carries the folder and the progress count from one table to the next. The options are held by
// reference and must live as long as the Writer.
struct Writer {
  std::string dir;
  const DemoOptions& opt;
  int index = 0;
  int total = 0;

  // Writes a table whose rows `fill` produces in key order (row i of n).
  void table(const std::string& name, const Layout& layout, std::uint16_t keyFields,
             std::uint64_t rows, const std::function<void(Row&, std::uint64_t)>& fill) {
    // Reported before the table is written, with the count raised first, so the first table is
    // number 1.
    if (opt.onTable) opt.onTable(name, ++index, total);
    Row row(layout.fields);
    std::uint64_t i = 0;
    paradox::createTableWithRecords(
        paradox::FileSystem::real(), dir, name, layout.fields, keyFields, kHungarian,
        [&](std::uint8_t* r) {
          // Supplies records on request until `rows` have been given. The buffer is bound anew for
          // each record, and `fill` runs once per row in rising order, which keeps the sequence of
          // random draws fixed.
          if (i >= rows) return false;
          row.bind(r);
          fill(row, i++);
          return true;
        },
        rows);
  }
  // A table of numbered names: number field, name field, one row per name.
  template <std::size_t N>
  void numberedNames(const std::string& name, const Layout& layout, const char* const (&names)[N]) {
    const std::string numberField = layout.fields[0].name, nameField = layout.fields[1].name;
    table(name, layout, 1, N, [&](Row& r, std::uint64_t i) {
      r.integer(numberField, static_cast<std::int64_t>(i + 1));
      r.text(nameField, names[i]);
    });
  }
  // Call it after the table has been written: the table is looked up in the folder, and the result
  // is used without a check that it was found.
  void index2(const std::string& table, const std::string& name, const std::string& field) {
    auto t = paradox::locateTable(paradox::FileSystem::real(), dir, table);
    paradox::addSecondaryIndex(paradox::FileSystem::real(), *t, name, {field}, true);
  }
};

// The digits are drawn one by one and kept as text, so leading zeros survive. The longer prefix,
// "06-30-", gives 13 characters, within the 20 of the phone fields.
std::string phone(Random& rnd, const char* prefix) {
  std::string s = prefix;
  for (int i = 0; i < 7; ++i) s += static_cast<char>('0' + rnd.below(10));
  return s;
}

std::string diopter(Random& rnd) {
  // The sign is printed for positive values and zero as well: a draw of 21 gives q = 5 and
  // "+1.25", a draw of 16 gives "+0.00".
  const int q = rnd.below(33) - 16;  // -4.00 .. +4.00 in quarter steps
  char buf[16];
  std::snprintf(buf, sizeof buf, "%+.2f", q / 4.0);
  return buf;
}

// Finds a table definition by its exact name. An unknown name throws, so a layout is not silently
// built without fields.
const upgrade::TableDefinition& schemaTable(const std::string& name) {
  for (const auto& t : upgrade::schemaTables())
    if (t.name == name) return t;
  throw paradox::EDBEngineError("No layout for table " + name, paradox::ErrorKind::Other);
}

// Builds a separate list on each call, so callers can resize or remove fields for one layout
// without touching the schema's definition.
Layout schemaLayout(const std::string& name) {
  Layout l;
  for (const auto& f : schemaTable(name).fields) l.addFromStatement(f);
  return l;
}

}  // namespace

void createDemoDatabase(const std::string& dir, const DemoOptions& opt) {
  std::error_code ec;
  // The error code is not looked at; the directory test that follows decides. A folder that
  // already exists is therefore accepted, and one that could not be made is reported by name.
  std::filesystem::create_directories(platform::FsPath(dir), ec);
  if (!paradox::FileSystem::real().isDirectory(dir))
    throw paradox::EDBEngineError("Cannot create folder " + dir, paradox::ErrorKind::Other);
  const bool current = opt.layout == DemoLayout::Current;
  // At least one client, because n is used below both as the range of a draw and as a divisor, and
  // zero would divide by zero in each.
  const std::uint64_t n = std::max<std::uint64_t>(opt.clients, 1);
  // One generator feeds the tables in turn, so their order matters. Fill functions draw even for
  // fields the old layout lacks; with the same seed and client count, both layouts thus share
  // their random values up to ugyfel_sz_tavol, after which the current one draws for an additional
  // table.
  Random rnd(opt.seed);
  Writer w{dir, opt, 0, current ? 19 : 16};
  // A fixed day instead of the clock, so the dates do not depend on when the program runs.
  const std::int32_t today = paradox::daysFromDate(2026, 12, 1);

  Layout cimke;
  cimke.add("cimke", FieldType::Long);
  cimke.add("cimke_nev", FieldType::Alpha, 50);
  w.numberedNames("cimke", cimke, kLabels);

  Layout csoport;
  csoport.add("csoport", FieldType::Long);
  csoport.add("csoport_nev", FieldType::Alpha, 50);
  w.numberedNames("csoport", csoport, kGroups);

  Layout irsz;
  irsz.add("id", FieldType::Long);
  irsz.add("irsz", FieldType::Alpha, 4);
  irsz.add("varos", FieldType::Alpha, 40);
  w.table("irsz", irsz, 1, std::size(kTowns), [&](Row& r, std::uint64_t i) {
    r.integer("id", i + 1);
    // The remainder is taken before 1000 is added, so the code always has four digits and fits the
    // field: row 2 gives 1000 + 974 = 1974. The client table repeats this formula to get the same
    // code for the same town.
    r.text("irsz", std::to_string(1000 + i * 487 % 9000));
    r.text("varos", kTowns[i]);
  });

  w.numberedNames("keretmarka", schemaLayout("keretmarka"), kFrameBrands);
  w.index2("keretmarka", "idx_keretmarka_nev", "keretmarka_nev");

  w.numberedNames("lencsemarka", schemaLayout("lencsemarka"), kLensBrands);
  w.index2("lencsemarka", "idx_lencsemarka_nev", "lencsemarka_nev");

  Layout munkalap = schemaLayout("munkalap");
  if (current) {
    // Must happen before the table is written: Row and the file both take their field offsets from
    // this list, and a new size for tipus moves the fields after it.
    for (auto& f : munkalap.fields)
      if (f.name == "tipus") f.descSize = 50;
  } else {
    munkalap.remove("storno");
  }
  // Three worksheets for two clients, rounded down: 1000 clients give 1500, a single client gives
  // 1.
  const std::uint64_t worksheets = n * 3 / 2;
  w.table("munkalap", munkalap, 1, worksheets, [&](Row& r, std::uint64_t i) {
    const std::int32_t day = today - rnd.below(3650);
    r.integer("munkalap", i + 1);
    r.integer("mlaptipus", rnd.below(4));
    // The range is capped because below() takes an int, which a larger client count would
    // overflow. Drawing from 1 to n keeps each worksheet on a client that exists.
    r.integer("ugyfel", 1 + rnd.below(static_cast<int>(std::min<std::uint64_t>(n, 2000000000))));
    r.date("datum", day);
    r.date("dat_hatid", day + 7);
    if (rnd.below(10) < 8) r.date("dat_kesz", day + 5);
    r.integer("statusz", rnd.below(3));
    r.integer("keretmarka", 1 + rnd.below(std::size(kFrameBrands)));
    r.text("kerettipus",
           std::string(rnd.pick(kFrameBrands)) + " " + std::to_string(rnd.below(900) + 100));
    r.integer("marka", 1 + rnd.below(std::size(kLensBrands)));
    r.text("tipus", rnd.pick(kLensTypes));
    // The field names are put together from the side and a suffix, such as "balsph" and "jobbsph".
    // They must match the schema's spelling, or Row leaves the values out.
    for (const char* side : {"bal", "jobb"}) {
      r.text(std::string(side) + "sph", diopter(rnd));
      r.text(std::string(side) + "cyl", diopter(rnd));
      r.text(std::string(side) + "ax", std::to_string(rnd.below(180)));
      r.text(std::string(side) + "pd", std::to_string(28 + rnd.below(8)));
    }
    // Both lenses cost the same. Draws of 10 and 4 give a frame of 10000 and lenses of 4000, so
    // 18000 in total and 13000 after the deposit. The lowest total is 11000, so the amount due
    // stays positive.
    const double frame = 5000 + rnd.below(60) * 500, left = 3000 + rnd.below(40) * 250;
    r.number("ar_keret", frame);
    r.number("ar_bal", left);
    r.number("ar_jobb", left);
    r.number("osszar", frame + 2 * left);
    r.number("eloleg", 5000);
    r.number("fizetendo", frame + 2 * left - 5000);
    if (rnd.below(5) == 0) r.text("megj", "Sürgős, ügyfél értesítése telefonon");
    r.text("storno", "N");
  });

  Layout nevnap;
  nevnap.add("honap", FieldType::Long);
  nevnap.add("nap", FieldType::Long);
  nevnap.add("nev", FieldType::Alpha, 30);
  {
    // Key order includes the name, so sort the day's names first.
    std::vector<std::tuple<int, int, std::string>> days;
    // Ten days a month with two names each, 240 candidates. January 1 takes positions 32 % 30 = 2
    // and 22, Ákos and Nándor. On February 7 both formulas give 69 % 30 = 9, Dániel twice, so
    // duplicates have to be removed below.
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= 28; d += 3) {
        std::vector<std::string> names = {kNameDays[(m * 31 + d) % std::size(kNameDays)],
                                          kNameDays[(m * 17 + d * 5) % std::size(kNameDays)]};
        for (auto& nm : names) days.emplace_back(m, d, nm);
      }
    // Encodes the candidates with the same Row code that later writes the table, so the sort works
    // on the stored form of the key and not on the UTF-8 text.
    Row probe(nevnap.fields);
    std::vector<std::pair<std::string, std::size_t>> keyed;
    // Needed here only for the record size and for cutting the key out of a record. Its three key
    // fields must agree with the key count given to table() below.
    paradox::TableHeader h =
        paradox::newTableHeader("nevnap.DB", nevnap.fields, 3, 1250, 0xE1, "anhundc");
    std::vector<std::uint8_t> rec(h.recordSize);
    for (std::size_t i = 0; i < days.size(); ++i) {
      // The buffer is shared by all candidates; clearing it keeps bytes of the previous name out
      // of the next key.
      std::fill(rec.begin(), rec.end(), 0);
      probe.bind(rec.data());
      probe.integer("honap", std::get<0>(days[i]));
      probe.integer("nap", std::get<1>(days[i]));
      probe.text("nev", std::get<2>(days[i]));
      keyed.emplace_back(paradox::primaryKeyOf(h, rec.data()), i);
    }
    std::sort(keyed.begin(), keyed.end());
    // Removes neighbours with equal keys, which works only after the sort. Equal keys were ordered
    // by position, so the earliest candidate stays.
    keyed.erase(std::unique(keyed.begin(), keyed.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());
    w.table("nevnap", nevnap, 3, keyed.size(), [&](Row& r, std::uint64_t i) {
      const auto& d = days[keyed[i].second];
      r.integer("honap", std::get<0>(d));
      r.integer("nap", std::get<1>(d));
      r.text("nev", std::get<2>(d));
    });
  }

  Layout tulajdonos;
  tulajdonos.add("tulajdonos", FieldType::Long);
  tulajdonos.add("nev", FieldType::Alpha, 60);
  tulajdonos.add("cim", FieldType::Alpha, 80);
  tulajdonos.add("telefon", FieldType::Alpha, 20);
  tulajdonos.add("adoszam", FieldType::Alpha, 20);
  tulajdonos.add("megj", FieldType::Alpha, 255);
  w.table("tulajdonos", tulajdonos, 1, 1, [&](Row& r, std::uint64_t) {
    r.integer("tulajdonos", 1);
    r.text("nev", "Kalvon Optika Kft.");
    r.text("cim", "1051 Budapest, Október 6. utca 12.");
    r.text("telefon", "+36 1 555 1234");
    r.text("adoszam", "12345678-2-41");
    r.text("megj", kAllAccents);
  });

  Layout ugyfel;
  ugyfel.add("ugyfel", FieldType::Long);
  ugyfel.add("ugyfel_nev", FieldType::Alpha, 60);
  ugyfel.add("irsz", FieldType::Alpha, 4);
  ugyfel.add("varos", FieldType::Alpha, 40);
  ugyfel.add("cim", FieldType::Alpha, 60);
  ugyfel.add("telefon", FieldType::Alpha, 20);
  ugyfel.add("mobil", FieldType::Alpha, 20);
  ugyfel.add("email", FieldType::Alpha, 50);
  ugyfel.add("csoport", FieldType::Long);
  ugyfel.add("cimke", FieldType::Long);
  ugyfel.add("dat_felvitel", FieldType::Date);
  ugyfel.add("dat_utolso", FieldType::Date);
  ugyfel.add("dat_figyelmeztet", FieldType::Date);
  ugyfel.add("megj", FieldType::Alpha, 100);
  if (current) {
    ugyfel.add("szuldatum", FieldType::Alpha, 10);
    ugyfel.add("keret", FieldType::Alpha, 20);
    ugyfel.add("keretszam", FieldType::Alpha, 20);
  }
  w.table("ugyfel", ugyfel, 1, n, [&](Row& r, std::uint64_t i) {
    const std::string name = std::string(rnd.pick(kSurnames)) + " " + rnd.pick(kGivenNames);
    const int town = rnd.below(std::size(kTowns));
    r.integer("ugyfel", i + 1);
    r.text("ugyfel_nev", name);
    r.text("irsz", std::to_string(1000 + town * 487 % 9000));
    r.text("varos", kTowns[town]);
    r.text("cim", std::string(rnd.pick(kStreets)) + " " + std::to_string(1 + rnd.below(120)) + ".");
    if (rnd.below(3)) r.text("telefon", phone(rnd, "06-1-"));
    r.text("mobil", phone(rnd, "06-30-"));
    if (rnd.below(2)) r.text("email", "ugyfel" + std::to_string(i + 1) + "@pelda.hu");
    r.integer("csoport", 1 + rnd.below(std::size(kGroups)));
    r.integer("cimke", 1 + rnd.below(std::size(kLabels)));
    const std::int32_t first = today - rnd.below(7000);
    r.date("dat_felvitel", first);
    // The last visit falls between the first one and today. The + 1 includes today and keeps the
    // range positive: a client added today gives below(1), which is 0.
    r.date("dat_utolso", first + rnd.below(today - first + 1));
    if (rnd.below(2)) r.date("dat_figyelmeztet", today + rnd.below(730));
    if (rnd.below(10) == 0) r.text("megj", "Érzékeny szem, óvatosan a lencsékkel");
    int y = 0, m = 0, d = 0;
    // Born between 6570 and 26569 days before the fixed day, so roughly 18 to 72 years old.
    paradox::dateFromDays(today - 6570 - rnd.below(20000), y, m, d);
    char birth[16];
    // Fixed width with the year first, so that the text sorts in date order in the index on
    // szuldatum. It takes exactly the field's 10 characters.
    std::snprintf(birth, sizeof birth, "%04d.%02d.%02d", y, m, d);
    r.text("szuldatum", birth);
    // One draw decides for both fields, so a client has a frame and its number together or
    // neither.
    if (rnd.below(2)) {
      r.text("keret", rnd.pick(kFrameBrands));
      r.text("keretszam", std::to_string(10000 + rnd.below(90000)));
    }
  });
  w.index2("ugyfel", "idx_ugyfel_nev", "ugyfel_nev");
  w.index2("ugyfel", "idx_telefon", "telefon");
  w.index2("ugyfel", "idx_mobil", "mobil");
  w.index2("ugyfel", "idx_dat_utolso", "dat_utolso");
  w.index2("ugyfel", "idx_dat_figyelmeztet", "dat_figyelmeztet");
  // The old layout has no szuldatum field to index.
  if (current) w.index2("ugyfel", "idx_szuldatum", "szuldatum");

  // Contact lenses: every fifth client, two rows (left and right).
  const std::uint64_t lensClients = std::max<std::uint64_t>(n / 5, 1);
  Layout ugyfel_k;
  ugyfel_k.add("ugyfel", FieldType::Long);
  ugyfel_k.add("kulcs", FieldType::Long);
  ugyfel_k.add("datum", FieldType::Date);
  ugyfel_k.add("oldal", FieldType::Alpha, 5);
  ugyfel_k.add("sph", FieldType::Alpha, 10);
  ugyfel_k.add("cyl", FieldType::Alpha, 10);
  ugyfel_k.add("lencsemarka", FieldType::Long);
  if (current) {
    ugyfel_k.add("ax", FieldType::Alpha, 10);
    ugyfel_k.add("bc", FieldType::Alpha, 10);
    ugyfel_k.add("dia", FieldType::Alpha, 10);
  }
  w.table("ugyfel_k", ugyfel_k, 2, lensClients * 2, [&](Row& r, std::uint64_t i) {
    // Rows 0 and 1 belong to client 1, rows 2 and 3 to client 6, and so on. With 1000 clients the
    // last pair is client 996, so the remainder never wraps and the keys keep rising.
    r.integer("ugyfel", 1 + (i / 2) * 5 % n);
    r.integer("kulcs", i % 2 + 1);
    r.date("datum", today - rnd.below(1500));
    r.text("oldal", i % 2 ? "jobb" : "bal");
    r.text("sph", diopter(rnd));
    r.text("cyl", diopter(rnd));
    r.integer("lencsemarka", 1 + rnd.below(std::size(kLensBrands)));
    r.text("ax", std::to_string(rnd.below(180)));
    r.text("bc", "8." + std::to_string(4 + rnd.below(6)));
    r.text("dia", "14." + std::to_string(rnd.below(5)));
  });

  Layout ugyfel_k_tip;
  ugyfel_k_tip.add("ugyfel", FieldType::Long);
  ugyfel_k_tip.add("tipus", FieldType::Alpha, 50);
  ugyfel_k_tip.add("viselesi_ido", FieldType::Alpha, 30);
  w.table("ugyfel_k_tip", ugyfel_k_tip, 1, lensClients, [&](Row& r, std::uint64_t i) {
    // The same clients as in ugyfel_k, one row each.
    r.integer("ugyfel", 1 + i * 5 % n);
    r.text("tipus", rnd.below(2) ? "Havi cserélhető" : "Napi eldobható");
    r.text("viselesi_ido", rnd.below(2) ? "Egész nap" : "Alkalmanként");
  });

  // Glasses prescriptions: every second client, left and right.
  const std::uint64_t glassClients = std::max<std::uint64_t>(n / 2, 1);
  // All the glasses tables share this one layout, also in the old database, where the table it is
  // named after is not created.
  Layout prescription = schemaLayout("ugyfel_sz_egyeb");
  const std::vector<std::string> glassTables =
      current ? std::vector<std::string>{"ugyfel_sz_kozel", "ugyfel_sz_tavol", "ugyfel_sz_egyeb"}
              : std::vector<std::string>{"ugyfel_sz_kozel", "ugyfel_sz_tavol"};
  for (const auto& name : glassTables) {
    w.table(name, prescription, 2, glassClients * 2, [&](Row& r, std::uint64_t i) {
      // Each pair of rows moves on by two clients: 1, 3, 5, up to 999 of 1000. As with the contact
      // lenses, the remainder does not wrap, so the order holds.
      r.integer("ugyfel", 1 + (i / 2) * 2 % n);
      r.integer("kulcs", i % 2 + 1);
      r.text("oldal", i % 2 ? "jobb" : "bal");
      r.text("sph", diopter(rnd));
      r.text("cyl", diopter(rnd));
      r.text("ax", std::to_string(rnd.below(180)));
      r.text("prism", rnd.below(8) ? "" : "0.5");
      r.text("pd", std::to_string(28 + rnd.below(8)));
    });
  }

  Layout szemuveg = schemaLayout("ugyfel_szemuveg");
  // The fill function below still draws a lens type for the old layout; Row drops it for want of
  // the field.
  if (!current) szemuveg.remove("lencsetipus");
  w.table("ugyfel_szemuveg", szemuveg, 2, n, [&](Row& r, std::uint64_t i) {
    r.integer("ugyfel", i + 1);
    r.text("szemuveg",
           std::string(rnd.pick(kFrameBrands)) + " " + std::to_string(100 + rnd.below(900)));
    r.text("lencsetipus", rnd.pick(kLensTypes));
  });

  if (current) {
    for (const char* name : {"mlaptipus", "statusz"}) {
      const auto& def = schemaTable(name);
      // These two tables are made by SQL and bypass Writer::table, so the progress has to be
      // counted and reported here.
      if (opt.onTable) opt.onTable(name, ++w.index, w.total);
      std::string create;
      // The lines are joined into one statement and run as a whole; the lookup statements follow
      // one at a time, since they need the table to exist.
      for (const auto& line : def.createLines()) create += line + "\r\n";
      paradox::executeSql(paradox::FileSystem::real(), dir, create, kHungarian);
      for (const auto& st : def.lookupStatements())
        paradox::executeSql(paradox::FileSystem::real(), dir, st, kHungarian);
    }
  }
}

}  // namespace kalvon
