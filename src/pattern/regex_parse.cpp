// Recursive descent over the pattern text. Recursion depth is bounded by the
// nesting limit (groups and bracket classes each take a level before any
// recursion), so a hostile pattern cannot exhaust the stack; every other
// step is linear in the pattern's length.
#include "pattern/regex_parse.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/utf8.h"

namespace qn::regex {

namespace {

using unicode::CodeSet;

struct Flags {
  bool i = false;  // case-insensitive
  bool m = false;  // multi-line: a line never holds a line feed, so no effect
  bool s = false;  // dot matches a line feed: likewise
  bool x = false;  // extended: white space and # comments ignored
  bool U = false;  // swapped greed
};

constexpr std::size_t MAX_CLASS_VOLUME = std::size_t{64} << 20;

struct Thrown {
  ParseError error;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Punctuation that may be escaped to stand for itself. '<' and '>' are left
// out: other dialects read \< and \> as word anchors, and silently matching
// a literal instead would surprise.
bool escapable(char c) {
  if (c == '<' || c == '>') return false;
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~') || c == ' ';
}

// One escape's meaning: a character, a set, or an assertion.
struct Escape {
  enum class Kind { Char, Set, Assert } kind = Kind::Char;
  char32_t cp = 0;
  CodeSet set;
  std::string key;  // Set: identity of the set, for reuse and de-duplication
  Node::Kind assertion = Node::Kind::Empty;
};

// Where an escape stands: assertions are refused inside a bracket class.
enum class EscapeSite { Sequence, Class };

// Whether a ']' at the start of a class operand is a literal (right after
// "[" or "[^") or closes the class (after a set operator).
enum class LeadingBracket { Literal, Closes };

class Parser {
 public:
  Parser(std::string_view p, bool case_insensitive) : p_(p) { top_flags_.i = case_insensitive; }

  Regex run() {
    const std::size_t bad = utf8_valid_prefix(p_);
    if (bad != p_.size()) fail("invalid UTF-8 in pattern", bad, bad + 1);
    Flags f = top_flags_;
    re_.root = parse_alternation(f, 0);
    if (pos_ < p_.size()) fail("unopened group", pos_, pos_ + 1);
    return std::move(re_);
  }

 private:
  [[noreturn]] void fail(std::string kind, std::size_t begin, std::size_t end) {
    throw Thrown{ParseError{std::move(kind), begin, std::min(end, p_.size())}};
  }

  [[noreturn]] void too_large() {
    ParseError e{"compiled form too large", 0, 0};
    e.too_large = true;
    throw Thrown{std::move(e)};
  }

  // A class escape's final set (folded, negated), computed once per
  // distinct escape in the pattern.
  template <typename Make>
  CodeSet derived_set(const std::string& key, Make make) {
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    CodeSet s = make();
    memo_.emplace(key, s);
    return s;
  }

  // Every range that class building handles counts; a pattern that makes
  // the parser move more than this is refused as too large rather than
  // left to run for seconds.
  void account(std::size_t ranges) {
    volume_ += ranges;
    if (volume_ > MAX_CLASS_VOLUME) too_large();
  }

  bool at_end() const { return pos_ >= p_.size(); }
  bool looking_at(std::string_view s) const { return p_.substr(pos_, s.size()) == s; }

  char32_t next_cp(std::size_t& len) const {
    char32_t cp = 0;
    utf8_decode(p_, pos_, cp, len);  // the pattern was validated up front
    return cp;
  }

  void skip_extended(const Flags& f) { pos_ = extended_gap(f, pos_); }

  Node make_set(CodeSet set) {
    Node n;
    if (set.size() == 1 && set[0].lo == set[0].hi) {
      n.kind = Node::Kind::Char;
      n.cp = set[0].lo;
      return n;
    }
    n.kind = Node::Kind::Set;
    total_ranges_ += set.size();
    if (total_ranges_ > MAX_CLASS_RANGES) too_large();
    n.set = static_cast<std::uint32_t>(re_.sets.size());
    re_.sets.push_back(std::move(set));
    return n;
  }

  Node make_char(char32_t cp, const Flags& f) {
    if (f.i) {
      std::vector<char32_t> orbit = unicode::case_orbit(cp);
      if (orbit.size() > 1) {
        CodeSet s;
        for (char32_t c : orbit) s.push_back({c, c});
        unicode::normalize(s);
        return make_set(std::move(s));
      }
    }
    Node n;
    n.kind = Node::Kind::Char;
    n.cp = cp;
    return n;
  }

  static Node make_assert(Node::Kind k) {
    Node n;
    n.kind = k;
    return n;
  }

  Node parse_alternation(Flags& f, int depth) {
    std::vector<Node> alts;
    alts.push_back(parse_concat(f, depth));
    while (!at_end() && p_[pos_] == '|') {
      ++pos_;
      alts.push_back(parse_concat(f, depth));
    }
    if (alts.size() == 1) return std::move(alts[0]);
    Node n;
    n.kind = Node::Kind::Alternate;
    for (const Node& a : alts) n.height = std::max(n.height, a.height);
    n.kids = std::move(alts);
    return n;
  }

  // One branch: atoms, each perhaps repeated, up to '|', ')' or the end.
  Node parse_concat(Flags& f, int depth) {
    std::vector<Node> items;
    bool have_atom = false;   // items.back() may take a repetition operator
    bool last_repeat = false; // items.back() came from a repetition operator
    for (;;) {
      skip_extended(f);
      if (at_end()) break;
      const char c = p_[pos_];
      if (c == '|' || c == ')') break;
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (parse_repetition(f, items, have_atom, last_repeat)) {
          last_repeat = true;
          continue;
        }
        // A brace that starts no count stands for itself.
        ++pos_;
        items.push_back(make_char('{', f));
        have_atom = true;
        last_repeat = false;
        continue;
      }
      last_repeat = false;
      if (c == '(') {
        std::optional<Node> g = parse_group(f, depth);
        have_atom = g.has_value();  // a flag setting is not something to repeat
        if (g) items.push_back(std::move(*g));
        continue;
      }
      items.push_back(parse_atom(f, depth));
      have_atom = true;
    }
    return sequence(std::move(items));
  }

  // The repetition operator at pos_ ('*', '+', '?' or a counted "{...}")
  // applied to items.back(), with its lazy mark. False, with nothing
  // consumed, when a '{' does not start a count.
  bool parse_repetition(const Flags& f, std::vector<Node>& items, bool have_atom, bool last_repeat) {
    const char c = p_[pos_];
    const std::size_t start = pos_;
    std::uint32_t min = 0, max = 0;
    std::size_t op_end = 0;
    if (c == '{') {
      if (!counted_repetition(f, min, max, op_end)) return false;
    } else {
      min = c == '+' ? 1 : 0;
      max = c == '?' ? 1 : NO_MAX;
      op_end = pos_ + 1;
    }
    if (!have_atom) fail("repetition operator missing expression", start, op_end);
    if (last_repeat) fail("repetition of a repetition (use a group)", start, op_end);
    pos_ = op_end;
    const bool lazy = skip_lazy_mark(f);
    if (c == '{' && min > max) fail("invalid repetition range (minimum above maximum)", start, op_end);
    Node rep;
    rep.kind = Node::Kind::Repeat;
    rep.min = min;
    rep.max = max;
    rep.greedy = lazy == f.U;
    rep.height = static_cast<std::uint16_t>(items.back().height + 1);
    if (rep.height > MAX_NESTING) fail(nesting_kind(), start, pos_);
    rep.kids.push_back(std::move(items.back()));
    items.back() = std::move(rep);
    return true;
  }

  // Consumes the '?' that makes a repetition lazy, if one follows; in
  // extended mode it may stand apart from its operator.
  bool skip_lazy_mark(const Flags& f) {
    const std::size_t mark = extended_gap(f, pos_);
    if (mark >= p_.size() || p_[mark] != '?') return false;
    pos_ = mark + 1;
    return true;
  }

  // One atom at pos_ other than a group: a bracket class, '.', an anchor,
  // an escape or a literal character.
  Node parse_atom(const Flags& f, int depth) {
    const char c = p_[pos_];
    if (c == '[') return make_set(parse_class(f, depth));
    if (c == '.') {
      ++pos_;
      CodeSet any = unicode::all_scalars();
      if (!f.s) any = unicode::set_difference(any, CodeSet{{'\n', '\n'}});
      return make_set(std::move(any));
    }
    if (c == '^') {
      ++pos_;
      re_.has_line_start = true;
      return make_assert(Node::Kind::LineStart);
    }
    if (c == '$') {
      ++pos_;
      re_.has_line_end = true;
      return make_assert(Node::Kind::LineEnd);
    }
    if (c == '\\') {
      Escape e = parse_escape(f, EscapeSite::Sequence);
      if (e.kind == Escape::Kind::Char) return make_char(e.cp, f);
      if (e.kind == Escape::Kind::Set) return make_set(std::move(e.set));
      return make_assert(e.assertion);
    }
    std::size_t len = 0;
    const char32_t cp = next_cp(len);
    pos_ += len;
    return make_char(cp, f);
  }

  // The node for a branch's items. Unrepeated groups dissolve into the
  // sequence around them, so literal runs stay visible to the literal
  // finder.
  static Node sequence(std::vector<Node> items) {
    std::vector<Node> flat;
    std::uint16_t height = 0;
    for (Node& n : items) {
      height = std::max(height, n.height);
      if (n.kind == Node::Kind::Concat) {
        for (Node& k : n.kids) flat.push_back(std::move(k));
      } else if (n.kind != Node::Kind::Empty) {
        flat.push_back(std::move(n));
      }
    }
    if (flat.empty()) {
      Node n;
      n.height = height;
      return n;
    }
    if (flat.size() == 1) {
      flat[0].height = std::max(flat[0].height, height);
      return std::move(flat[0]);
    }
    Node n;
    n.kind = Node::Kind::Concat;
    n.height = height;
    n.kids = std::move(flat);
    return n;
  }

  static std::string nesting_kind() {
    return "nesting deeper than " + std::to_string(MAX_NESTING) + " levels";
  }

  // The end of the white space and comments extended mode ignores from `i`
  // on (`i` itself outside extended mode).
  std::size_t extended_gap(const Flags& f, std::size_t i) const {
    if (!f.x) return i;
    while (i < p_.size()) {
      if (is_ascii_space(p_[i])) {
        ++i;
      } else if (p_[i] == '#') {
        while (i < p_.size() && p_[i] != '\n') ++i;
      } else {
        break;
      }
    }
    return i;
  }

  // {n}, {n,} or {n,m} at pos_; false when the brace does not start one
  // (it is then an ordinary character). In extended mode white space and
  // comments may stand anywhere inside the braces, digits included. Counts
  // saturate far above anything the size limit lets through.
  bool counted_repetition(const Flags& f, std::uint32_t& min, std::uint32_t& max, std::size_t& end) const {
    std::size_t i = extended_gap(f, pos_ + 1);
    auto number = [&](std::uint32_t& out) {
      bool any = false;
      std::uint64_t v = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(p_[i] - '0'), 1'000'000'000);
        any = true;
        i = extended_gap(f, i + 1);
      }
      out = static_cast<std::uint32_t>(v);
      return any;
    };
    if (!number(min)) return false;
    if (i < p_.size() && p_[i] == '}') {
      max = min;
      end = i + 1;
      return true;
    }
    if (i >= p_.size() || p_[i] != ',') return false;
    i = extended_gap(f, i + 1);
    if (i < p_.size() && p_[i] == '}') {
      max = NO_MAX;
      end = i + 1;
      return true;
    }
    if (!number(max)) return false;
    if (i >= p_.size() || p_[i] != '}') return false;
    end = i + 1;
    return true;
  }

  // At '('. Returns nullopt for a flag setting "(?flags)" (which changes `f`
  // for the rest of the enclosing group).
  std::optional<Node> parse_group(Flags& f, int depth) {
    const std::size_t open = pos_;
    ++pos_;
    if (depth + 1 > MAX_NESTING) fail(nesting_kind(), open, open + 1);
    Flags inner = f;
    if (!at_end() && p_[pos_] == '?') {
      ++pos_;
      if (looking_at("=") || looking_at("!")) fail("look-around is not supported", open, pos_ + 1);
      if (looking_at("<=") || looking_at("<!")) fail("look-around is not supported", open, pos_ + 2);
      if (looking_at("P=")) {
        std::size_t close = p_.find(')', pos_);
        fail("backreferences are not supported", open, close == std::string_view::npos ? p_.size() : close + 1);
      }
      if (looking_at("P<") || looking_at("<")) {
        pos_ += looking_at("P<") ? 2 : 1;
        parse_group_name(open);
      } else {
        if (parse_flags(open, inner)) {
          f = inner;  // "(?flags)": applies from here to the end of the group
          return std::nullopt;
        }
      }
    }
    Node body = parse_alternation(inner, depth + 1);
    if (at_end() || p_[pos_] != ')') fail("unclosed group", open, open + 1);
    ++pos_;
    body.height = static_cast<std::uint16_t>(body.height + 1);
    if (body.height > MAX_NESTING) fail(nesting_kind(), open, open + 1);
    return body;
  }

  void parse_group_name(std::size_t open) {
    const std::size_t name_start = pos_;
    while (!at_end() && p_[pos_] != '>') {
      const char c = p_[pos_];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                      (pos_ > name_start && c >= '0' && c <= '9');
      if (!ok) {
        if (c == ')') break;
        std::size_t len = 0;
        next_cp(len);
        fail("invalid character in group name", pos_, pos_ + len);
      }
      ++pos_;
    }
    if (at_end() || p_[pos_] != '>') fail("unclosed group name", open, pos_);
    const std::string name(p_.substr(name_start, pos_ - name_start));
    if (name.empty()) fail("empty group name", open, pos_ + 1);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
      fail("duplicate group name", name_start, pos_);
    }
    names_.push_back(name);
    ++pos_;
  }

  // After "(?". Returns true for "(?flags)", false for "(?flags:" (a scoped
  // group follows). Errors for anything that is neither.
  bool parse_flags(std::size_t open, Flags& inner) {
    bool negate = false;
    bool any = false;
    bool dangling = false;  // a '-' not yet followed by a flag
    for (;;) {
      if (at_end()) fail("unclosed group", open, open + 1);
      const char c = p_[pos_];
      if (c == ')' || c == ':') {
        if (dangling) fail("missing flag after '-'", pos_ - 1, pos_);
        if (!any && c == ')') fail("empty flag group", open, pos_ + 1);
        ++pos_;
        return c == ')';
      }
      if (c == '-') {
        if (negate) fail("repeated '-' in flag group", pos_, pos_ + 1);
        negate = true;
        dangling = true;
        ++pos_;
        continue;
      }
      bool* flag = nullptr;
      switch (c) {
        case 'i': flag = &inner.i; break;
        case 'm': flag = &inner.m; break;
        case 's': flag = &inner.s; break;
        case 'x': flag = &inner.x; break;
        case 'U': flag = &inner.U; break;
        default: break;
      }
      if (flag == nullptr) {
        std::size_t len = 0;
        next_cp(len);
        if (!any && !negate) fail("unrecognized group syntax", open, pos_ + len);
        fail("unrecognized flag", pos_, pos_ + len);
      }
      *flag = !negate;
      any = true;
      dangling = false;
      ++pos_;
    }
  }

  // At '\\'.
  Escape parse_escape(const Flags& f, EscapeSite site) {
    const std::size_t start = pos_;
    ++pos_;
    if (at_end()) fail("incomplete escape sequence", start, start + 1);
    std::size_t len = 0;
    const char32_t c = next_cp(len);
    Escape e;
    auto simple = [&](char32_t cp) {
      pos_ += len;
      e.cp = cp;
      return e;
    };
    // \d, \s, \w and their negations \D, \S, \W.
    auto perl = [&](const CodeSet& base) {
      const bool negated = c >= 'A' && c <= 'Z';
      pos_ += len;
      e.kind = Escape::Kind::Set;
      e.key = std::string("\\") + static_cast<char>(c) + (f.i ? "i" : "");
      e.set = derived_set(e.key, [&] {
        CodeSet s = f.i ? unicode::case_fold_closure(base) : base;
        return negated ? unicode::set_complement(s) : s;
      });
      return e;
    };
    auto assertion = [&](Node::Kind k) {
      pos_ += len;
      if (site == EscapeSite::Class) fail("assertion escape inside a character class", start, pos_);
      e.kind = Escape::Kind::Assert;
      e.assertion = k;
      return e;
    };
    switch (c) {
      case 'a': return simple(0x07);
      case 'f': return simple(0x0C);
      case 't': return simple(0x09);
      case 'n': return simple(0x0A);
      case 'r': return simple(0x0D);
      case 'v': return simple(0x0B);
      case 'x': return hex_escape(start, 2);
      case 'u': return hex_escape(start, 4);
      case 'U': return hex_escape(start, 8);
      case 'd':
      case 'D': return perl(unicode::digit_set());
      case 's':
      case 'S': return perl(unicode::space_set());
      case 'w':
      case 'W': return perl(unicode::word_set());
      case 'p':
      case 'P': return property_escape(f, start, c == 'P');
      case 'A':
        re_.has_line_start = true;
        return assertion(Node::Kind::LineStart);
      case 'z':
        re_.has_line_end = true;
        return assertion(Node::Kind::LineEnd);
      case 'b':
        re_.has_word_boundary = true;
        return assertion(Node::Kind::WordBoundary);
      case 'B':
        re_.has_word_boundary = true;
        return assertion(Node::Kind::NotWordBoundary);
      case '0': {
        std::size_t end = pos_ + 1;
        while (end < p_.size() && p_[end] >= '0' && p_[end] <= '7' && end < pos_ + 3) ++end;
        fail("octal escapes are not supported", start, end);
      }
      case 'k':
      case 'g': fail("backreferences are not supported", start, pos_ + 1);
      default: break;
    }
    if (c >= '1' && c <= '9') {
      std::size_t end = pos_ + 1;
      while (end < p_.size() && p_[end] >= '0' && p_[end] <= '9') ++end;
      fail("backreferences are not supported", start, end);
    }
    if (c < 0x80 && escapable(static_cast<char>(c))) return simple(c);
    fail("unrecognized escape sequence", start, pos_ + len);
  }

  // \xHH, \uHHHH, \UHHHHHHHH, or any of them with {H...} (one to eight digits).
  Escape hex_escape(std::size_t start, int digits) {
    ++pos_;  // the letter
    std::uint64_t v = 0;
    if (!at_end() && p_[pos_] == '{') {
      const std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) fail("unclosed hexadecimal escape", start, p_.size());
      const std::string_view hex = p_.substr(pos_ + 1, close - pos_ - 1);
      if (hex.empty() || hex.size() > 8 || !std::all_of(hex.begin(), hex.end(), is_hex)) {
        fail("invalid hexadecimal escape", start, close + 1);
      }
      for (char h : hex) v = v * 16 + static_cast<std::uint64_t>(hex_value(h));
      pos_ = close + 1;
    } else {
      for (int k = 0; k < digits; ++k) {
        if (at_end() || !is_hex(p_[pos_])) {
          std::size_t len = 1;
          if (!at_end()) next_cp(len);
          fail("invalid hexadecimal escape", start, at_end() ? pos_ : pos_ + len);
        }
        v = v * 16 + static_cast<std::uint64_t>(hex_value(p_[pos_]));
        ++pos_;
      }
    }
    if (v > unicode::MAX_SCALAR || (v >= 0xD800 && v <= 0xDFFF)) {
      fail("escape is not a Unicode scalar value", start, pos_);
    }
    Escape e;
    e.cp = static_cast<char32_t>(v);
    return e;
  }

  Escape property_escape(const Flags& f, std::size_t start, bool negated) {
    ++pos_;  // 'p' or 'P'
    std::string_view body;
    if (at_end()) fail("incomplete property escape", start, pos_);
    if (p_[pos_] == '{') {
      const std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) fail("unclosed property name", start, p_.size());
      body = p_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else {
      std::size_t len = 0;
      const char32_t c = next_cp(len);
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
        fail("invalid property escape", start, pos_ + len);
      }
      body = p_.substr(pos_, 1);
      ++pos_;
    }
    if (!body.empty() && body[0] == '^') {
      negated = !negated;
      body.remove_prefix(1);
    }
    Escape e;
    e.kind = Escape::Kind::Set;
    e.key = std::string(negated ? "P" : "p") + (f.i ? "i:" : ":") + unicode::property_key(body);
    bool unknown = false;
    e.set = derived_set(e.key, [&] {
      std::optional<CodeSet> set = unicode::property_set(body);
      if (!set) {
        unknown = true;
        return CodeSet{};
      }
      CodeSet s = f.i ? unicode::case_fold_closure(*set) : std::move(*set);
      return negated ? unicode::set_complement(s) : s;
    });
    if (unknown) fail("unknown Unicode property name or value", start, pos_);
    return e;
  }

  void skip_class_space(const Flags& f) {
    while (f.x && !at_end() && is_ascii_space(p_[pos_])) ++pos_;
  }

  bool at_class_operator() const { return looking_at("&&") || looking_at("--") || looking_at("~~"); }

  // At '['. Items are folded one by one when case-insensitive, so every
  // operand is closed under folding and the set operations and the
  // negation keep it so.
  CodeSet parse_class(const Flags& f, int depth) {
    const std::size_t open = pos_;
    ++pos_;
    if (depth + 1 > MAX_NESTING) fail(nesting_kind(), open, open + 1);
    bool negated = false;
    if (!at_end() && p_[pos_] == '^') {
      negated = true;
      ++pos_;
    }
    CodeSet acc = parse_class_operand(f, depth, open, LeadingBracket::Literal);
    for (;;) {
      skip_class_space(f);
      if (at_end()) fail("unclosed character class", open, open + 1);
      if (p_[pos_] == ']') {
        ++pos_;
        break;
      }
      const char op = p_[pos_];
      pos_ += 2;
      CodeSet rhs = parse_class_operand(f, depth, open, LeadingBracket::Closes);
      if (op == '&') {
        acc = unicode::set_intersection(acc, rhs);
      } else if (op == '-') {
        acc = unicode::set_difference(acc, rhs);
      } else {
        acc = unicode::set_symmetric_difference(acc, rhs);
      }
    }
    return negated ? unicode::set_complement(acc) : acc;
  }

  // A union of items, up to ']' or a set operator.
  CodeSet parse_class_operand(const Flags& f, int depth, std::size_t open, LeadingBracket leading) {
    bool first = leading == LeadingBracket::Literal;
    CodeSet acc;      // normalised
    CodeSet pending;  // not yet merged into acc
    std::unordered_set<std::string> seen;  // escapes already in the union
    auto flush = [&] {
      unicode::normalize(pending);
      acc = unicode::set_union(acc, pending);
      pending.clear();
    };
    auto add = [&](const CodeSet& s) {
      account(s.size());
      pending.insert(pending.end(), s.begin(), s.end());
      if (pending.size() > acc.size() + 4096) flush();
    };
    for (;;) {
      skip_class_space(f);
      if (at_end()) fail("unclosed character class", open, open + 1);
      const char c = p_[pos_];
      if (c == ']' && !first) break;
      if (at_class_operator()) break;
      first = false;
      if (c == '[') {
        std::string key;
        if (std::optional<CodeSet> ascii = ascii_class_item(f, key)) {
          if (seen.insert(key).second) add(*ascii);
        } else {
          add(parse_class(f, depth + 1));
        }
        continue;
      }
      const std::size_t item_start = pos_;
      char32_t lo = 0;
      std::string key;
      CodeSet escaped;
      if (!class_char(f, lo, escaped, key)) {  // a class escape such as \d
        if (seen.insert(key).second) add(escaped);
        continue;
      }
      if (looking_at("-") && !looking_at("--") && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        char32_t hi = 0;
        CodeSet scratch;
        std::string scratch_key;
        const std::size_t hi_start = pos_;
        if (!class_char(f, hi, scratch, scratch_key)) fail("invalid range endpoint (not a single character)", hi_start, pos_);
        if (lo > hi) fail("invalid character class range", item_start, pos_);
        CodeSet r{{lo, hi}};
        add(f.i ? unicode::case_fold_closure(r) : r);
      } else {
        CodeSet r{{lo, lo}};
        add(f.i ? unicode::case_fold_closure(r) : r);
      }
    }
    flush();
    return acc;
  }

  // A single character in a class; for a class escape (\d, \p{..}) stores
  // its set and identity instead and returns false.
  bool class_char(const Flags& f, char32_t& out, CodeSet& set, std::string& key) {
    if (p_[pos_] == '\\') {
      Escape e = parse_escape(f, EscapeSite::Class);
      if (e.kind == Escape::Kind::Set) {
        set = std::move(e.set);
        key = std::move(e.key);
        return false;
      }
      out = e.cp;
      return true;
    }
    std::size_t len = 0;
    out = next_cp(len);
    pos_ += len;
    return true;
  }

  // "[:name:]" or "[:^name:]" at pos_; nullopt (pos_ unchanged) when the
  // text does not have that shape, so it is read as a nested class instead.
  std::optional<CodeSet> ascii_class_item(const Flags& f, std::string& key) {
    if (!looking_at("[:")) return std::nullopt;
    std::size_t i = pos_ + 2;
    bool negated = false;
    if (i < p_.size() && p_[i] == '^') {
      negated = true;
      ++i;
    }
    const std::size_t name_start = i;
    while (i < p_.size() && p_[i] >= 'a' && p_[i] <= 'z') ++i;
    if (i == name_start || p_.substr(i, 2) != ":]") return std::nullopt;
    std::optional<CodeSet> set = unicode::ascii_class(p_.substr(name_start, i - name_start));
    if (!set) fail("unrecognized ASCII class", pos_, i + 2);
    key = std::string(p_.substr(pos_, i + 2 - pos_)) + (f.i ? "i" : "");
    pos_ = i + 2;
    CodeSet s = f.i ? unicode::case_fold_closure(*set) : std::move(*set);
    return negated ? unicode::set_complement(s) : s;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  Flags top_flags_;
  Regex re_;
  std::vector<std::string> names_;
  std::size_t total_ranges_ = 0;
  std::size_t volume_ = 0;
  std::unordered_map<std::string, CodeSet> memo_;
};

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<Regex, ParseError> parse(std::string_view pattern, bool case_insensitive) {
  try {
    return Parser(pattern, case_insensitive).run();
  } catch (Thrown& t) {
    return fail(std::move(t.error));
  }
}

std::string format_parse_error(std::string_view pattern, const ParseError& error) {
  std::vector<std::string_view> lines;
  std::vector<std::size_t> starts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = pattern.find('\n', from);
    starts.push_back(from);
    if (nl == std::string_view::npos) {
      lines.push_back(pattern.substr(from));
      break;
    }
    lines.push_back(pattern.substr(from, nl - from));
    from = nl + 1;
  }
  const bool numbered = lines.size() > 1;
  const std::size_t width = std::to_string(lines.size()).size();
  std::size_t err_line = lines.size() - 1;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (error.begin <= starts[k] + lines[k].size()) {
      err_line = k;
      break;
    }
  }
  std::string out = "regex parse error:\n";
  std::string indent = "    ";
  if (numbered) indent += std::string(width + 2, ' ');
  for (std::size_t k = 0; k < lines.size(); ++k) {
    out += "    ";
    if (numbered) {
      const std::string num = std::to_string(k + 1);
      out += std::string(width - num.size(), ' ') + num + ": ";
    }
    out += lines[k];
    out += '\n';
    if (k == err_line) {
      const std::size_t line_end = starts[k] + lines[k].size();
      const std::size_t b = std::min(error.begin, line_end);
      const std::size_t e = std::min(std::max(error.end, b), line_end);
      const std::size_t col = count_scalars(pattern.substr(starts[k], b - starts[k]));
      const std::size_t len = std::max<std::size_t>(1, count_scalars(pattern.substr(b, e - b)));
      out += indent + std::string(col, ' ') + std::string(len, '^') + '\n';
    }
  }
  out += "error: " + error.kind;
  return out;
}

}  // namespace qn::regex
