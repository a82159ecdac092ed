// An index as a program asks for one to be built: its name, its fields, its
// options and which of its fields run backwards, as the data-access
// components' TIndexDef named them. The one definition from a caller's list
// of indexes (the maintenance's rebuild list) down to the builder; the
// builder resolves it against a table's header into the definition its
// files store (SecondaryIndexDef).
#pragma once

#include <string>
#include <vector>

namespace paradox {

// TIndexOptions as a bit set, with the original values.
enum IndexOption : unsigned {
  ixPrimary = 1u << 0,
  ixUnique = 1u << 1,
  ixDescending = 1u << 2,
  ixCaseInsensitive = 1u << 3,
  ixExpression = 1u << 4,
  ixNonMaintained = 1u << 5,
};
using IndexOptions = unsigned;

struct IndexDef {
  std::string Name;    // empty for the primary index
  std::string Fields;  // the fields in key order, separated by ';'
  IndexOptions Options = 0;
  std::string DescFields;  // those of Fields whose values run backwards, separated by ';'
};

// The names in a ';'-separated list of fields, in order; an empty list
// gives none. Throws EDBEngineError when a name in it is empty ("a;;b").
std::vector<std::string> indexFieldNames(const std::string& fields);

}  // namespace paradox
