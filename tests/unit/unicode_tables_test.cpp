// The compiled-in Unicode tables against ICU, at test time: every table,
// every name and alias, the lookups built on them, and the case-folding
// orbits of every code point. ICU is linked by this test only.
#include "pattern/unicode_sets.h"
#include "pattern/unicode_tables.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/concat.h"

namespace qn::unicode {
namespace {

using testing_support::concat;

namespace t = tables;

// Upper bound on the name-choice indices tried by icu_property_names and icu_value_names; a choice
// with no name gives null and is skipped, so a bound above ICU's real count only costs extra
// calls.
constexpr int NAME_CHOICES = 10;

// Copies a USet's ranges, in ICU's item order, into a CodeSet with one Range per item;
// uset_getItem returns nonzero for a string item, so strings and failed reads are dropped and only
// code-point ranges remain.
CodeSet icu_items(const USet* s) {
  CodeSet out;
  for (int32_t i = 0; i < uset_getItemCount(s); ++i) {
    UChar32 lo = 0, hi = 0;
    UErrorCode err = U_ZERO_ERROR;
    if (uset_getItem(s, i, &lo, &hi, nullptr, 0, &err) == 0 && U_SUCCESS(err)) {
      out.push_back({static_cast<char32_t>(lo), static_cast<char32_t>(hi)});
    }
  }
  return out;
}

// ICU's set for one property value, unnormalized (as the generator saw it).
CodeSet icu_raw(UProperty p, int32_t v) {
  USet* s = uset_openEmpty();
  UErrorCode err = U_ZERO_ERROR;
  uset_applyIntPropertyValue(s, p, v, &err);
  // A failure is reported with the property and value but does not stop the read, so the caller
  // still compares whatever set came back.
  EXPECT_TRUE(U_SUCCESS(err)) << p << "=" << v;
  CodeSet out = icu_items(s);
  uset_close(s);
  return out;
}

// The normalized form of icu_raw, used where the result is compared with what a lookup returns
// rather than with a raw table.
CodeSet icu_set(UProperty p, int32_t v) {
  CodeSet s = icu_raw(p, v);
  normalize(s);
  return s;
}

// RANGES is a flat array of bounds: range j has lo at 2*j and hi at 2*j+1, so offset 5 and count 2
// read RANGES[10..13]; the list is left unnormalized so it can match icu_raw item for item.
CodeSet table_raw(t::RangeList list) {
  CodeSet out;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    out.push_back({t::RANGES[2 * (list.offset + i)], t::RANGES[2 * (list.offset + i) + 1]});
  }
  return out;
}

// Gathers every name ICU gives the property, in choice order; a name that repeats under two
// choices appears twice, and the last entry is what SCOPED_TRACE shows below.
std::vector<std::string> icu_property_names(UProperty p) {
  std::vector<std::string> out;
  for (int c = 0; c < NAME_CHOICES; ++c) {
    if (const char* n = u_getPropertyName(p, static_cast<UPropertyNameChoice>(c))) out.push_back(n);
  }
  return out;
}

std::vector<std::string> icu_value_names(UProperty p, int32_t v) {
  std::vector<std::string> out;
  for (int c = 0; c < NAME_CHOICES; ++c) {
    if (const char* n = u_getPropertyValueName(p, v, static_cast<UPropertyNameChoice>(c))) out.push_back(n);
  }
  return out;
}

// A linear scan with an exact key compare, so it does not rely on the table being sorted; the
// caller must pass a loose key, and the first match wins.
const t::Name* find(const t::Name* names, std::uint32_t n, const std::string& key) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (key == names[i].key) return &names[i];
  }
  return nullptr;
}

// The property whose value names a value table's names are.
UProperty value_name_property(const t::Property& p) {
  // Category value names are looked up under the mask property, and script-extension values by
  // Script names; any other kind names values under its own code.
  if (p.kind == t::Kind::GeneralCategory) return UCHAR_GENERAL_CATEGORY_MASK;
  if (p.kind == t::Kind::ScriptExtensions) return UCHAR_SCRIPT;
  return static_cast<UProperty>(p.code);
}

TEST(UnicodeTables, VersionIsIcus) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  // Major.minor, with a micro part only when it is nonzero: {15,1,0} gives "15.1" and {6,3,2}
  // gives "6.3.2".
  std::string expect = std::to_string(v[0]) + "." + std::to_string(v[1]);
  if (v[2] != 0) expect += concat({".", std::to_string(v[2])});
  EXPECT_EQ(unicode_version(), expect);
}

TEST(UnicodeTables, NameTablesAreSortedLooseKeys) {
  auto check = [](const t::Name* names, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // Each stored key must already be in loose form, and the strict less-than on std::string
      // (bytewise) also rules out duplicate keys.
      EXPECT_EQ(t::loose_key(names[i].key), names[i].key);
      if (i > 0) {
        EXPECT_LT(std::string(names[i - 1].key), names[i].key);
      }
    }
  };
  check(t::PROPERTY_NAMES, t::PROPERTY_NAME_COUNT);
  for (std::uint32_t i = 0; i < t::PROPERTY_COUNT; ++i) {
    if (const t::ValueTable* v = t::PROPERTIES[i].values) check(v->names, v->name_count);
  }
  // Starting at 1 lets an empty or one-entry fold table pass; strict order means no code point has
  // two links.
  for (std::uint32_t i = 1; i < t::FOLD_LINK_COUNT; ++i) EXPECT_LT(t::FOLD_LINKS[i - 1].cp, t::FOLD_LINKS[i].cp);
}

// Every binary and enumerated property ICU knows is in the tables, and so
// are the category mask and script extensions.
TEST(UnicodeTables, EveryPropertyIsPresent) {
  std::vector<int32_t> expect;
  for (int p = UCHAR_BINARY_START; p < UCHAR_BINARY_LIMIT; ++p) {
    // Only properties with at least one ICU name are expected, so reserved slots in ICU's
    // numbering are left out.
    if (!icu_property_names(static_cast<UProperty>(p)).empty()) expect.push_back(p);
  }
  for (int p = UCHAR_INT_START; p < UCHAR_INT_LIMIT; ++p) {
    if (!icu_property_names(static_cast<UProperty>(p)).empty()) expect.push_back(p);
  }
  expect.push_back(UCHAR_GENERAL_CATEGORY_MASK);
  expect.push_back(UCHAR_SCRIPT_EXTENSIONS);
  std::vector<int32_t> got;
  for (std::uint32_t i = 0; i < t::PROPERTY_COUNT; ++i) got.push_back(t::PROPERTIES[i].code);
  // Sorting both sides makes the order of PROPERTIES irrelevant, while a duplicate entry still
  // makes the vectors differ.
  std::sort(expect.begin(), expect.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expect);
}

TEST(UnicodeTables, PropertyNamesMatchIcu) {
  for (std::uint32_t i = 0; i < t::PROPERTY_NAME_COUNT; ++i) {
    const t::Name& n = t::PROPERTY_NAMES[i];
    // One direction: each table name resolves in ICU to its own property's code.
    EXPECT_EQ(u_getPropertyEnum(n.key), t::PROPERTIES[n.index].code) << n.key;
  }
  for (std::uint32_t i = 0; i < t::PROPERTY_COUNT; ++i) {
    for (const std::string& name : icu_property_names(static_cast<UProperty>(t::PROPERTIES[i].code))) {
      // The other direction: each ICU name, put in loose form, must land on this same table index.
      const t::Name* n = find(t::PROPERTY_NAMES, t::PROPERTY_NAME_COUNT, t::loose_key(name));
      ASSERT_NE(n, nullptr) << name;
      EXPECT_EQ(n->index, i) << name;
    }
  }
}

// Every set and every value name of every property, both ways.
TEST(UnicodeTables, SetsAndValueNamesMatchIcu) {
  for (std::uint32_t i = 0; i < t::PROPERTY_COUNT; ++i) {
    const t::Property& p = t::PROPERTIES[i];
    SCOPED_TRACE(icu_property_names(static_cast<UProperty>(p.code)).back());
    if (p.kind == t::Kind::Binary) {
      // A binary property's set is ICU's set for value 1 (true), compared raw.
      EXPECT_EQ(table_raw(p.set), icu_raw(static_cast<UProperty>(p.code), 1));
      continue;
    }
    // Names and sets come from different ICU properties for script extensions (Script names, SCX
    // sets) and both from the mask for the general category.
    const UProperty names_of = value_name_property(p);
    const UProperty sets_of = p.kind == t::Kind::GeneralCategory ? UCHAR_GENERAL_CATEGORY_MASK
                                                                 : static_cast<UProperty>(p.code);
    const t::ValueTable& v = *p.values;
    for (std::uint32_t k = 0; k < v.value_count; ++k) {
      EXPECT_EQ(table_raw(v.sets[k]), icu_raw(sets_of, v.codes[k])) << "value " << v.codes[k];
      for (const std::string& name : icu_value_names(names_of, v.codes[k])) {
        const t::Name* n = find(v.names, v.name_count, t::loose_key(name));
        ASSERT_NE(n, nullptr) << name;
        // Codes are compared rather than indices because several names can share one value.
        EXPECT_EQ(v.codes[n->index], v.codes[k]) << name;
      }
    }
    for (std::uint32_t k = 0; k < v.name_count; ++k) {
      // Reverse check: every table value name resolves in ICU to the code its index points at.
      EXPECT_EQ(u_getPropertyValueEnum(names_of, v.names[k].key), v.codes[v.names[k].index]) << v.names[k].key;
    }
    // No named value is missing (the category groups are checked through
    // the names above: each is a name ICU gives a mask).
    if (p.kind != t::Kind::GeneralCategory) {
      std::size_t named = 0;
      // Counts the values in ICU's min..max range that have any name; an equal count together with
      // the checks above means no named value is absent from the table.
      for (int32_t val = u_getIntPropertyMinValue(names_of); val <= u_getIntPropertyMaxValue(names_of); ++val) {
        if (!icu_value_names(names_of, val).empty()) ++named;
      }
      EXPECT_EQ(v.value_count, named);
    }
  }
}

// What the lookups meant when they asked ICU directly: a bare name is a
// category, else a script (its extensions), else a binary property; a pair
// names a property and one of its values.
std::optional<CodeSet> icu_single(const std::string& name) {
  // Order matters: a name that is both a category and a script resolves as the category, exactly
  // as the lookups are meant to.
  const int32_t gc = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, name.c_str());
  if (gc != UCHAR_INVALID_CODE) return icu_set(UCHAR_GENERAL_CATEGORY_MASK, gc);
  const int32_t sc = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
  if (sc != UCHAR_INVALID_CODE) return icu_set(UCHAR_SCRIPT_EXTENSIONS, sc);
  const UProperty p = u_getPropertyEnum(name.c_str());
  if (p >= UCHAR_BINARY_START && p < UCHAR_BINARY_LIMIT) return icu_set(p, 1);
  return std::nullopt;
}

std::optional<CodeSet> icu_pair(const std::string& name, const std::string& value) {
  UProperty p = u_getPropertyEnum(name.c_str());
  if (p == UCHAR_INVALID_CODE) return std::nullopt;
  UProperty names_of = p, sets_of = p;
  // Both category properties go through the mask so group values such as L resolve; a binary or
  // numeric property returns nullopt, which is why the White_Space=no case below builds its own
  // expectation.
  if (p == UCHAR_GENERAL_CATEGORY || p == UCHAR_GENERAL_CATEGORY_MASK) {
    names_of = sets_of = UCHAR_GENERAL_CATEGORY_MASK;
  } else if (p == UCHAR_SCRIPT_EXTENSIONS) {
    names_of = UCHAR_SCRIPT;
  } else if (!(p >= UCHAR_INT_START && p < UCHAR_INT_LIMIT)) {
    return std::nullopt;
  }
  const int32_t v = u_getPropertyValueEnum(names_of, value.c_str());
  if (v == UCHAR_INVALID_CODE) return std::nullopt;
  return icu_set(sets_of, v);
}

// The same name as a host might write it: case, spaces, '_' and '-' vary.
std::vector<std::string> spellings(const std::string& name) {
  // Four forms of one name: "Greek" gives "Greek", "GREEK", " Greek\t" and "g-r-e-e-k-"; the index
  // order is relied on at the pair loop.
  std::string upper = name, spaced = name, dashed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  for (char c : name) {
    dashed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    dashed.push_back('-');
  }
  return {name, upper, " " + spaced + "\t", dashed};
}

TEST(UnicodeTables, LookupsAgreeWithIcuForEveryAlias) {
  // Names that only some spellings, or none, should resolve; whatever icu_single says for them is
  // the expected answer, nullopt included.
  std::vector<std::string> singles = {"NoSuchThing", "Latn2", "L&", "isL", "In_Greek"};
  for (int32_t m = 0; m < U_CHAR_CATEGORY_COUNT; ++m) {
    for (const auto& n : icu_value_names(UCHAR_GENERAL_CATEGORY_MASK, U_MASK(m))) singles.push_back(n);
  }
  // The group masks add the multi-category names (such as L or LC) to the one-bit category names
  // gathered above.
  for (int32_t m : {U_GC_C_MASK, U_GC_L_MASK, U_GC_LC_MASK, U_GC_M_MASK, U_GC_N_MASK, U_GC_P_MASK, U_GC_S_MASK,
                    U_GC_Z_MASK}) {
    for (const auto& n : icu_value_names(UCHAR_GENERAL_CATEGORY_MASK, m)) singles.push_back(n);
  }
  std::size_t pairs = 0;
  for (std::uint32_t i = 0; i < t::PROPERTY_COUNT; ++i) {
    const t::Property& p = t::PROPERTIES[i];
    const auto prop_names = icu_property_names(static_cast<UProperty>(p.code));
    if (p.kind == t::Kind::Binary) {
      for (const auto& n : prop_names) singles.push_back(n);
      continue;
    }
    const UProperty names_of = value_name_property(p);
    for (std::uint32_t k = 0; k < p.values->value_count; ++k) {
      const auto value_names = icu_value_names(names_of, p.values->codes[k]);
      // A script's value names also serve as bare names, because icu_single reads a bare script
      // name as its extensions.
      if (p.kind == t::Kind::ScriptExtensions) singles.insert(singles.end(), value_names.begin(), value_names.end());
      for (const auto& pn : prop_names) {
        for (const auto& vn : value_names) {
          // The counter rotates spellings: property form pairs%4 and value form (pairs/4)%4, so
          // each run of 16 pairs covers all 16 combinations, e.g. pairs=6 gives property form 2
          // and value form 1.
          const std::string pv = spellings(pn)[pairs % 4], vv = spellings(vn)[(pairs / 4) % 4];
          ++pairs;
          SCOPED_TRACE(pv + "=" + vv);
          const std::optional<CodeSet> want = icu_pair(pv, vv);
          // ICU must accept the varied spelling itself, else the expected set would be missing;
          // ASSERT stops the test there.
          ASSERT_TRUE(want.has_value());
          EXPECT_EQ(property_set(pv + "=" + vv), want);
          EXPECT_EQ(property_set(pv + ":" + vv), want);
        }
      }
    }
  }
  for (const auto& name : singles) {
    for (const auto& spelled : spellings(name)) {
      SCOPED_TRACE(spelled);
      EXPECT_EQ(property_set(spelled), icu_single(spelled));
    }
  }
  // A binary property set to no is the complement of its true set.
  EXPECT_EQ(property_set("White_Space=no"), set_complement(icu_set(UCHAR_WHITE_SPACE, 1)));
  EXPECT_EQ(property_set("sc=NoSuchScript"), std::nullopt);
  EXPECT_EQ(property_set("nv=1"), std::nullopt);  // a numeric property is not a class
}

TEST(UnicodeTables, PerlClassesMatchIcu) {
  EXPECT_EQ(digit_set(), icu_set(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK));
  EXPECT_EQ(space_set(), icu_set(UCHAR_WHITE_SPACE, 1));
  CodeSet word = icu_set(UCHAR_ALPHABETIC, 1);
  // The word class is Alphabetic together with all marks, decimal digits, connector punctuation
  // and Join_Control.
  for (int32_t m : {U_GC_M_MASK, U_GC_ND_MASK, U_GC_PC_MASK}) word = set_union(word, icu_set(UCHAR_GENERAL_CATEGORY_MASK, m));
  word = set_union(word, icu_set(UCHAR_JOIN_CONTROL, 1));
  EXPECT_EQ(word_set(), word);
}

// Every scalar value's orbit is exactly the values with the same simple
// folding; ICU is asked about every code point, not only the cased ones.
TEST(UnicodeTables, CaseOrbitsMatchIcuForEveryCodePoint) {
  std::map<UChar32, std::vector<char32_t>> by_fold;
  // Groups every scalar value by its simple fold; since c rises, each group is in ascending order,
  // which is the order case_orbit must return. Surrogates are skipped because they are not scalar
  // values.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    by_fold[u_foldCase(c, U_FOLD_CASE_DEFAULT)].push_back(static_cast<char32_t>(c));
  }
  for (const auto& [fold, orbit] : by_fold) {
    // ASSERT stops at the first mismatch instead of logging one failure per code point.
    for (char32_t c : orbit) ASSERT_EQ(case_orbit(c), orbit) << std::hex << static_cast<std::uint32_t>(c);
  }
  // The closure of a range is the union of its members' orbits.
  const CodeSet latin{{'A', 'Z'}, {0x212A, 0x212A}};
  // For A-Z plus U+212A the expected closure also holds a-z, U+017F (folds to s) and U+212A itself
  // (folds to k), merged by normalize.
  CodeSet expect;
  for (const Range& r : latin) {
    for (char32_t c = r.lo; c <= r.hi; ++c) {
      for (char32_t m : by_fold[u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)]) expect.push_back({m, m});
    }
  }
  normalize(expect);
  EXPECT_EQ(case_fold_closure(latin), expect);
}

}  // namespace
}  // namespace qn::unicode
