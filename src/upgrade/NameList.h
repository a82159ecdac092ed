// Look-up of table and field names the way the version change does it: the
// names the engine lists are upper-cased, and a name is present when one of
// them equals it as a whole, letter case ignored ("KERET" does not match
// "KERETSZAM").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvon::upgrade {

// Upper-cases UTF-8 text: ASCII letters and the accented letters of the
// Latin-1 and Latin Extended-A ranges (so "ő" becomes "Ő", "ű" becomes "Ű"),
// and Greek and Cyrillic basic letters. Everything else, bytes that are not
// valid UTF-8 included, is copied unchanged.
std::string UpperCaseName(std::string_view name);

// Upper-cases every line of the list in place.
void UpperCaseNames(std::vector<std::string>& names);

// Whether one line of an upper-cased list equals `name` with case ignored.
bool ContainsName(const std::vector<std::string>& upperCasedNames, std::string_view name);

}  // namespace kalvon::upgrade
