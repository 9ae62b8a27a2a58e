// Writes the worker's compiled-in Unicode data (the layout is in
// src/pattern/unicode_tables.h) from the Unicode library of the build
// machine: every binary and enumerated property with its names and value
// names, general categories with their groups, script extensions, and the
// orbits of simple case folding. Runs at build time; the worker never links
// the library. Usage: gen_unicode_tables <output.cpp>

#include "pattern/unicode_tables.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qn::unicode::tables::loose_key;

// Name choices beyond the long name are the extra aliases; no property has
// more than a handful.
constexpr int NAME_CHOICES = 10;

struct Ranges {
  std::vector<std::pair<UChar32, UChar32>> items;
};

struct Value {
  std::int32_t code;
  std::vector<std::string> names;
  Ranges set;
};

struct ValueTable {
  std::string id;
  std::vector<Value> values;
};

struct Property {
  std::string kind;
  std::int32_t code;
  std::vector<std::string> names;
  Ranges set;           // binary
  std::string values;   // value table id for the others
};

std::vector<std::uint32_t> g_ranges;

Ranges ranges_of(UProperty prop, std::int32_t value) {
  USet* s = uset_openEmpty();
  UErrorCode err = U_ZERO_ERROR;
  uset_applyIntPropertyValue(s, prop, value, &err);
  Ranges out;
  if (U_FAILURE(err)) {
    std::fprintf(stderr, "gen_unicode_tables: property %d value %d: %s\n", prop, value, u_errorName(err));
    std::exit(1);
  }
  const int32_t n = uset_getItemCount(s);
  for (int32_t i = 0; i < n; ++i) {
    UChar32 lo = 0, hi = 0;
    err = U_ZERO_ERROR;
    // Items with a string are sequences of several code points, which a
    // class of single code points never holds.
    if (uset_getItem(s, i, &lo, &hi, nullptr, 0, &err) == 0 && U_SUCCESS(err)) out.items.push_back({lo, hi});
  }
  uset_close(s);
  return out;
}

std::vector<std::string> property_names(UProperty p) {
  std::vector<std::string> out;
  for (int c = 0; c < NAME_CHOICES; ++c) {
    if (const char* n = u_getPropertyName(p, static_cast<UPropertyNameChoice>(c))) out.push_back(n);
  }
  return out;
}

std::vector<std::string> value_names(UProperty p, std::int32_t v) {
  std::vector<std::string> out;
  for (int c = 0; c < NAME_CHOICES; ++c) {
    if (const char* n = u_getPropertyValueName(p, v, static_cast<UPropertyNameChoice>(c))) out.push_back(n);
  }
  return out;
}

std::string range_list(const Ranges& r) {
  const auto offset = g_ranges.size() / 2;
  for (auto [lo, hi] : r.items) {
    g_ranges.push_back(static_cast<std::uint32_t>(lo));
    g_ranges.push_back(static_cast<std::uint32_t>(hi));
  }
  // Appended piece by piece: GCC 12 wrongly warns (-Wrestrict) about
  // "{" + std::to_string(...).
  std::string item = "{";
  item += std::to_string(offset);
  item += ", ";
  item += std::to_string(r.items.size());
  item += "}";
  return item;
}

// Sorted loose keys; a key that names two different things is a fault in
// the source data and stops the build.
std::string name_table(const std::string& id, const std::map<std::string, std::size_t>& keys,
                       std::ostream& out) {
  out << "const Name " << id << "[] = {\n";
  for (const auto& [k, i] : keys) out << "    {\"" << k << "\", " << i << "},\n";
  out << "};\n";
  return id;
}

void add_key(std::map<std::string, std::size_t>& keys, const std::string& name, std::size_t index) {
  const std::string k = loose_key(name);
  auto [it, fresh] = keys.emplace(k, index);
  if (!fresh && it->second != index) {
    std::fprintf(stderr, "gen_unicode_tables: name %s is ambiguous\n", name.c_str());
    std::exit(1);
  }
}

void write_value_table(const ValueTable& t, std::ostream& out) {
  std::map<std::string, std::size_t> keys;
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    for (const auto& n : t.values[i].names) add_key(keys, n, i);
  }
  name_table(t.id + "_NAMES", keys, out);
  out << "const RangeList " << t.id << "_SETS[] = {";
  for (std::size_t i = 0; i < t.values.size(); ++i) out << (i % 8 ? " " : "\n    ") << range_list(t.values[i].set) << ",";
  out << "\n};\nconst std::int32_t " << t.id << "_CODES[] = {";
  for (std::size_t i = 0; i < t.values.size(); ++i) out << (i % 16 ? " " : "\n    ") << t.values[i].code << ",";
  out << "\n};\n";
  out << "extern const ValueTable " << t.id << ";\nconst ValueTable " << t.id << " = {" << t.id << "_NAMES, "
      << keys.size() << ", " << t.id << "_SETS, " << t.id << "_CODES, " << t.values.size() << "};\n\n";
}

ValueTable general_categories() {
  ValueTable t{"GENERAL_CATEGORY_VALUES", {}};
  std::vector<std::int32_t> masks;
  for (int c = 0; c < U_CHAR_CATEGORY_COUNT; ++c) masks.push_back(static_cast<std::int32_t>(U_MASK(c)));
  for (std::int32_t m : {U_GC_C_MASK, U_GC_L_MASK, U_GC_LC_MASK, U_GC_M_MASK, U_GC_N_MASK, U_GC_P_MASK,
                         U_GC_S_MASK, U_GC_Z_MASK}) {
    masks.push_back(m);
  }
  for (std::int32_t m : masks) {
    auto names = value_names(UCHAR_GENERAL_CATEGORY_MASK, m);
    if (names.empty()) continue;
    t.values.push_back({m, names, ranges_of(UCHAR_GENERAL_CATEGORY_MASK, m)});
  }
  return t;
}

ValueTable enumerated(UProperty p, const std::string& id, UProperty sets_from) {
  ValueTable t{id, {}};
  for (std::int32_t v = u_getIntPropertyMinValue(p); v <= u_getIntPropertyMaxValue(p); ++v) {
    auto names = value_names(p, v);
    // A value without a name cannot be asked for.
    if (names.empty()) continue;
    t.values.push_back({v, names, ranges_of(sets_from, v)});
  }
  return t;
}

// The orbits of simple case folding. Only code points that are cased or
// change under a case mapping can share a folding with another.
std::vector<std::pair<std::uint32_t, std::uint32_t>> fold_links() {
  std::set<UChar32> candidates;
  for (UProperty p : {UCHAR_CASED, UCHAR_CHANGES_WHEN_CASEMAPPED, UCHAR_CHANGES_WHEN_CASEFOLDED}) {
    for (auto [lo, hi] : ranges_of(p, 1).items) {
      for (UChar32 c = lo; c <= hi; ++c) candidates.insert(c);
    }
  }
  std::map<UChar32, std::set<UChar32>> by_fold;
  for (UChar32 c : candidates) {
    const UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    by_fold[f].insert(c);
    by_fold[f].insert(f);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  for (const auto& [f, orbit] : by_fold) {
    if (orbit.size() < 2) continue;
    std::vector<UChar32> m(orbit.begin(), orbit.end());
    for (std::size_t i = 0; i < m.size(); ++i) {
      links.push_back({static_cast<std::uint32_t>(m[i]), static_cast<std::uint32_t>(m[(i + 1) % m.size()])});
    }
  }
  std::sort(links.begin(), links.end());
  return links;
}

// \w, merged into sorted disjoint ranges.
Ranges word_ranges() {
  std::vector<std::pair<UChar32, UChar32>> all;
  for (const Ranges& r : {ranges_of(UCHAR_ALPHABETIC, 1), ranges_of(UCHAR_GENERAL_CATEGORY_MASK, U_GC_M_MASK),
                          ranges_of(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK),
                          ranges_of(UCHAR_GENERAL_CATEGORY_MASK, U_GC_PC_MASK), ranges_of(UCHAR_JOIN_CONTROL, 1)}) {
    all.insert(all.end(), r.items.begin(), r.items.end());
  }
  std::sort(all.begin(), all.end());
  Ranges out;
  for (auto [lo, hi] : all) {
    if (!out.items.empty() && lo <= out.items.back().second + 1) {
      out.items.back().second = std::max(out.items.back().second, hi);
    } else {
      out.items.push_back({lo, hi});
    }
  }
  return out;
}

std::string unicode_version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  std::string out = std::to_string(v[0]) + "." + std::to_string(v[1]);
  if (v[2] != 0) out += "." + std::to_string(v[2]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_unicode_tables <output.cpp>\n");
    return 2;
  }
  std::ostringstream body;
  std::vector<ValueTable> tables;
  std::vector<Property> props;

  tables.push_back(general_categories());
  tables.push_back(enumerated(UCHAR_SCRIPT, "SCRIPT_EXTENSIONS_VALUES", UCHAR_SCRIPT_EXTENSIONS));
  for (int p = UCHAR_BINARY_START; p < UCHAR_BINARY_LIMIT; ++p) {
    auto names = property_names(static_cast<UProperty>(p));
    if (names.empty()) continue;
    props.push_back({"Binary", p, names, ranges_of(static_cast<UProperty>(p), 1), ""});
  }
  for (int p = UCHAR_INT_START; p < UCHAR_INT_LIMIT; ++p) {
    auto names = property_names(static_cast<UProperty>(p));
    if (names.empty()) continue;
    if (p == UCHAR_GENERAL_CATEGORY) {
      props.push_back({"GeneralCategory", p, names, {}, "GENERAL_CATEGORY_VALUES"});
      continue;
    }
    const std::string id = "VALUES_" + std::to_string(p);
    tables.push_back(enumerated(static_cast<UProperty>(p), id, static_cast<UProperty>(p)));
    props.push_back({"Enumerated", p, names, {}, id});
  }
  props.push_back({"GeneralCategory", UCHAR_GENERAL_CATEGORY_MASK, property_names(UCHAR_GENERAL_CATEGORY_MASK),
                   {}, "GENERAL_CATEGORY_VALUES"});
  props.push_back({"ScriptExtensions", UCHAR_SCRIPT_EXTENSIONS, property_names(UCHAR_SCRIPT_EXTENSIONS), {},
                   "SCRIPT_EXTENSIONS_VALUES"});

  for (const ValueTable& t : tables) write_value_table(t, body);

  std::map<std::string, std::size_t> prop_keys;
  body << "const Property PROPERTIES[] = {\n";
  for (std::size_t i = 0; i < props.size(); ++i) {
    const Property& p = props[i];
    for (const auto& n : p.names) add_key(prop_keys, n, i);
    const std::string set = p.kind == "Binary" ? range_list(p.set) : "{0, 0}";
    body << "    {Kind::" << p.kind << ", " << p.code << ", " << set << ", "
         << (p.values.empty() ? "nullptr" : "&" + p.values) << "},  // " << p.names.back() << "\n";
  }
  body << "};\nconst std::uint32_t PROPERTY_COUNT = " << props.size() << ";\n";
  name_table("PROPERTY_NAMES", prop_keys, body);
  body << "const std::uint32_t PROPERTY_NAME_COUNT = " << prop_keys.size() << ";\n\n";

  body << "const RangeList WORD_SET = " << range_list(word_ranges()) << ";\n\n";

  const auto links = fold_links();
  body << "const FoldLink FOLD_LINKS[] = {";
  for (std::size_t i = 0; i < links.size(); ++i) {
    body << (i % 6 ? " " : "\n    ") << "{0x" << std::hex << links[i].first << ", 0x" << links[i].second << std::dec
         << "},";
  }
  body << "\n};\nconst std::uint32_t FOLD_LINK_COUNT = " << links.size() << ";\n";

  std::ofstream out(argv[1]);
  out << "// Generated by tools/gen_unicode_tables.cpp from Unicode " << unicode_version()
      << " data. Do not edit.\n"
      << "#include \"pattern/unicode_tables.h\"\n\nnamespace qn::unicode::tables {\n\n"
      << "const char UNICODE_VERSION[] = \"" << unicode_version() << "\";\n\n"
      << "const std::uint32_t RANGES[] = {";
  for (std::size_t i = 0; i < g_ranges.size(); ++i) {
    out << (i % 12 ? " " : "\n    ") << "0x" << std::hex << g_ranges[i] << std::dec << ",";
  }
  out << "\n};\n\n" << body.str() << "\n}  // namespace qn::unicode::tables\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "gen_unicode_tables: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
