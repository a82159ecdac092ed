// Reading the default database folder from Kalvon.ini.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/IniFile.h"
#include "paradox/platform/Paths.h"
#include "support/TempDir.h"

namespace kalvon {
namespace {

std::string ReadFrom(const test::TempDir& dir, const std::string& bytes) {
  const std::string path = dir.file("Kalvon.ini");
  std::ofstream(path, std::ios::binary) << bytes;
  return ReadIniString(path, "Alapertek", "Utvonal", "DEF");
}

std::string Repeat(const std::string& s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(ReadIniString, Rules) {
  const struct {
    const char* name;
    std::string file;
    std::string expected;
  } cases[] = {
      {"plain CR LF", "[Alapertek]\r\nUtvonal=/srv/data\r\n", "/srv/data"},
      {"no final newline", "[Alapertek]\nUtvonal=/srv/data", "/srv/data"},
      {"names in any case", "[aLAPERTEK]\nUTVONAL=x\n", "x"},
      {"blanks around names and value", "  [ Alapertek ]  \n\t Utvonal \t=  /a b \t\r\n", "/a b"},
      {"present but empty", "[Alapertek]\nUtvonal=\n", ""},
      {"present, blanks only", "[Alapertek]\nUtvonal=   \r\n", ""},
      {"quoted value", "[Alapertek]\nUtvonal=\" /a b \"\n", " /a b "},
      {"lone quote kept", "[Alapertek]\nUtvonal=\"/a\n", "\"/a"},
      {"trailing slash kept", "[Alapertek]\nUtvonal=/srv/data/\n", "/srv/data/"},
      {"missing section", "[Masik]\nUtvonal=x\n", "DEF"},
      {"key in another section", "[Masik]\nUtvonal=x\n[Alapertek]\nMas=y\n", "DEF"},
      {"section ends at the next one", "[Alapertek]\n[Masik]\nUtvonal=x\n", "DEF"},
      {"comment line", "[Alapertek]\n; Utvonal=x\n;Utvonal=y\n", "DEF"},
      {"line without =", "[Alapertek]\nUtvonal\nUtvonal=z\n", "z"},
      {"first occurrence wins", "[Alapertek]\nUtvonal=a\nUtvonal=b\n", "a"},
      {"similar key", "[Alapertek]\nUtvonal2=a\nXUtvonal=b\n", "DEF"},
      {"empty file", "", "DEF"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[Alapertek]\nUtvonal=/adatok/Ügyfél ő\n", "/adatok/Ügyfél ő"},
      {"UTF-8 without BOM", "[Alapertek]\nUtvonal=/adatok/ŐRZŐ\n", "/adatok/ŐRZŐ"},
      {"code page 1250", "[Alapertek]\r\nUtvonal=/adatok/\xDCgyf\xE9l \xF5\xD5\xFB\xDB\x8A\r\n",
       "/adatok/Ügyfél őŐűŰŠ"},
  };
  test::TempDir dir;
  for (const auto& c : cases) EXPECT_EQ(ReadFrom(dir, c.file), c.expected) << c.name;
}

TEST(ReadIniString, MissingOrUnreadableFileGivesDefault) {
  test::TempDir dir;
  EXPECT_EQ(ReadIniString(dir.file("none.ini"), "Alapertek", "Utvonal", "DEF"), "DEF");
  EXPECT_EQ(ReadIniString(dir.path(), "Alapertek", "Utvonal", "DEF"), "DEF");  // a folder
}

TEST(ReadIniString, ValueCutAt2047Characters) {
  const struct {
    const char* name;
    std::string value;  // as stored in the file
    std::string unit;   // one character of the expected value, in UTF-8
  } cases[] = {
      {"ASCII", std::string(3000, 'a'), "a"},
      {"UTF-8", Repeat("ő", 3000), "ő"},
      {"code page 1250", std::string(3000, '\xF5'), "ő"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(ReadFrom(dir, "[Alapertek]\nUtvonal=" + c.value + "\n"), Repeat(c.unit, 2047))
        << c.name;
    EXPECT_EQ(ReadFrom(dir, "[Alapertek]\nUtvonal=" + c.value.substr(0, 2047 * c.unit.size())),
              Repeat(c.unit, 2047))
        << c.name << ", exactly 2047";
  }
}

TEST(ReadIniString, HugeLinesAreSkippedOrCut) {
  test::TempDir dir;
  const std::string huge(24 * 1024 * 1024, 'x');
  EXPECT_EQ(ReadFrom(dir, huge + "\n[Alapertek]\nUtvonal=/ok\n"), "/ok");
  EXPECT_EQ(ReadFrom(dir, "[Alapertek]\nUtvonal=" + huge), std::string(2047, 'x'));
  // A UTF-8 line cut at the line limit in the middle of a character is
  // still read as UTF-8.
  EXPECT_EQ(ReadFrom(dir, "[Alapertek]\nUtvonal= " + Repeat("ő", 8 * 1024 * 1024)),
            Repeat("ő", 2047));
  EXPECT_EQ(ReadFrom(dir, "[Alapertek]\nUtvonal=\"" + huge), "\"" + std::string(2046, 'x'));
}

TEST(ReadDefaultDatabaseFolder, IniBesideTheProgramElseData) {
  test::TempDir dir;
  // The program folder and "Data", joined with the system's separator.
  const std::string data = dir.path() + paradox::kPathSeparator + "Data";
  EXPECT_EQ(ReadDefaultDatabaseFolder(dir.path()), data);
  std::ofstream(dir.file("Kalvon.ini")) << "[Alapertek]\nUtvonal=/nincs/ilyen\n";
  EXPECT_EQ(ReadDefaultDatabaseFolder(dir.path()), "/nincs/ilyen");
  std::ofstream(dir.file("Kalvon.ini")) << "[Alapertek]\nUtvonal=\n";
  EXPECT_EQ(ReadDefaultDatabaseFolder(dir.path()), "");
}

}  // namespace
}  // namespace kalvon
