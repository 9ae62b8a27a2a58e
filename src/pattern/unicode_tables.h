// The layout of the compiled-in Unicode data. The data itself is written at
// build time by tools/gen_unicode_tables.cpp from the build machine's Unicode
// library into unicode_tables.cpp in the build folder; the worker reads it
// and needs no Unicode library at run time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qn::unicode::tables {

// A run of inclusive code-point ranges in RANGES: lo, hi, lo, hi, ...
struct RangeList {
  std::uint32_t offset;  // index of the first range (not of the first number)
  std::uint32_t count;   // number of ranges
};

// A name under loose matching (ASCII lower case, no ' ', '_', '-' or ASCII
// white space) and what it names. Each name table is sorted by key.
struct Name {
  const char* key;
  std::uint16_t index;
};

// The values of an enumerated property: one set per value.
struct ValueTable {
  const Name* names;           // value names and aliases -> index into sets/codes
  std::uint32_t name_count;
  const RangeList* sets;       // the code points that have each value
  const std::int32_t* codes;   // the property's own number of each value
  std::uint32_t value_count;
};

enum class Kind : std::uint8_t {
  Binary,            // one set: the code points that have the property
  Enumerated,        // one set per value
  GeneralCategory,   // values are categories and category groups (L, LC, ...)
  ScriptExtensions,  // values are script names; sets are script extensions
};

struct Property {
  Kind kind;
  std::int32_t code;          // the property's number in the generating library
  RangeList set;              // Binary only
  const ValueTable* values;   // the others
};

extern const char UNICODE_VERSION[];
extern const std::uint32_t RANGES[];
extern const Property PROPERTIES[];
extern const std::uint32_t PROPERTY_COUNT;
extern const Name PROPERTY_NAMES[];  // -> index into PROPERTIES
extern const std::uint32_t PROPERTY_NAME_COUNT;

// \w: Alphabetic + Mark + Decimal_Number + Connector_Punctuation +
// Join_Control, merged once here rather than at every start.
extern const RangeList WORD_SET;

// The value tables that a bare \p{name} consults, in this order.
extern const ValueTable GENERAL_CATEGORY_VALUES;
extern const ValueTable SCRIPT_EXTENSIONS_VALUES;

// Simple case folding: every code point that shares its folding with at
// least one other, sorted, each with the next member of its orbit (the last
// member points back to the first).
struct FoldLink {
  std::uint32_t cp;
  std::uint32_t next;
};
extern const FoldLink FOLD_LINKS[];
extern const std::uint32_t FOLD_LINK_COUNT;

// Loose matching of property names and values: ASCII case, ' ', '_', '-' and
// ASCII white space do not count. Both the generator (to write the keys) and
// the lookups (to find them) use this one rule.
inline std::string loose_key(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '_' || c == '-' || (c >= '\t' && c <= '\r')) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

}  // namespace qn::unicode::tables
