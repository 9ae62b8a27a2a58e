/*
 * Builds and combines sets of Unicode scalar values held as sorted, merged range lists, and
 * answers \p{..}, [[:name:]] and case-folding queries from the compiled-in tables. Names are
 * reduced with loose_key and found by binary search in sorted name tables; each hit's ranges are
 * copied out of the shared RANGES array by from_table and passed through normalize. Union,
 * intersection and contains depend on their inputs already having that sorted, merged shape, while
 * complement, and with it difference, normalizes its own result. The digit, space and word sets
 * are built on first use and kept in function statics.
 */
#include "pattern/unicode_sets.h"

#include "pattern/unicode_tables.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace qn::unicode {

namespace {

constexpr char32_t SURROGATE_LO = 0xD800;
constexpr char32_t SURROGATE_HI = 0xDFFF;

using tables::loose_key;

CodeSet from_table(tables::RangeList list) {
  CodeSet out;
  out.reserve(list.count);
  // list.offset counts ranges, not numbers, so it is doubled: offset 5 starts at RANGES[10], and
  // range i is the pair r[2i], r[2i+1].
  const std::uint32_t* r = tables::RANGES + 2 * std::size_t{list.offset};
  for (std::uint32_t i = 0; i < list.count; ++i) out.push_back({r[2 * i], r[2 * i + 1]});
  normalize(out);
  return out;
}

// The entry of a sorted name table whose key is `key`, or nullptr.
const tables::Name* find_name(const tables::Name* names, std::uint32_t count, const std::string& key) {
  const tables::Name* end = names + count;
  // The comparator is true while n.key sorts below key, so lower_bound lands on the first key not
  // below it; the equality test then rejects a near miss, which requires each table to be sorted
  // in std::string compare order.
  const tables::Name* it = std::lower_bound(
      names, end, key, [](const tables::Name& n, const std::string& k) { return k.compare(n.key) > 0; });
  return it != end && key == it->key ? it : nullptr;
}

std::optional<CodeSet> value_set(const tables::ValueTable& t, const std::string& value) {
  // The value is loosened before the search, so "Lu", "lu" and "L_u" find the same entry, whose
  // index selects the set in t.sets.
  const tables::Name* n = find_name(t.names, t.name_count, loose_key(value));
  if (n == nullptr) return std::nullopt;
  return from_table(t.sets[n->index]);
}

const tables::Property* find_property(const std::string& name) {
  const tables::Name* n = find_name(tables::PROPERTY_NAMES, tables::PROPERTY_NAME_COUNT, loose_key(name));
  return n == nullptr ? nullptr : &tables::PROPERTIES[n->index];
}

// Only spaces and tabs are cut from the ends; spaces inside the name are left for loose_key to
// drop.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The order decides ties: the special names first, then general category, then script extensions,
// then binary properties, so a name found as a category is never looked up as a script; a
// non-binary property named alone gives nullopt.
std::optional<CodeSet> lookup_single(const std::string& name) {
  const std::string key = loose_key(name);
  if (key == "any") return all_scalars();
  if (key == "ascii") return CodeSet{{0, 0x7F}};
  // Assigned is the complement of Cn, so the result has no surrogates; the lookup is dereferenced
  // without a check.
  if (key == "assigned") return set_complement(*value_set(tables::GENERAL_CATEGORY_VALUES, "Cn"));
  if (auto gc = value_set(tables::GENERAL_CATEGORY_VALUES, name)) return gc;
  // A bare script name means the script's extensions: characters shared by
  // several scripts belong to each of them.
  if (auto sc = value_set(tables::SCRIPT_EXTENSIONS_VALUES, name)) return sc;
  const tables::Property* p = find_property(name);
  if (p != nullptr && p->kind == tables::Kind::Binary) return from_table(p->set);
  return std::nullopt;
}

std::optional<CodeSet> lookup_pair(const std::string& name, const std::string& value) {
  const tables::Property* p = find_property(name);
  if (p == nullptr) return std::nullopt;
  // A binary property takes only yes/no spellings as its value; a "no" spelling yields its
  // complement, and any other value yields nullopt.
  if (p->kind == tables::Kind::Binary) {
    const std::string v = loose_key(value);
    if (v == "y" || v == "yes" || v == "t" || v == "true") return from_table(p->set);
    if (v == "n" || v == "no" || v == "f" || v == "false") return set_complement(from_table(p->set));
    return std::nullopt;
  }
  // Enumerated properties look the value up in their own value table, so "sc=Greek" searches
  // script values only.
  return value_set(*p->values, value);
}

// The first fold link of a code point at or above `cp` (the end when none).
const tables::FoldLink* fold_link(char32_t cp) {
  const tables::FoldLink* end = tables::FOLD_LINKS + tables::FOLD_LINK_COUNT;
  // Callers must still check that the link found is cp itself, since lower_bound may land on a
  // later code point or on the end.
  return std::lower_bound(tables::FOLD_LINKS, end, cp,
                          [](const tables::FoldLink& l, char32_t c) { return l.cp < c; });
}

}  // namespace

// Ranges whose lo passes their hi are dropped, hi is clipped to MAX_SCALAR, and a range crossing
// the surrogate block is split: [0xD000,0xE000] becomes [0xD000,0xD7FF] and [0xE000,0xE000].
void normalize(CodeSet& set) {
  std::sort(set.begin(), set.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  CodeSet out;
  out.reserve(set.size() + 1);
  auto push = [&out](char32_t lo, char32_t hi) {
    if (lo > hi) return;
    // Touching ranges merge as well as overlapping ones: after sorting, [1,3] then [4,6] gives lo
    // 4 <= 3+1, so one range [1,6] results.
    if (!out.empty() && lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, hi);
    } else {
      out.push_back({lo, hi});
    }
  };
  for (const Range& r : set) {
    char32_t lo = r.lo, hi = std::min(r.hi, MAX_SCALAR);
    if (lo > hi) continue;
    // Surrogates are not scalar values; a class never holds them.
    if (hi >= SURROGATE_LO && lo <= SURROGATE_HI) {
      if (lo < SURROGATE_LO) push(lo, SURROGATE_LO - 1);
      if (hi > SURROGATE_HI) push(SURROGATE_HI + 1, hi);
    } else {
      push(lo, hi);
    }
  }
  set = std::move(out);
}

CodeSet all_scalars() { return {{0, SURROGATE_LO - 1}, {SURROGATE_HI + 1, MAX_SCALAR}}; }

CodeSet set_union(const CodeSet& a, const CodeSet& b) {
  // Both inputs are sorted, so one merge pass suffices.
  CodeSet out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The range with the smaller lo is taken next; on equal lo, b's is taken.
    const Range r = (j >= b.size() || (i < a.size() && a[i].lo < b[j].lo)) ? a[i++] : b[j++];
    if (!out.empty() && r.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

CodeSet set_complement(const CodeSet& a) {
  CodeSet out;
  char32_t next = 0;
  for (const Range& r : a) {
    // Each gap before a range is emitted: for {[0x41,0x5A]} this gives [0,0x40], then the tail
    // [0x5B,MAX_SCALAR]; normalize then removes the surrogate block from the tail.
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  // When the last range ends at MAX_SCALAR, next is 0x110000 and no tail is added; an empty input
  // yields the whole range, which normalize turns into all_scalars().
  if (next <= MAX_SCALAR) out.push_back({next, MAX_SCALAR});
  normalize(out);
  return out;
}

CodeSet set_intersection(const CodeSet& a, const CodeSet& b) {
  CodeSet out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t lo = std::max(a[i].lo, b[j].lo);
    const char32_t hi = std::min(a[i].hi, b[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    // The range that ends first cannot overlap anything later in the other list, so only it
    // advances: [0,10] against [5,20] emits [5,10] and moves past [0,10].
    if (a[i].hi < b[j].hi) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

CodeSet set_difference(const CodeSet& a, const CodeSet& b) {
  return set_intersection(a, set_complement(b));
}

CodeSet set_symmetric_difference(const CodeSet& a, const CodeSet& b) {
  return set_difference(set_union(a, b), set_intersection(a, b));
}

bool set_contains(const CodeSet& set, char32_t cp) {
  // upper_bound finds the first range starting above cp, so only the one before it can hold cp: in
  // {[10,20],[30,40]}, cp 25 lands on [30,40] and fails since [10,20] ends at 20.
  auto it = std::upper_bound(set.begin(), set.end(), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it != set.begin() && std::prev(it)->hi >= cp;
}

const CodeSet& digit_set() {
  // Built once on first call; the Nd lookup is dereferenced without a check.
  static const CodeSet s = *value_set(tables::GENERAL_CATEGORY_VALUES, "Nd");
  return s;
}

const CodeSet& space_set() {
  static const CodeSet s = from_table(find_property("White_Space")->set);
  return s;
}

const CodeSet& word_set() {
  static const CodeSet s = from_table(tables::WORD_SET);
  return s;
}

bool is_word_char(char32_t cp) {
  // ASCII code points are answered from letters, digits and '_' directly, with no binary search of
  // word_set.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return set_contains(word_set(), cp);
}

namespace {

struct PropertyName {
  std::string name;
  std::string value;
  bool pair = false;
};

PropertyName split_property(std::string_view body) {
  PropertyName p;
  // The first '=' or ':' splits the body: "sc = Greek" gives name "sc", value "Greek" and pair
  // set.
  const auto sep = body.find_first_of("=:");
  if (sep != std::string_view::npos) {
    p.pair = true;
    p.name = trimmed(body.substr(0, sep));
    p.value = trimmed(body.substr(sep + 1));
  } else {
    p.name = trimmed(body);
  }
  return p;
}

// Name and value are loosened separately and joined by '=', so "General_Category: Lu" and
// "generalcategory=LU" both give "generalcategory=lu".
std::string key_of(const PropertyName& p) {
  std::string key = loose_key(p.name);
  if (p.pair) {
    key.push_back('=');
    key += loose_key(p.value);
  }
  return key;
}

}  // namespace

std::string property_key(std::string_view body) { return key_of(split_property(body)); }

std::optional<CodeSet> property_set(std::string_view body) {
  // The tables are compiled in, so a lookup costs a binary search and a copy
  // of the ranges; nothing is kept per name, and a host that sends many
  // unknown names costs no memory.
  const PropertyName p = split_property(body);
  // A body like "sc=" or "=Lu" is rejected before any lookup.
  if (p.name.empty() || (p.pair && p.value.empty())) return std::nullopt;
  // A byte at 0x80 or above anywhere in the name or value gives nullopt before any table is
  // searched.
  for (char c : p.name + p.value) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return p.pair ? lookup_pair(p.name, p.value) : lookup_single(p.name);
}

std::optional<CodeSet> ascii_class(std::string_view name) {
  // std::less<> lets find take the string_view directly; the table is built once, and each hit is
  // returned as a copy.
  static const std::map<std::string_view, CodeSet, std::less<>> classes = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  auto it = classes.find(name);
  if (it == classes.end()) return std::nullopt;
  return it->second;
}

CodeSet case_fold_closure(const CodeSet& set) {
  const tables::FoldLink* end = tables::FOLD_LINKS + tables::FOLD_LINK_COUNT;
  CodeSet out = set;
  bool added = false;
  for (const Range& r : set) {
    // Walks every fold link whose code point lies inside r; from each, the loop follows next
    // around its orbit until it returns, appending every other member as a one-point range.
    for (const tables::FoldLink* it = fold_link(r.lo); it != end && it->cp <= r.hi; ++it) {
      // Each member of the orbit is reached from its predecessor.
      for (char32_t c = it->next; c != it->cp; c = fold_link(c)->next) out.push_back({c, c});
      added = true;
    }
  }
  // Members already in the set are appended again; normalize merges those duplicates, and is
  // skipped when no link was visited.
  if (added) normalize(out);
  return out;
}

std::vector<char32_t> case_orbit(char32_t cp) {
  const tables::FoldLink* it = fold_link(cp);
  // A code point with no link of its own has no other case, so its orbit is itself alone.
  if (it == tables::FOLD_LINKS + tables::FOLD_LINK_COUNT || it->cp != cp) return {cp};
  std::vector<char32_t> orbit{cp};
  for (char32_t c = it->next; c != cp; c = fold_link(c)->next) orbit.push_back(c);
  // The walk yields members in link order; sorting returns them ascending with cp among them.
  std::sort(orbit.begin(), orbit.end());
  return orbit;
}

const char* unicode_version() { return tables::UNICODE_VERSION; }

}  // namespace qn::unicode
