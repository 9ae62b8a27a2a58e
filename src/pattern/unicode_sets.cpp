#include "pattern/unicode_sets.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qn::unicode {

namespace {

constexpr char32_t SURROGATE_LO = 0xD800;
constexpr char32_t SURROGATE_HI = 0xDFFF;

struct USetCloser {
  void operator()(USet* s) const { uset_close(s); }
};
using USetPtr = std::unique_ptr<USet, USetCloser>;

CodeSet from_uset(const USet* s) {
  CodeSet out;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = uset_getItemCount(s);
  for (int32_t i = 0; i < n; ++i) {
    UChar32 lo = 0, hi = 0;
    err = U_ZERO_ERROR;
    // Items with a string length above zero are multi-character strings,
    // which a class of single scalar values never holds.
    if (uset_getItem(s, i, &lo, &hi, nullptr, 0, &err) == 0 && U_SUCCESS(err)) {
      out.push_back({static_cast<char32_t>(lo), static_cast<char32_t>(hi)});
    }
  }
  normalize(out);
  return out;
}

CodeSet int_property(UProperty prop, int32_t value) {
  USetPtr s(uset_openEmpty());
  UErrorCode err = U_ZERO_ERROR;
  uset_applyIntPropertyValue(s.get(), prop, value, &err);
  if (U_FAILURE(err)) return {};
  return from_uset(s.get());
}

// Loose name matching: case, white space, '_' and '-' do not count.
std::string loose_key(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '_' || c == '-' || c == '\t') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool is_binary(UProperty p) { return p >= UCHAR_BINARY_START && p < UCHAR_BINARY_LIMIT; }
bool is_enumerated(UProperty p) { return p >= UCHAR_INT_START && p < UCHAR_INT_LIMIT; }

std::optional<CodeSet> lookup_single(const std::string& name) {
  const std::string key = loose_key(name);
  if (key == "any") return all_scalars();
  if (key == "ascii") return CodeSet{{0, 0x7F}};
  if (key == "assigned") {
    return set_complement(int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_CN_MASK));
  }
  const int32_t gc = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, name.c_str());
  if (gc != UCHAR_INVALID_CODE) return int_property(UCHAR_GENERAL_CATEGORY_MASK, gc);
  // A bare script name means the script's extensions: characters shared by
  // several scripts belong to each of them.
  const int32_t sc = u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str());
  if (sc != UCHAR_INVALID_CODE) return int_property(UCHAR_SCRIPT_EXTENSIONS, sc);
  const UProperty p = u_getPropertyEnum(name.c_str());
  if (p != UCHAR_INVALID_CODE && is_binary(p)) return int_property(p, 1);
  return std::nullopt;
}

std::optional<CodeSet> lookup_pair(const std::string& name, const std::string& value) {
  UProperty p = u_getPropertyEnum(name.c_str());
  if (p == UCHAR_INVALID_CODE) return std::nullopt;
  if (is_binary(p)) {
    const std::string v = loose_key(value);
    if (v == "y" || v == "yes" || v == "t" || v == "true") return int_property(p, 1);
    if (v == "n" || v == "no" || v == "f" || v == "false") {
      return set_complement(int_property(p, 1));
    }
    return std::nullopt;
  }
  if (p == UCHAR_GENERAL_CATEGORY || p == UCHAR_GENERAL_CATEGORY_MASK) {
    const int32_t v = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, value.c_str());
    if (v == UCHAR_INVALID_CODE) return std::nullopt;
    return int_property(UCHAR_GENERAL_CATEGORY_MASK, v);
  }
  if (p == UCHAR_SCRIPT_EXTENSIONS) {
    const int32_t v = u_getPropertyValueEnum(UCHAR_SCRIPT, value.c_str());
    if (v == UCHAR_INVALID_CODE) return std::nullopt;
    return int_property(UCHAR_SCRIPT_EXTENSIONS, v);
  }
  if (is_enumerated(p)) {
    const int32_t v = u_getPropertyValueEnum(p, value.c_str());
    if (v == UCHAR_INVALID_CODE) return std::nullopt;
    return int_property(p, v);
  }
  return std::nullopt;
}

// The orbits of simple case folding, keyed by member.
struct FoldTable {
  std::vector<std::pair<char32_t, std::uint32_t>> members;  // sorted by code point
  std::vector<std::vector<char32_t>> orbits;
};

const FoldTable& fold_table() {
  static const FoldTable table = [] {
    // Only code points that are cased or change under a case mapping can
    // share an orbit with another; scanning those keeps set-up in
    // milliseconds where all of Unicode would take far longer.
    USetPtr cased(uset_openEmpty());
    UErrorCode err = U_ZERO_ERROR;
    for (UProperty p : {UCHAR_CASED, UCHAR_CHANGES_WHEN_CASEMAPPED, UCHAR_CHANGES_WHEN_CASEFOLDED}) {
      USetPtr s(uset_openEmpty());
      err = U_ZERO_ERROR;
      uset_applyIntPropertyValue(s.get(), p, 1, &err);
      uset_addAll(cased.get(), s.get());
    }
    std::map<char32_t, std::vector<char32_t>> by_fold;
    for (const Range& r : from_uset(cased.get())) {
      for (char32_t c = r.lo; c <= r.hi; ++c) {
        const auto f = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
        by_fold[f].push_back(c);
      }
    }
    FoldTable t;
    for (auto& [f, cps] : by_fold) {
      cps.push_back(f);
      std::sort(cps.begin(), cps.end());
      cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
      if (cps.size() < 2) continue;
      const auto id = static_cast<std::uint32_t>(t.orbits.size());
      for (char32_t c : cps) t.members.push_back({c, id});
      t.orbits.push_back(std::move(cps));
    }
    std::sort(t.members.begin(), t.members.end());
    return t;
  }();
  return table;
}

CodeSet build_word() {
  USetPtr s(uset_openEmpty());
  UErrorCode err = U_ZERO_ERROR;
  uset_applyIntPropertyValue(s.get(), UCHAR_ALPHABETIC, 1, &err);
  CodeSet w = from_uset(s.get());
  w = set_union(w, int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_M_MASK));
  w = set_union(w, int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK));
  w = set_union(w, int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_PC_MASK));
  w = set_union(w, int_property(UCHAR_JOIN_CONTROL, 1));
  return w;
}

}  // namespace

void normalize(CodeSet& set) {
  std::sort(set.begin(), set.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  CodeSet out;
  out.reserve(set.size() + 1);
  auto push = [&out](char32_t lo, char32_t hi) {
    if (lo > hi) return;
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
  CodeSet out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  normalize(out);
  return out;
}

CodeSet set_complement(const CodeSet& a) {
  CodeSet out;
  char32_t next = 0;
  for (const Range& r : a) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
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
  auto it = std::upper_bound(set.begin(), set.end(), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it != set.begin() && std::prev(it)->hi >= cp;
}

const CodeSet& digit_set() {
  static const CodeSet s = int_property(UCHAR_GENERAL_CATEGORY_MASK, U_GC_ND_MASK);
  return s;
}

const CodeSet& space_set() {
  static const CodeSet s = int_property(UCHAR_WHITE_SPACE, 1);
  return s;
}

const CodeSet& word_set() {
  static const CodeSet s = build_word();
  return s;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  return set_contains(word_set(), cp);
}

std::optional<CodeSet> property_set(std::string_view body) {
  // Lookups go through ICU once per distinct loose name; a long pattern that
  // names the same property many times costs one lookup.
  static std::mutex mu;
  static std::map<std::string, std::optional<CodeSet>> cache;
  std::string name, value;
  bool pair = false;
  const auto sep = body.find_first_of("=:");
  if (sep != std::string_view::npos) {
    pair = true;
    name = trimmed(body.substr(0, sep));
    value = trimmed(body.substr(sep + 1));
  } else {
    name = trimmed(body);
  }
  if (name.empty() || (pair && value.empty())) return std::nullopt;
  for (char c : name + value) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::string key = loose_key(name);
  if (pair) {
    key.push_back('=');
    key += loose_key(value);
  }
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::optional<CodeSet> result = pair ? lookup_pair(name, value) : lookup_single(name);
  cache.emplace(key, result);
  return result;
}

std::optional<CodeSet> ascii_class(std::string_view name) {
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
  const FoldTable& t = fold_table();
  CodeSet out = set;
  bool added = false;
  for (const Range& r : set) {
    auto it = std::lower_bound(t.members.begin(), t.members.end(), std::make_pair(r.lo, std::uint32_t{0}));
    for (; it != t.members.end() && it->first <= r.hi; ++it) {
      for (char32_t c : t.orbits[it->second]) out.push_back({c, c});
      added = true;
    }
  }
  if (added) normalize(out);
  return out;
}

std::vector<char32_t> case_orbit(char32_t cp) {
  const FoldTable& t = fold_table();
  auto it = std::lower_bound(t.members.begin(), t.members.end(), std::make_pair(cp, std::uint32_t{0}));
  if (it != t.members.end() && it->first == cp) return t.orbits[it->second];
  return {cp};
}

}  // namespace qn::unicode
