// Sets of Unicode scalar values as sorted range lists, and the Unicode data
// the regular-expression front end needs: property classes by name, the
// Perl classes with their Unicode meaning, ASCII classes, and the simple
// case-folding closure. The data is generated at build time from the build
// machine's Unicode library and compiled in; nothing here is hand-kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::unicode {

struct Range {
  char32_t lo;
  char32_t hi;  // inclusive
  bool operator==(const Range&) const = default;
};

// Sorted, disjoint, non-adjacent ranges of scalar values (no surrogates).
using CodeSet = std::vector<Range>;

constexpr char32_t MAX_SCALAR = 0x10FFFF;

// Sorts and merges arbitrary ranges and drops the surrogate block.
void normalize(CodeSet& set);

CodeSet set_union(const CodeSet& a, const CodeSet& b);
CodeSet set_intersection(const CodeSet& a, const CodeSet& b);
CodeSet set_difference(const CodeSet& a, const CodeSet& b);
CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b);
// All scalar values not in `a`.
CodeSet set_complement(const CodeSet& a);
bool set_contains(const CodeSet& set, char32_t cp);
CodeSet all_scalars();

// \d, \s, \w with their Unicode meanings: Decimal_Number; White_Space;
// Alphabetic + Mark + Decimal_Number + Connector_Punctuation + Join_Control.
const CodeSet& digit_set();
const CodeSet& space_set();
const CodeSet& word_set();
bool is_word_char(char32_t cp);

// The body of \p{..}: a general category, a script (meaning its script
// extensions), a binary property, or name=value / name:value; long and
// short names, matched loosely (case, spaces, '_' and '-' ignored).
// nullopt when the name or value is unknown.
std::optional<CodeSet> property_set(std::string_view body);

// The identity of a \p{..} body under loose matching: two bodies with the
// same key name the same set.
std::string property_key(std::string_view body);

// The ASCII classes of [[:name:]]; nullopt for an unknown name.
std::optional<CodeSet> ascii_class(std::string_view name);

// Adds to `set` every scalar value that simple case folding makes equal to
// a member.
CodeSet case_fold_closure(const CodeSet& set);

// The case-folding orbit of `cp` (itself alone when it has no other case).
std::vector<char32_t> case_orbit(char32_t cp);

// The version of the Unicode data compiled in, such as "15.0".
const char* unicode_version();

}  // namespace qn::unicode
