// Glob compiler: pattern text -> tokens -> a Thompson program over units
// (scalar values or bytes) -> either a fast literal strategy, a bit-parallel
// simulation (at most 63 positions) or a set simulation (any size).
#include "pattern/glob.h"

#include <utility>

#include "support/utf8.h"

namespace qn {

namespace {

enum PosKind : std::uint8_t { P_LIT, P_ANY, P_ANY_NO_SLASH, P_CLASS, P_NEVER };
enum InstOp : std::uint8_t { OP_CONS, OP_SPLIT, OP_JMP, OP_MATCH };

constexpr std::uint64_t ACCEPT_BIT = std::uint64_t{1} << 63;
// Units that are not scalar values: an ill-formed byte b becomes this + b, so
// it is matched by `?`, `*` and negated classes but by no literal.
constexpr std::uint32_t BAD_UNIT_BASE = 0x110000;

enum class Tk : std::uint8_t { Lit, Any, Star, OptDirs, Class, Open, Sep, Close };

struct Tok {
  Tk kind;
  std::uint32_t value = 0;  // unit (Lit), class index (Class), 1 = "no slash" (Star, Any)
};

std::string quote_unit(std::uint32_t u, bool bytes) {
  std::string s;
  if (bytes || u < 0x80) {
    s.push_back(static_cast<char>(u));
  } else {
    utf8_append(s, static_cast<char32_t>(u));
  }
  return s;
}

}  // namespace

class GlobCompiler {
 public:
  GlobCompiler(std::string_view pattern, bool ignore_dialect, bool anchored = false)
      : p_(pattern), ignore_(ignore_dialect) {
    if (anchored) {
      const std::size_t w = pattern.find_first_of("*?[\\");
      if (w != std::string_view::npos && w > 0) literal_head_end_ = w;
    }
  }

  Result<Glob, std::string> run() {
    Glob g;
    g.pattern_ = std::string(p_);
    g.units_are_bytes_ = ignore_;
    if (auto err = tokenize(g); !err.empty()) return fail(std::move(err));
    choose_strategy(g);
    emit_program(g);
    build_bits(g);
    return g;
  }

 private:
  // Reads one unit of the pattern at i (a byte in the ignore dialect, a
  // scalar value otherwise; host patterns arrive as valid UTF-8 but bytes
  // that are not are taken one at a time).
  std::uint32_t read_unit(std::size_t& i) const {
    const auto b = static_cast<unsigned char>(p_[i]);
    if (ignore_ || b < 0x80) {
      ++i;
      return b;
    }
    char32_t cp;
    std::size_t len;
    if (utf8_decode(p_, i, cp, len)) {
      i += len;
      return static_cast<std::uint32_t>(cp);
    }
    i += len;
    return BAD_UNIT_BASE + b;
  }

  bool at_component_start(std::size_t i) const {
    if (i == 0 || p_[i - 1] == '/' || i == literal_head_end_) return true;
    // The first unit of an alternative counts when its group does.
    if (!toks_.empty() && (toks_.back().kind == Tk::Open || toks_.back().kind == Tk::Sep)) {
      return group_at_component_start_;
    }
    return false;
  }

  std::string tokenize(Glob& g) {
    const std::size_t n = p_.size();
    std::size_t i = 0;
    bool in_group = false;
    while (i < n) {
      const char c = p_[i];
      if (c == '\\') {
        if (i + 1 >= n) return error("dangling '\\' at the end");
        ++i;
        toks_.push_back({Tk::Lit, read_unit(i)});
      } else if (c == '*') {
        const bool comp_start = at_component_start(i);
        std::size_t j = i;
        while (j < n && p_[j] == '*') ++j;
        const bool doubled = j - i >= 2;
        if (doubled && comp_start && j < n && p_[j] == '/') {
          toks_.push_back({Tk::OptDirs, 0});
          i = j + 1;
          continue;
        }
        // A whole-component `**` at the end crosses "/" in both dialects;
        // any other run of stars is one star of the dialect.
        const bool ends = j == n || (!ignore_ && in_group && (p_[j] == ',' || p_[j] == '}'));
        const bool all = !ignore_ || (doubled && comp_start && ends);
        if (!toks_.empty() && toks_.back().kind == Tk::Star) {
          if (all) toks_.back().value = 0;
        } else {
          toks_.push_back({Tk::Star, all ? 0u : 1u});
        }
        i = j;
      } else if (c == '?') {
        toks_.push_back({Tk::Any, ignore_ ? 1u : 0u});
        ++i;
      } else if (c == '[') {
        std::string err = parse_class(g, i);
        if (!err.empty()) return err;
      } else if (!ignore_ && c == '{') {
        if (in_group) return error("nested alternatives are not allowed");
        group_at_component_start_ = at_component_start(i);
        toks_.push_back({Tk::Open, 0});
        in_group = true;
        ++i;
      } else if (!ignore_ && c == '}') {
        if (!in_group) return error("'}' without an opening '{'");
        toks_.push_back({Tk::Close, 0});
        in_group = false;
        ++i;
      } else if (!ignore_ && c == ',' && in_group) {
        toks_.push_back({Tk::Sep, 0});
        ++i;
      } else {
        toks_.push_back({Tk::Lit, read_unit(i)});
      }
    }
    if (in_group) return error("unclosed alternatives (no closing '}')");
    return {};
  }

  // POSIX class names of the ignore dialect, as byte ranges.
  static bool posix_class(std::string_view name, std::vector<Glob::Range>& out) {
    auto add = [&](std::uint32_t lo, std::uint32_t hi) { out.push_back({lo, hi}); };
    if (name == "alnum") { add('0', '9'); add('A', 'Z'); add('a', 'z'); }
    else if (name == "alpha") { add('A', 'Z'); add('a', 'z'); }
    else if (name == "blank") { add(' ', ' '); add('\t', '\t'); }
    else if (name == "cntrl") { add(0, 0x1F); add(0x7F, 0x7F); }
    else if (name == "digit") { add('0', '9'); }
    else if (name == "graph") { add(0x21, 0x7E); }
    else if (name == "lower") { add('a', 'z'); }
    else if (name == "print") { add(0x20, 0x7E); }
    else if (name == "punct") { add(0x21, 0x2F); add(0x3A, 0x40); add(0x5B, 0x60); add(0x7B, 0x7E); }
    else if (name == "space") { add('\t', '\r'); add(' ', ' '); }
    else if (name == "upper") { add('A', 'Z'); }
    else if (name == "xdigit") { add('0', '9'); add('A', 'F'); add('a', 'f'); }
    else return false;
    return true;
  }

  std::string parse_class(Glob& g, std::size_t& i) {
    const std::size_t n = p_.size();
    const char* unclosed = "unclosed character class (no closing ']')";
    Glob::Class cls;
    cls.no_slash = ignore_;
    std::size_t j = i + 1;
    if (j < n && (p_[j] == '!' || p_[j] == '^')) {
      cls.negated = true;
      ++j;
    }
    bool first = true;
    for (;;) {
      if (j >= n) return error(unclosed);
      if (p_[j] == ']' && !first) {
        ++j;
        break;
      }
      first = false;
      if (ignore_ && p_[j] == '[' && j + 1 < n && p_[j + 1] == ':') {
        const std::size_t close = p_.find(":]", j + 2);
        if (close == std::string_view::npos) return error(unclosed);
        if (!posix_class(p_.substr(j + 2, close - j - 2), cls.ranges)) {
          return error("unknown character class name");
        }
        j = close + 2;
        continue;
      }
      if (p_[j] == '\\') {
        ++j;
        if (j >= n) return error(unclosed);
      }
      const std::uint32_t lo = read_unit(j);
      if (j + 1 < n && p_[j] == '-' && p_[j + 1] != ']') {
        ++j;
        if (p_[j] == '\\') {
          ++j;
          if (j >= n) return error(unclosed);
        }
        const std::uint32_t hi = read_unit(j);
        if (lo > hi) {
          // Git compares the first end on its own before it sees the "-",
          // so a reversed range holds just that character.
          if (ignore_) {
            cls.ranges.push_back({lo, lo});
            continue;
          }
          return error("invalid range '" + quote_unit(lo, false) + "'-'" + quote_unit(hi, false) +
                       "' (start is after end)");
        }
        cls.ranges.push_back({lo, hi});
      } else {
        cls.ranges.push_back({lo, lo});
      }
    }
    toks_.push_back({Tk::Class, static_cast<std::uint32_t>(g.classes_.size())});
    g.classes_.push_back(std::move(cls));
    i = j;
    return {};
  }

  std::string error(std::string kind) const {
    if (ignore_) return kind;
    return "error parsing glob '" + std::string(p_) + "': " + kind;
  }

  void choose_strategy(Glob& g) const {
    // Shape of the token list, e.g. "DSL" for `**/*.rs`; L is a literal run.
    g.strategy_ = Glob::Strategy::General;
    std::string shape;
    std::string lit;
    bool star_no_slash = false;
    for (const Tok& t : toks_) {
      switch (t.kind) {
        case Tk::Lit:
          if (shape.empty() || shape.back() != 'L') shape.push_back('L');
          lit += quote_unit(t.value, ignore_);
          if (!ignore_ && t.value >= BAD_UNIT_BASE) return;  // keep exact unit semantics
          break;
        case Tk::Star:
          shape.push_back('S');
          star_no_slash = t.value != 0;
          break;
        case Tk::OptDirs:
          shape.push_back('D');
          break;
        default:
          return;  // classes, `?` and groups need the general matcher
      }
    }
    using S = Glob::Strategy;
    g.lit_ = lit;
    g.strategy_ = S::General;
    if (shape.empty() || shape == "L") {
      g.strategy_ = S::Exact;
    } else if (shape == "S") {
      g.strategy_ = star_no_slash ? S::AllNoSlash : S::All;
    } else if (shape == "DS") {
      g.strategy_ = S::All;  // any path splits into (dirs/)? and a last part
    } else if (shape == "SL") {
      g.strategy_ = S::Suffix;
      g.no_slash_ = star_no_slash;
    } else if (shape == "DSL") {
      g.strategy_ = S::Suffix;  // the optional directories absorb any "/"
    } else if (shape == "LS") {
      g.strategy_ = S::Prefix;
      g.no_slash_ = star_no_slash;
    } else if (shape == "DL") {
      g.strategy_ = S::DirsThenLit;
    } else {
      g.strategy_ = S::General;
      return;
    }
  }

  std::uint32_t add_pos(Glob& g, std::uint8_t kind, std::uint32_t value) {
    g.pos_.push_back({kind, value});
    return static_cast<std::uint32_t>(g.pos_.size() - 1);
  }
  void cons(Glob& g, std::uint8_t kind, std::uint32_t value) {
    g.prog_.push_back({OP_CONS, add_pos(g, kind, value), 0});
  }

  void emit_star(Glob& g, bool no_slash) {
    const auto l = static_cast<std::uint32_t>(g.prog_.size());
    g.prog_.push_back({OP_SPLIT, l + 1, l + 3});
    cons(g, no_slash ? P_ANY_NO_SLASH : P_ANY, 0);
    g.prog_.push_back({OP_JMP, l, 0});
  }

  void emit_token(Glob& g, const Tok& t) {
    switch (t.kind) {
      case Tk::Lit:
        cons(g, P_LIT, t.value);
        break;
      case Tk::Any:
        cons(g, t.value ? P_ANY_NO_SLASH : P_ANY, 0);
        break;
      case Tk::Class:
        cons(g, P_CLASS, t.value);
        break;
      case Tk::Star:
        emit_star(g, t.value != 0);
        break;
      case Tk::OptDirs: {
        // (any* "/")?
        const auto l = static_cast<std::uint32_t>(g.prog_.size());
        g.prog_.push_back({OP_SPLIT, l + 1, l + 5});
        emit_star(g, false);
        cons(g, P_LIT, '/');
        break;
      }
      default:
        break;
    }
  }

  void emit_program(Glob& g) {
    std::size_t i = 0;
    while (i < toks_.size()) {
      if (toks_[i].kind != Tk::Open) {
        emit_token(g, toks_[i++]);
        continue;
      }
      // Alternatives: collect the non-empty branches.
      std::vector<std::pair<std::size_t, std::size_t>> branches;
      std::size_t start = ++i;
      for (;; ++i) {
        const Tk k = toks_[i].kind;
        if (k == Tk::Sep || k == Tk::Close) {
          if (i > start) branches.emplace_back(start, i);
          start = i + 1;
          if (k == Tk::Close) break;
        }
      }
      ++i;
      if (branches.empty()) {
        cons(g, P_NEVER, 0);
        continue;
      }
      std::vector<std::size_t> jumps_to_end;
      for (std::size_t b = 0; b < branches.size(); ++b) {
        std::size_t split_at = 0;
        const bool last = b + 1 == branches.size();
        if (!last) {
          split_at = g.prog_.size();
          g.prog_.push_back({OP_SPLIT, static_cast<std::uint32_t>(split_at + 1), 0});
        }
        for (std::size_t k = branches[b].first; k < branches[b].second; ++k) emit_token(g, toks_[k]);
        if (!last) {
          jumps_to_end.push_back(g.prog_.size());
          g.prog_.push_back({OP_JMP, 0, 0});
          g.prog_[split_at].b = static_cast<std::uint32_t>(g.prog_.size());
        }
      }
      for (std::size_t at : jumps_to_end) g.prog_[at].a = static_cast<std::uint32_t>(g.prog_.size());
    }
    g.prog_.push_back({OP_MATCH, 0, 0});
  }

  // Positions reachable from `pc` without consuming, plus ACCEPT_BIT when the
  // end of the pattern is.
  static std::uint64_t closure(const Glob& g, std::uint32_t pc) {
    std::uint64_t out = 0;
    std::vector<std::uint32_t> stack{pc};
    std::vector<bool> seen(g.prog_.size(), false);
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      if (seen[at]) continue;
      seen[at] = true;
      const Glob::Inst& in = g.prog_[at];
      switch (in.op) {
        case OP_CONS: out |= std::uint64_t{1} << in.a; break;
        case OP_MATCH: out |= ACCEPT_BIT; break;
        case OP_SPLIT: stack.push_back(in.a); stack.push_back(in.b); break;
        case OP_JMP: stack.push_back(in.a); break;
      }
    }
    return out;
  }

  static void build_bits(Glob& g) {
    if (g.pos_.size() > 63) return;
    g.bits_ok_ = true;
    g.start_bits_ = closure(g, 0);
    g.follow_.assign(g.pos_.size(), 0);
    for (std::uint32_t pc = 0; pc < g.prog_.size(); ++pc) {
      if (g.prog_[pc].op == OP_CONS) g.follow_[g.prog_[pc].a] = closure(g, pc + 1);
    }
    for (std::uint32_t u = 0; u < 128; ++u) {
      std::uint64_t m = 0;
      for (std::size_t k = 0; k < g.pos_.size(); ++k) {
        if (g.accepts(g.pos_[k], u)) m |= std::uint64_t{1} << k;
      }
      g.ascii_bits_[u] = m;
    }
  }

  std::string_view p_;
  bool ignore_;
  std::vector<Tok> toks_;
  bool group_at_component_start_ = false;
  // Where the literal head of an anchored ignore pattern ends, if it has one.
  std::size_t literal_head_end_ = std::string_view::npos;
};

Result<Glob, std::string> Glob::compile(std::string_view pattern) {
  return GlobCompiler(pattern, false).run();
}

Result<Glob, std::string> Glob::compile_ignore(std::string_view pattern, bool anchored) {
  return GlobCompiler(pattern, true, anchored).run();
}

bool Glob::accepts(const Pos& p, std::uint32_t unit) const {
  switch (p.kind) {
    case P_LIT: return unit == p.value;
    case P_ANY: return true;
    case P_ANY_NO_SLASH: return unit != '/';
    case P_CLASS: {
      const Class& c = classes_[p.value];
      if (c.no_slash && unit == '/') return false;
      bool in = false;
      for (const Range& r : c.ranges) {
        if (unit >= r.lo && unit <= r.hi) {
          in = true;
          break;
        }
      }
      return in != c.negated;
    }
    default: return false;
  }
}

std::uint32_t Glob::next_unit(std::string_view path, std::size_t& i) const {
  const auto b = static_cast<unsigned char>(path[i]);
  if (units_are_bytes_ || b < 0x80) {
    ++i;
    return b;
  }
  char32_t cp;
  std::size_t len;
  const bool ok = utf8_decode(path, i, cp, len);
  i += len;
  return ok ? static_cast<std::uint32_t>(cp) : BAD_UNIT_BASE + b;
}

bool Glob::run_bits(std::string_view path) const {
  std::uint64_t cur = start_bits_;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::uint32_t u = next_unit(path, i);
    std::uint64_t live = cur & ~ACCEPT_BIT;
    if (u < 128) {
      live &= ascii_bits_[u];
    } else {
      std::uint64_t keep = 0;
      for (std::uint64_t m = live; m; m &= m - 1) {
        const int k = __builtin_ctzll(m);
        if (accepts(pos_[k], u)) keep |= std::uint64_t{1} << k;
      }
      live = keep;
    }
    std::uint64_t next = 0;
    for (; live; live &= live - 1) next |= follow_[__builtin_ctzll(live)];
    if (!next) return false;
    cur = next;
  }
  return (cur & ACCEPT_BIT) != 0;
}

bool Glob::run_pike(std::string_view path) const {
  // Sets of program counters (consuming steps and the final match) with a
  // generation mark per counter so that each is added once per step.
  const std::size_t n = prog_.size();
  std::vector<std::uint32_t> cur, next, stack;
  std::vector<std::uint32_t> mark(n, 0);
  std::uint32_t gen = 1;
  cur.reserve(n);
  next.reserve(n);
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t pc) {
    stack.push_back(pc);
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      if (mark[at] == gen) continue;
      mark[at] = gen;
      const Inst& in = prog_[at];
      if (in.op == OP_SPLIT) {
        stack.push_back(in.b);
        stack.push_back(in.a);
      } else if (in.op == OP_JMP) {
        stack.push_back(in.a);
      } else {
        list.push_back(at);
      }
    }
  };
  add(cur, 0);
  std::size_t i = 0;
  while (i < path.size()) {
    const std::uint32_t u = next_unit(path, i);
    ++gen;
    next.clear();
    for (std::uint32_t pc : cur) {
      const Inst& in = prog_[pc];
      if (in.op == OP_CONS && accepts(pos_[in.a], u)) add(next, pc + 1);
    }
    if (next.empty()) return false;
    std::swap(cur, next);
  }
  for (std::uint32_t pc : cur) {
    if (prog_[pc].op == OP_MATCH) return true;
  }
  return false;
}

bool Glob::matches(std::string_view path) const {
  const std::size_t n = path.size();
  const std::size_t m = lit_.size();
  auto rest_ok = [&](std::string_view rest) {
    return !no_slash_ || rest.find('/') == std::string_view::npos;
  };
  switch (strategy_) {
    case Strategy::Never: return false;
    case Strategy::All: return true;
    case Strategy::AllNoSlash: return path.find('/') == std::string_view::npos;
    case Strategy::Exact: return path == lit_;
    case Strategy::Suffix:
      return n >= m && path.compare(n - m, m, lit_) == 0 && rest_ok(path.substr(0, n - m));
    case Strategy::Prefix:
      return n >= m && path.compare(0, m, lit_) == 0 && rest_ok(path.substr(m));
    case Strategy::DirsThenLit:
      return n >= m && path.compare(n - m, m, lit_) == 0 && (n == m || path[n - m - 1] == '/');
    case Strategy::General: return general(path);
  }
  return false;
}

bool Glob::matches_slow(std::string_view path) const { return run_pike(path); }

}  // namespace qn
