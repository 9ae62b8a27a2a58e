// Glob compiler: pattern text -> tokens -> (rewritten) items -> a Thompson
// program over units (scalar values or bytes) -> either a fast literal
// strategy, a bit-parallel simulation (at most 63 positions) or a set
// simulation (any size); or, for host globs of many alternatives of single
// units between stars, the ordered form (GlobProgram::run_ordered).
//
// The rewrites keep the language and bound the number of live threads: a
// run of stars and question marks becomes the question marks and one star,
// `**/` next to `**/` or to a star that crosses "/" disappears, and the
// branches of an alternative become a tree that shares their common heads
// (their common tails are moved behind the group). Where a tree node has
// many literal continuations they are one sorted table, so a node costs one
// lookup per unit whatever its fan-out. While matching, a star that crosses
// "/" stays live once entered; its continuations are filed by the unit they
// take, so many live stars cost only the look-ups of the units that come.
// The set simulation also knows, for each consuming step, the ASCII units
// that every way from it to the end consumes, and for the path the units
// left after each offset: a step whose units are not all left is dropped,
// so a branch that needs a unit the path lacks (or no longer holds) costs
// nothing after that point, and is never filed under units that never come.
// Host globs keep the steps live after a path's directory, so that the
// files below it (which the walk hands over one after the other) take up
// only the steps that their own part can still carry to the end.
#include "pattern/glob.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pattern/invariant.h"
#include "support/stop.h"
#include "support/utf8.h"

namespace qn {

namespace {

enum PosKind : std::uint8_t { P_LIT, P_ANY, P_ANY_NO_SLASH, P_CLASS, P_NEVER };
// CONS consumes one unit accepted by its kind; TABLE consumes one unit found
// in its table and goes where the table says.
enum InstOp : std::uint8_t { OP_CONS, OP_TABLE, OP_SPLIT, OP_JMP, OP_MATCH };

constexpr std::uint64_t ACCEPT_BIT = std::uint64_t{1} << 63;
// Units that are not scalar values: an ill-formed byte b becomes this + b, so
// it is matched by `?`, `*` and negated classes but by no literal.
constexpr std::uint32_t BAD_UNIT_BASE = 0x110000;
// Fewest literal continuations of a node that get a table of their own.
constexpr std::size_t TABLE_MIN = 4;

enum class Tk : std::uint8_t { Lit, Any, Star, OptDirs, Class, Open, Sep, Close };

struct Tok {
  Tk kind;
  std::uint32_t value = 0;  // unit (Lit), class index (Class), 1 = "no slash" (Star, Any)
  bool operator==(const Tok& o) const { return kind == o.kind && value == o.value; }
};

// A group of alternatives inside the top-level sequence, or one token.
struct Item {
  Tok tok;                               // unless group
  bool group = false;
  std::vector<std::vector<Tok>> branches;  // non-empty branches (group only)
};

// Reads the unit at i of a pattern or path (a byte when `bytes`, else a
// scalar value, or BAD_UNIT_BASE + byte for an ill-formed one); advances i.
std::uint32_t read_unit(std::string_view s, std::size_t& i, bool bytes) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (bytes || b < 0x80) {
    ++i;
    return b;
  }
  char32_t cp;
  std::size_t len;
  const bool ok = utf8_decode(s, i, cp, len);
  i += len;
  return ok ? static_cast<std::uint32_t>(cp) : BAD_UNIT_BASE + b;
}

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

struct GlobProgram {
  struct Range {
    std::uint32_t lo, hi;
  };
  struct Class {
    std::uint32_t first = 0, count = 0;  // its ranges in `ranges`
    bool negated = false;
    bool no_slash = false;
  };
  struct Inst {
    std::uint8_t op;         // InstOp
    std::uint8_t kind = 0;   // PosKind of a CONS
    std::uint32_t a = 0;     // CONS: unit or class; TABLE: first edge; SPLIT/JMP: target
    std::uint32_t b = 0;     // CONS: bit position or need set; TABLE: edge count; SPLIT: second target
  };
  struct Edge {
    std::uint32_t unit, pc;
  };

  // ASCII units as a set: bit u of lo (u < 64) or of hi (u - 64).
  struct UnitSet {
    std::uint64_t lo = 0, hi = 0;
    void add(std::uint32_t u) {
      if (u < 64) lo |= std::uint64_t{1} << u;
      else if (u < 128) hi |= std::uint64_t{1} << (u - 64);
    }
    UnitSet operator|(UnitSet o) const { return {lo | o.lo, hi | o.hi}; }
    UnitSet operator&(UnitSet o) const { return {lo & o.lo, hi & o.hi}; }
    bool operator==(const UnitSet& o) const = default;
    bool within(UnitSet o) const { return !(lo & ~o.lo) && !(hi & ~o.hi); }
    bool has(std::uint32_t u) const { return u < 64 ? lo >> u & 1 : u < 128 && hi >> (u - 64) & 1; }
  };

  std::vector<Range> ranges;
  std::vector<Class> classes;
  std::vector<Inst> prog;
  std::vector<Edge> edges;  // the tables, each sorted by unit
  bool bytes = false;
  std::uint32_t min_units = 0;  // no shorter text can match
  // Tells programs apart for the state a thread keeps between matches
  // (an address may be reused by a later program).
  std::uint64_t serial = 0;

  // Bit-parallel form, built when there are at most 63 consuming steps and no
  // table: bit i is CONS number i, bit 63 means "the pattern may end here".
  bool bits_ok = false;
  std::uint64_t start_bits = 0;
  std::vector<std::uint64_t> follow;      // per position: positions after it
  std::vector<std::uint64_t> ascii_bits;  // per ASCII unit: positions accepting it

  // Set simulation only (kept behind the fields of the bit-parallel form).
  // The ASCII units that every way from a step to the end of the pattern
  // consumes: a step is dead once the rest of the path lacks one of them,
  // and so is every step after it. Kept for consuming steps (a CONS names
  // its set by `b`, which only the bit-parallel form uses otherwise) and
  // for the start; `prune` is false when no step needs anything.
  std::vector<UnitSet> need_sets;
  UnitSet start_need;
  UnitSet some_need;  // every unit some step needs (steps that never pass aside)
  bool prune = false;

  bool in_class(std::uint32_t ci, std::uint32_t unit) const {
    const Class& c = classes[ci];
    if (c.no_slash && unit == '/') return false;
    bool in_set = false;
    for (std::uint32_t k = c.first; k < c.first + c.count; ++k) {
      if (unit >= ranges[k].lo && unit <= ranges[k].hi) {
        in_set = true;
        break;
      }
    }
    return in_set != c.negated;
  }
  bool accepts(const Inst& in, std::uint32_t unit) const {
    switch (in.kind) {
      case P_LIT: return unit == in.a;
      case P_ANY: return true;
      case P_ANY_NO_SLASH: return unit != '/';
      case P_CLASS: return in_class(in.a, unit);
      default: return false;
    }
  }
  // Where a TABLE goes on `unit`, or UINT32_MAX.
  std::uint32_t lookup(const Inst& in, std::uint32_t unit) const {
    const Edge* first = edges.data() + in.a;
    const Edge* last = first + in.b;
    const Edge* it = std::lower_bound(first, last, unit, [](const Edge& e, std::uint32_t u) { return e.unit < u; });
    return it != last && it->unit == unit ? it->pc : UINT32_MAX;
  }
  std::uint32_t next_unit(std::string_view path, std::size_t& i) const { return read_unit(path, i, bytes); }
  bool run_bits(std::string_view path) const;
  // Hold: keep stars that cross "/" apart once entered (see there); Plain:
  // the straightforward simulation the rewritten programs are checked against.
  enum class LiveStars : std::uint8_t { Hold, Plain };
  bool run_pike(std::string_view path, LiveStars stars) const;
  // ByDir: the path is below a directory whose state may be kept or taken.
  template <bool ByDir>
  bool run_pike_in(std::string_view path, LiveStars stars) const;
  bool run(std::string_view path) const {
    if (path.size() < min_units) return false;  // a unit is at least one byte
    if (ordered) return run_ordered(path);
    return bits_ok ? run_bits(path) : run_pike(path, LiveStars::Hold);
  }

  // Ordered form: host globs whose every alternative is a common head, then
  // single units (a literal, `?` or a class) each between stars, then a
  // common tail. A star there takes anything, "/" included, so such an
  // alternative matches when the head starts the path, the tail ends it and
  // its middle units occur in order in between; taking each at its earliest
  // place never loses a match. The middles of the alternatives are a tree
  // (shared heads) walked depth first, each node once per path at the
  // earliest place its unit occurs, and a node whose unit does not occur
  // after its parent's place cuts off all below it. Finding the next place
  // of an ASCII unit is one read of a row made for the path; of any other
  // unit, a few word reads in a row of bits of its places.
  //
  // A unit to look for: ASCII units are their own number, then `?`, then
  // the others (classes and wider literals), numbered by `matchers`.
  static constexpr std::uint32_t M_ANY = 128;
  static constexpr std::uint32_t M_FIRST_OTHER = 129;
  struct Matcher {
    std::uint32_t value;  // the unit, or the class
    bool is_class;
    UnitSet ascii;  // the ASCII units a class accepts
  };
  // The tree in depth-first order as runs of nodes each with one child
  // (most branches end in a long run of their own): per run this header,
  // then its units, one byte each when `narrow` (fewer than 256 numbers),
  // else four. Reading on goes to the run's first child; `skip` is the
  // offset after all below the run.
  struct Run {
    std::uint32_t skip;
    std::uint32_t depth_end;  // depth of the run's first node, times two, plus one when an alternative ends at its last
    std::uint32_t len;
  };
  bool ordered = false;
  bool narrow = false;
  std::vector<std::uint32_t> o_head, o_tail;      // anchored at the path's start and end
  std::vector<std::uint32_t> o_before, o_after;   // middles every alternative has before and after its own
  std::vector<Matcher> matchers;                  // id - M_FIRST_OTHER
  std::vector<std::uint8_t> runs;
  // The tree once more, for walks over all of it in narrow programs: the
  // runs with runs below them (`inner`, depth first, the root first as
  // run UINT32_MAX), each with the runs right below it that end an
  // alternative (the most of the tree), listed in a row in `leaves` by
  // their offsets; `skip` is the inner index after all below the run.
  struct Inner {
    std::uint32_t run, skip, leaves_begin, leaves_end;
  };
  std::vector<Inner> inner;
  std::vector<std::uint32_t> leaves;
  bool root_end = false;  // an alternative has no middles of its own
  std::uint32_t max_depth = 0;
  bool ordered_accepts(std::uint32_t id, std::uint32_t unit) const {
    if (id < M_ANY) return unit == id;
    if (id == M_ANY) return true;
    const Matcher& m = matchers[id - M_FIRST_OTHER];
    return m.is_class ? in_class(m.value, unit) : unit == m.value;
  }
  bool run_ordered(std::string_view path) const;
};

enum class Dialect : std::uint8_t { Host, Ignore };
enum class Anchoring : std::uint8_t { Floating, Anchored };
// Skip: compile the pattern as written, for checking the rewritten program.
enum class Rewrites : std::uint8_t { Apply, Skip };

class GlobCompiler {
 public:
  GlobCompiler(std::string_view pattern, Dialect dialect, Anchoring anchoring, Rewrites rewrites)
      : p_(pattern),
        ignore_(dialect == Dialect::Ignore),
        anchored_(anchoring == Anchoring::Anchored),
        optimize_(rewrites == Rewrites::Apply) {
    if (anchored_) {
      const std::size_t w = pattern.find_first_of("*?[\\");
      if (w != std::string_view::npos && w > 0) literal_head_end_ = w;
    }
  }

  Result<Glob, std::string> run() {
    pg_->bytes = ignore_;
    static std::atomic<std::uint64_t> programs{0};
    pg_->serial = ++programs;
    if (auto err = tokenize(); !err.empty()) return fail(std::move(err));
    Glob g;
    g.text_ = std::string(p_);
    g.pattern_len_ = static_cast<std::uint32_t>(p_.size());
    g.flags_ = static_cast<std::uint8_t>((ignore_ ? Glob::F_BYTES : 0) | (anchored_ ? Glob::F_ANCHORED : 0));
    std::vector<Item> items = structure();
    if (optimize_) {
      rewrite(items);
      if (choose_strategy(g, items)) return g;
    }
    pg_->min_units = min_units(items);
    if (optimize_ && build_ordered(items)) {
      g.strategy_ = Glob::Strategy::General;
      g.program_ = std::make_shared<GlobProgram>(std::move(program_));
      return g;
    }
    // What a refused ordered form built is dropped.
    pg_->o_head = pg_->o_tail = pg_->o_before = pg_->o_after = {};
    pg_->matchers = {};
    pg_->runs = {};
    pg_->root_end = false;
    pg_->max_depth = 0;
    // Room for the most the program can take, reserved and not shrunk: a
    // request-sized pattern then grows no copy of it, and the pages of the
    // room it does not use are never touched.
    pg_->prog.reserve(most_steps(items));
    emit_program(items);
    build_bits();
    if (!pg_->bits_ok) build_needs();
    pg_->edges.shrink_to_fit();
    g.strategy_ = Glob::Strategy::General;
    g.program_ = std::make_shared<GlobProgram>(std::move(program_));
    return g;
  }

 private:
  // Host patterns arrive as valid UTF-8, but bytes that are not are taken
  // one at a time.
  std::uint32_t read_unit(std::size_t& i) const { return qn::read_unit(p_, i, ignore_); }

  bool at_component_start(std::size_t i) const {
    if (i == 0 || p_[i - 1] == '/' || i == literal_head_end_) return true;
    // The first unit of an alternative counts when its group does.
    if (!toks_.empty() && (toks_.back().kind == Tk::Open || toks_.back().kind == Tk::Sep)) {
      return group_at_component_start_;
    }
    return false;
  }

  std::string tokenize() {
    const std::size_t n = p_.size();
    toks_.reserve(n);  // a token takes at least one byte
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
        // any other run of stars is one star of the dialect. Git also lets
        // a `**` before an escaped "/" cross "/" (but not stand for no
        // directory at all: `**\/x` matches "a/x" and "a/b/x", not "x").
        const bool escaped_slash = ignore_ && j + 1 < n && p_[j] == '\\' && p_[j + 1] == '/';
        const bool ends = j == n || escaped_slash || (!ignore_ && in_group && (p_[j] == ',' || p_[j] == '}'));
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
        std::string err = parse_class(i);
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

  // POSIX class names of the ignore dialect, as byte ranges (git's: its
  // space is tab, line feed, carriage return and space only).
  static bool posix_class(std::string_view name, std::vector<GlobProgram::Range>& out) {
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
    else if (name == "space") { add('\t', '\n'); add('\r', '\r'); add(' ', ' '); }
    else if (name == "upper") { add('A', 'Z'); }
    else if (name == "xdigit") { add('0', '9'); add('A', 'F'); add('a', 'f'); }
    else return false;
    return true;
  }

  std::string parse_class(std::size_t& i) {
    const std::size_t n = p_.size();
    const char* unclosed = "unclosed character class (no closing ']')";
    GlobProgram::Class cls;
    cls.no_slash = ignore_;
    cls.first = static_cast<std::uint32_t>(pg_->ranges.size());
    std::vector<GlobProgram::Range>& ranges = pg_->ranges;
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
        // A name needs the first "]" after "[:" to follow a second ":";
        // otherwise git takes the "[" as a plain member and reads on.
        const std::size_t close = p_.find(']', j + 2);
        if (close == std::string_view::npos) return error(unclosed);
        if (close > j + 2 && p_[close - 1] == ':') {
          if (!posix_class(p_.substr(j + 2, close - j - 3), ranges)) return error("unknown character class name");
          j = close + 1;
          continue;
        }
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
            ranges.push_back({lo, lo});
            continue;
          }
          return error("invalid range '" + quote_unit(lo, false) + "'-'" + quote_unit(hi, false) +
                       "' (start is after end)");
        }
        ranges.push_back({lo, hi});
      } else {
        ranges.push_back({lo, lo});
      }
    }
    cls.count = static_cast<std::uint32_t>(ranges.size()) - cls.first;
    toks_.push_back({Tk::Class, static_cast<std::uint32_t>(pg_->classes.size())});
    pg_->classes.push_back(cls);
    i = j;
    return {};
  }

  std::string error(std::string kind) const {
    if (ignore_) return kind;
    return "error parsing glob '" + std::string(p_) + "': " + kind;
  }

  // Tokens to items: groups hold their non-empty branches.
  std::vector<Item> structure() const {
    std::vector<Item> items;
    std::size_t i = 0;
    while (i < toks_.size()) {
      if (toks_[i].kind != Tk::Open) {
        items.push_back({toks_[i++], false, {}});
        continue;
      }
      Item g{{Tk::Open, 0}, true, {}};
      std::size_t start = ++i;
      for (;; ++i) {
        const Tk k = toks_[i].kind;
        if (k == Tk::Sep || k == Tk::Close) {
          if (i > start) g.branches.emplace_back(toks_.begin() + static_cast<long>(start), toks_.begin() + static_cast<long>(i));
          start = i + 1;
          if (k == Tk::Close) break;
        }
      }
      ++i;
      items.push_back(std::move(g));
    }
    return items;
  }

  static bool is_star(const Tok& t, bool all) { return t.kind == Tk::Star && (t.value == 0) == all; }

  // Rewrites a token sequence into an equal language with fewer positions.
  static void simplify(std::vector<Tok>& seq) {
    std::vector<Tok> out;
    out.reserve(seq.size());
    for (const Tok& t : seq) {
      if (t.kind == Tk::OptDirs) {
        // (x/)?(x/)? is (x/)?, and a star crossing "/" already covers it.
        if (!out.empty() && (out.back().kind == Tk::OptDirs || is_star(out.back(), true))) continue;
      } else if (t.kind == Tk::Star) {
        if (t.value == 0) {
          while (!out.empty() && out.back().kind == Tk::OptDirs) out.pop_back();
        }
        if (!out.empty() && out.back().kind == Tk::Star) {
          // Two stars are the wider one.
          out.back().value &= t.value;
          continue;
        }
      } else if (t.kind == Tk::Any && !out.empty() && out.back().kind == Tk::Star && out.back().value == t.value) {
        // "*?" is "?*" when both take the same units: the star stays last so
        // that a following star merges with it.
        out.insert(out.end() - 1, t);
        continue;
      }
      out.push_back(t);
    }
    seq = std::move(out);
  }

  void rewrite(std::vector<Item>& items) const {
    std::vector<Item> out;
    std::vector<Tok> run;  // tokens between groups
    auto flush = [&] {
      simplify(run);
      for (const Tok& t : run) out.push_back({t, false, {}});
      run.clear();
    };
    for (Item& it : items) {
      if (!it.group) {
        run.push_back(it.tok);
        continue;
      }
      for (auto& b : it.branches) simplify(b);
      std::vector<Tok> tail;
      // Common tails of every branch move behind the group.
      while (!it.branches.empty()) {
        const auto& b0 = it.branches.front();
        if (b0.empty()) break;
        const Tok last = b0.back();
        bool same = true;
        for (const auto& b : it.branches) same = same && !b.empty() && b.back() == last;
        if (!same) break;
        for (auto& b : it.branches) b.pop_back();
        tail.push_back(last);
      }
      if (it.branches.size() == 1) {
        run.insert(run.end(), it.branches[0].begin(), it.branches[0].end());
      } else {
        flush();
        out.push_back(std::move(it));
      }
      run.insert(run.end(), tail.rbegin(), tail.rend());
    }
    flush();
    items = std::move(out);
  }

  // Fast strategies for sequences of literals with at most one star or one
  // leading `**/`. Returns true when one was chosen.
  bool choose_strategy(Glob& g, const std::vector<Item>& items) const {
    using S = Glob::Strategy;
    std::string head, tail;
    int stars = 0, dirs = 0;
    bool star_no_slash = false;
    for (std::size_t k = 0; k < items.size(); ++k) {
      const Item& it = items[k];
      if (it.group) {
        if (it.branches.empty()) {  // no choice at all
          g.strategy_ = S::Never;
          return true;
        }
        return false;
      }
      switch (it.tok.kind) {
        case Tk::Lit:
          if (!ignore_ && it.tok.value >= BAD_UNIT_BASE) return false;  // keep exact unit semantics
          (stars ? tail : head) += quote_unit(it.tok.value, ignore_);
          break;
        case Tk::Star:
          if (++stars > 1) return false;
          star_no_slash = it.tok.value != 0;
          break;
        case Tk::OptDirs:
          if (k != 0) return false;
          dirs = 1;
          break;
        default:
          return false;
      }
    }
    if (dirs && stars && !head.empty()) return false;  // `**/` must meet the star
    if (dirs && stars == 0) {
      g.strategy_ = S::DirsThenLit;
    } else if (stars) {
      // After a leading `**/` any "/" before the star's part is absorbed, so
      // only the literal after the star is tested.
      g.strategy_ = S::HeadTail;
      if (star_no_slash && !dirs) g.flags_ |= Glob::F_NO_SLASH;
    } else {
      g.strategy_ = S::Exact;
    }
    g.head_len_ = static_cast<std::uint32_t>(head.size());
    g.text_ += head;
    g.text_ += tail;
    g.text_.shrink_to_fit();
    return true;
  }

  static std::uint32_t min_units(const std::vector<Item>& items) {
    std::uint64_t n = 0;
    auto tok_len = [](const Tok& t) { return t.kind == Tk::Lit || t.kind == Tk::Any || t.kind == Tk::Class ? 1u : 0u; };
    for (const Item& it : items) {
      if (!it.group) {
        n += tok_len(it.tok);
        continue;
      }
      std::uint64_t best = UINT32_MAX;
      for (const auto& b : it.branches) {
        std::uint64_t len = 0;
        for (const Tok& t : b) len += tok_len(t);
        best = std::min(best, len);
      }
      if (!it.branches.empty()) n += best;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
  }

  // An upper bound of the program's size: a token takes at most five steps
  // (`**/`), or seven in a group (a split before it and a jump after it),
  // and the end of a branch a split and a jump.
  static std::size_t most_steps(const std::vector<Item>& items) {
    std::size_t n = 1;
    for (const Item& it : items) {
      if (!it.group) {
        n += 5;
        continue;
      }
      n += 1;
      for (const auto& b : it.branches) n += 7 * b.size() + 2;
    }
    return n;
  }

  // The ordered form (see GlobProgram::run_ordered), for a host glob of one
  // group of many alternatives that, with what stands before and after the
  // group, are a common head, single units each between stars and a common
  // tail. Returns false, building nothing, for any other pattern.
  bool build_ordered(const std::vector<Item>& items) {
    if (ignore_) return false;
    std::size_t group = items.size();
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (!items[k].group) continue;
      if (group != items.size()) return false;
      group = k;
    }
    if (group == items.size()) return false;
    auto unit_or_star = [](const Tok& t) {
      return t.kind == Tk::Lit || t.kind == Tk::Any || t.kind == Tk::Class || t.kind == Tk::Star;
    };
    const auto& branches = items[group].branches;
    std::size_t tokens = 0;
    for (const auto& b : branches) {
      tokens += b.size();
      if (!std::all_of(b.begin(), b.end(), unit_or_star)) return false;
    }
    // Up to 63 steps the bit-parallel simulation is as fast.
    if (tokens <= 63) return false;
    // A token sequence cut at its stars.
    using Segs = std::vector<std::vector<Tok>>;
    auto segments = [&](auto first, auto last, auto&& tok) {
      Segs out(1);
      for (auto it = first; it != last; ++it) {
        const Tok& t = tok(*it);
        if (t.kind == Tk::Star) out.emplace_back();
        else out.back().push_back(t);
      }
      return out;
    };
    auto item_tok = [](const Item& it) -> const Tok& { return it.tok; };
    auto same_tok = [](const Tok& t) -> const Tok& { return t; };
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k != group && !unit_or_star(items[k].tok)) return false;
    }
    const Segs before = segments(items.begin(), items.begin() + static_cast<long>(group), item_tok);
    const Segs after = segments(items.begin() + static_cast<long>(group) + 1, items.end(), item_tok);
    const bool star_before = before.size() > 1, star_after = after.size() > 1;
    GlobProgram& o = *pg_;
    std::unordered_map<std::string, std::uint32_t> others;  // wide literals and classes, by content
    auto id_of = [&](const Tok& t) -> std::uint32_t {
      if (t.kind == Tk::Any) return GlobProgram::M_ANY;
      if (t.kind == Tk::Lit && t.value < 128) return t.value;
      std::string key(1, t.kind == Tk::Lit ? 'l' : 'c');
      GlobProgram::Matcher m{t.value, t.kind == Tk::Class, {}};
      if (m.is_class) {
        const GlobProgram::Class& c = o.classes[t.value];
        key += c.negated ? '!' : '=';
        key.append(reinterpret_cast<const char*>(o.ranges.data() + c.first), c.count * sizeof(GlobProgram::Range));
      } else {
        key.append(reinterpret_cast<const char*>(&t.value), sizeof t.value);
      }
      const auto [it, fresh] = others.try_emplace(std::move(key), GlobProgram::M_FIRST_OTHER + o.matchers.size());
      if (fresh) {
        if (m.is_class) {
          for (std::uint32_t u = 0; u < 128; ++u) {
            if (o.in_class(t.value, u)) m.ascii.add(u);
          }
        }
        o.matchers.push_back(m);
      }
      return it->second;
    };
    // Middles are single units. A piece between two stars may hold `?`
    // around one other unit: `*?a?*` is `*?*a*?*`, as a `?` takes any unit
    // wherever the star next to it leaves one. For the same reason `?`
    // alone next to one star is a middle: `h??*` is `h*??*`.
    std::vector<std::uint32_t> mids;
    const auto other = [](const Tok& t) { return t.kind != Tk::Any; };
    auto add_middle = [&](std::initializer_list<const std::vector<Tok>*> pieces, std::size_t most_others = 1) {
      std::size_t others_in = 0;
      for (const auto* piece : pieces) others_in += static_cast<std::size_t>(std::count_if(piece->begin(), piece->end(), other));
      if (others_in > most_others) return false;
      for (const auto* piece : pieces) {
        for (const Tok& t : *piece) mids.push_back(id_of(t));
      }
      return true;
    };
    for (const Tok& t : before.front()) o.o_head.push_back(id_of(t));
    for (const Tok& t : after.back()) o.o_tail.push_back(id_of(t));
    for (std::size_t k = 1; k + 1 < before.size(); ++k) {
      if (!add_middle({&before[k]})) return false;
    }
    o.o_before = std::move(mids);
    mids.clear();
    for (std::size_t k = 1; k + 1 < after.size(); ++k) {
      if (!add_middle({&after[k]})) return false;
    }
    o.o_after = std::move(mids);
    mids.clear();
    // What a branch's first and last pieces join: the pieces next to the
    // group (each branch holds them again, so they must be short).
    const std::vector<Tok> none;
    const std::vector<Tok>& joins_before = star_before ? before.back() : none;
    const std::vector<Tok>& joins_after = star_after ? after.front() : none;
    if (joins_before.size() + joins_after.size() > 8) return false;
    // Each branch's own middles, in one row. A piece with a star on one
    // side only may hold `?` alone; with none the alternative has no star.
    std::vector<std::uint32_t> start{0};
    start.reserve(branches.size() + 1);
    for (const auto& b : branches) {
      const Segs segs = segments(b.begin(), b.end(), same_tok);
      if (segs.size() == 1) {
        if (!star_before && !star_after) return false;
        if (!add_middle({&joins_before, &segs[0], &joins_after}, star_before && star_after ? 1 : 0)) return false;
      } else {
        if (!add_middle({&joins_before, &segs.front()}, star_before ? 1 : 0)) return false;
        for (std::size_t k = 1; k + 1 < segs.size(); ++k) {
          if (!add_middle({&segs[k]})) return false;
        }
        if (!add_middle({&segs.back(), &joins_after}, star_after ? 1 : 0)) return false;
      }
      start.push_back(static_cast<std::uint32_t>(mids.size()));
    }
    // In sorted order a branch shares with the one before it exactly the
    // nodes of their common head, and its new nodes come in depth-first
    // order.
    std::vector<std::uint32_t> order(branches.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    auto span = [&](std::uint32_t k) {
      return std::span<const std::uint32_t>(mids.data() + start[k], start[k + 1] - start[k]);
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      const auto a = span(x), b = span(y);
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
    // The tree's nodes: unit, end of subtree (a node index), depth times
    // two plus one where an alternative ends. Nothing is kept below a node
    // where an alternative ends: the walk never goes there.
    struct Node {
      std::uint32_t id, skip, depth_end;
    };
    std::vector<Node> nodes;
    nodes.reserve(mids.size());
    std::vector<std::uint32_t> open;  // the nodes of the branch before, by depth
    std::span<const std::uint32_t> prev;
    auto close_to = [&](std::size_t depth) {
      for (; open.size() > depth; open.pop_back()) nodes[open.back()].skip = static_cast<std::uint32_t>(nodes.size());
    };
    for (std::uint32_t k : order) {
      const auto b = span(k);
      if (o.root_end) break;
      std::size_t common = 0;
      while (common < b.size() && common < prev.size() && b[common] == prev[common]) ++common;
      const auto shared = open.begin() + static_cast<long>(std::min(common, open.size()));
      if (std::any_of(open.begin(), shared, [&](std::uint32_t at) { return nodes[at].depth_end & 1; })) continue;
      close_to(common);
      for (std::size_t d = common; d < b.size(); ++d) {
        open.push_back(static_cast<std::uint32_t>(nodes.size()));
        nodes.push_back({b[d], 0, static_cast<std::uint32_t>(d) << 1});
      }
      if (b.empty()) o.root_end = true;
      else nodes[open.back()].depth_end |= 1;
      o.max_depth = std::max(o.max_depth, static_cast<std::uint32_t>(b.size()));
      prev = b;
    }
    close_to(0);
    // Runs: a node goes on its parent's run when it is the parent's only
    // child and no alternative ends at the parent.
    const std::size_t n = nodes.size();
    o.narrow = GlobProgram::M_FIRST_OTHER + o.matchers.size() <= 256;
    const std::size_t unit_size = o.narrow ? 1 : 4;
    auto run_end = [&](std::size_t at) {
      while (!(nodes[at].depth_end & 1) && at + 1 < nodes[at].skip && nodes[at + 1].skip == nodes[at].skip) ++at;
      return at;
    };
    std::vector<std::uint32_t> offset(n + 1, 0);  // of the run that starts at a node
    std::size_t size = 0;
    for (std::size_t at = 0; at < n;) {
      const std::size_t last = run_end(at);
      offset[at] = static_cast<std::uint32_t>(size);
      size += sizeof(GlobProgram::Run) + (last - at + 1) * unit_size;
      at = last + 1;
    }
    if (size > UINT32_MAX) return false;
    offset[n] = static_cast<std::uint32_t>(size);
    o.runs.resize(size);
    for (std::size_t at = 0; at < n;) {
      const std::size_t last = run_end(at);
      const GlobProgram::Run run{offset[nodes[at].skip], (nodes[at].depth_end & ~1u) | (nodes[last].depth_end & 1u),
                                 static_cast<std::uint32_t>(last - at + 1)};
      std::uint8_t* out = o.runs.data() + offset[at];
      std::memcpy(out, &run, sizeof run);
      out += sizeof run;
      for (std::size_t k = at; k <= last; ++k, out += unit_size) {
        if (o.narrow) *out = static_cast<std::uint8_t>(nodes[k].id);
        else std::memcpy(out, &nodes[k].id, 4);
      }
      at = last + 1;
    }
    if (o.narrow) build_leaves(o);
    o.ordered = true;
    return true;
  }

  // The inner runs and leaves of the ordered form (see GlobProgram::inner).
  static void build_leaves(GlobProgram& o) {
    struct Open {
      std::uint32_t inner;
      std::size_t end;  // offset after its runs
    };
    std::vector<Open> open{{0, o.runs.size()}};
    o.inner.push_back({UINT32_MAX, 0, 0, 0});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;  // inner index, run offset
    leaves.reserve(o.runs.size() / (sizeof(GlobProgram::Run) + 1));
    auto close_to = [&](std::size_t at) {
      for (; open.back().end <= at && open.size() > 1; open.pop_back()) {
        o.inner[open.back().inner].skip = static_cast<std::uint32_t>(o.inner.size());
      }
    };
    for (std::size_t at = 0; at < o.runs.size();) {
      close_to(at);
      GlobProgram::Run run;
      std::memcpy(&run, o.runs.data() + at, sizeof run);
      if (run.depth_end & 1) {
        leaves.emplace_back(open.back().inner, static_cast<std::uint32_t>(at));
        at = run.skip;
        continue;
      }
      open.push_back({static_cast<std::uint32_t>(o.inner.size()), run.skip});
      o.inner.push_back({static_cast<std::uint32_t>(at), 0, 0, 0});
      at += sizeof run + run.len;
    }
    close_to(o.runs.size());
    o.inner[0].skip = static_cast<std::uint32_t>(o.inner.size());
    std::stable_sort(leaves.begin(), leaves.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    o.leaves.reserve(leaves.size());
    for (std::uint32_t k = 0; k < leaves.size(); ++k) {
      const auto [in, at] = leaves[k];
      if (k == 0 || leaves[k - 1].first != in) o.inner[in].leaves_begin = k;
      o.inner[in].leaves_end = k + 1;
      o.leaves.push_back(at);
    }
  }

  std::uint32_t pc() const { return static_cast<std::uint32_t>(pg_->prog.size()); }
  void push(std::uint8_t op, std::uint32_t a = 0, std::uint32_t b = 0, std::uint8_t kind = 0) {
    pg_->prog.push_back({op, kind, a, b});
  }
  void cons(std::uint8_t kind, std::uint32_t value) { push(OP_CONS, value, 0, kind); }

  void emit_star(bool no_slash) {
    const std::uint32_t l = pc();
    push(OP_SPLIT, l + 1, l + 3);
    cons(no_slash ? P_ANY_NO_SLASH : P_ANY, 0);
    push(OP_JMP, l);
  }

  void emit_token(const Tok& t) {
    switch (t.kind) {
      case Tk::Lit: cons(P_LIT, t.value); break;
      case Tk::Any: cons(t.value ? P_ANY_NO_SLASH : P_ANY, 0); break;
      case Tk::Class: cons(P_CLASS, t.value); break;
      case Tk::Star: emit_star(t.value != 0); break;
      case Tk::OptDirs: {
        // (any* "/")?
        const std::uint32_t l = pc();
        push(OP_SPLIT, l + 1, l + 5);
        emit_star(false);
        cons(P_LIT, '/');
        break;
      }
      default: break;
    }
  }

  // Alternatives as a chain of splits, one branch after the other.
  void emit_group_plain(const Item& g) {
    std::vector<std::uint32_t> jumps_to_end;
    for (std::size_t b = 0; b < g.branches.size(); ++b) {
      std::uint32_t split_at = 0;
      const bool last = b + 1 == g.branches.size();
      if (!last) {
        split_at = pc();
        push(OP_SPLIT, split_at + 1, 0);
      }
      for (const Tok& t : g.branches[b]) emit_token(t);
      if (!last) {
        jumps_to_end.push_back(pc());
        push(OP_JMP, 0);
        pg_->prog[split_at].b = pc();
      }
    }
    for (std::uint32_t at : jumps_to_end) pg_->prog[at].a = pc();
  }

  // Alternatives as a tree of their tokens: branches with the same head share
  // it. Each node's code is a chain of splits over its continuations, the
  // literal ones in one table when there are many.
  void emit_group_tree(const Item& g) {
    // The tree as flat arrays: node 0 is the root, each new node is a child
    // of an existing one; `out` lists each node's children (by `first`).
    struct Edge {
      std::uint32_t parent;
      Tok tok;
      std::uint32_t child;
    };
    std::vector<Edge> tree;
    std::vector<bool> ends(1, false);
    {
      // In sorted order a branch shares with the one before it exactly the
      // nodes of their common head; the rest of it is new.
      auto less = [](const Tok& x, const Tok& y) { return x.kind != y.kind ? x.kind < y.kind : x.value < y.value; };
      std::vector<std::uint32_t> order(g.branches.size());
      for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
      std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const auto &bx = g.branches[x], &by = g.branches[y];
        return std::lexicographical_compare(bx.begin(), bx.end(), by.begin(), by.end(), less);
      });
      std::vector<std::uint32_t> path{0};  // the nodes of the previous branch, root first
      const std::vector<Tok>* prev = nullptr;
      for (std::uint32_t k : order) {
        const auto& b = g.branches[k];
        std::size_t common = 0;
        if (prev) {
          while (common < b.size() && common < prev->size() && b[common] == (*prev)[common]) ++common;
        }
        path.resize(common + 1);
        for (std::size_t d = common; d < b.size(); ++d) {
          const auto child = static_cast<std::uint32_t>(ends.size());
          tree.push_back({path.back(), b[d], child});
          ends.push_back(false);
          path.push_back(child);
        }
        ends[path.back()] = true;
        prev = &b;
      }
    }
    const std::size_t node_count = ends.size();
    std::vector<std::uint32_t> first(node_count + 1, 0);
    for (const Edge& e : tree) ++first[e.parent + 1];
    for (std::size_t k = 1; k <= node_count; ++k) first[k] += first[k - 1];
    std::vector<Edge> out(tree.size());
    {
      std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
      for (const Edge& e : tree) out[fill[e.parent]++] = e;
    }
    tree = {};
    std::vector<std::uint32_t> node_pc(node_count, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> jumps;  // (pc of a JMP, node)
    std::vector<std::uint32_t> edge_nodes;                       // per new edge: its node
    const std::size_t first_edge = pg_->edges.size();
    std::vector<std::uint32_t> to_end;
    std::vector<std::uint32_t> todo{0};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lits;  // (unit, node)
    std::vector<std::pair<Tok, std::uint32_t>> others;
    while (!todo.empty()) {
      const std::uint32_t n = todo.back();
      todo.pop_back();
      node_pc[n] = pc();
      lits.clear();
      others.clear();
      for (std::uint32_t k = first[n]; k < first[n + 1]; ++k) {
        const Edge& e = out[k];
        if (e.tok.kind == Tk::Lit) lits.emplace_back(e.tok.value, e.child);
        else others.emplace_back(e.tok, e.child);
        todo.push_back(e.child);
      }
      const bool table = lits.size() >= TABLE_MIN;
      const bool end = ends[n];
      const std::size_t alts = (table ? 1 : lits.size()) + others.size() + (end ? 1 : 0);
      std::size_t done = 0;
      auto alternative = [&](auto&& body) {
        std::uint32_t split_at = UINT32_MAX;
        if (++done < alts) {
          split_at = pc();
          push(OP_SPLIT, split_at + 1, 0);
        }
        body();
        if (split_at != UINT32_MAX) pg_->prog[split_at].b = pc();
      };
      if (table) {
        std::sort(lits.begin(), lits.end());
        alternative([&] {
          push(OP_TABLE, static_cast<std::uint32_t>(pg_->edges.size()), static_cast<std::uint32_t>(lits.size()));
          for (const auto& [u, c] : lits) {
            pg_->edges.push_back({u, 0});
            edge_nodes.push_back(c);
          }
        });
      } else {
        // Plain members rather than structured bindings: clang 14 (the fuzz
        // build) cannot capture a binding in a lambda.
        for (const auto& lit : lits) {
          alternative([&] {
            cons(P_LIT, lit.first);
            jumps.emplace_back(pc(), lit.second);
            push(OP_JMP, 0);
          });
        }
      }
      for (const auto& other : others) {
        alternative([&] {
          emit_token(other.first);
          jumps.emplace_back(pc(), other.second);
          push(OP_JMP, 0);
        });
      }
      if (end) {
        alternative([&] {
          to_end.push_back(pc());
          push(OP_JMP, 0);
        });
      }
    }
    for (const auto& [at, n] : jumps) pg_->prog[at].a = node_pc[n];
    for (std::size_t k = 0; k < edge_nodes.size(); ++k) pg_->edges[first_edge + k].pc = node_pc[edge_nodes[k]];
    for (std::uint32_t at : to_end) pg_->prog[at].a = pc();
  }

  void emit_program(const std::vector<Item>& items) {
    for (const Item& it : items) {
      if (!it.group) {
        emit_token(it.tok);
      } else if (it.branches.empty()) {
        cons(P_NEVER, 0);
      } else if (optimize_) {
        emit_group_tree(it);
      } else {
        emit_group_plain(it);
      }
    }
    push(OP_MATCH);
  }

  // Positions reachable from `pc` without consuming, plus ACCEPT_BIT when the
  // end of the pattern is.
  std::uint64_t closure(std::uint32_t from) const {
    const auto& prog = pg_->prog;
    std::uint64_t out = 0;
    std::vector<std::uint32_t> stack{from};
    std::vector<bool> seen(prog.size(), false);
    while (!stack.empty()) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      if (seen[at]) continue;
      seen[at] = true;
      const GlobProgram::Inst& in = prog[at];
      switch (in.op) {
        case OP_CONS: out |= std::uint64_t{1} << in.b; break;
        case OP_MATCH: out |= ACCEPT_BIT; break;
        case OP_SPLIT: stack.push_back(in.a); stack.push_back(in.b); break;
        case OP_JMP: stack.push_back(in.a); break;
        default: break;
      }
    }
    return out;
  }

  void build_bits() {
    auto& prog = pg_->prog;
    std::uint32_t positions = 0;
    for (auto& in : prog) {
      if (in.op == OP_TABLE) return;
      if (in.op == OP_CONS) in.b = positions++;
    }
    if (positions > 63) return;
    pg_->bits_ok = true;
    pg_->start_bits = closure(0);
    pg_->follow.assign(positions, 0);
    for (std::uint32_t at = 0; at < prog.size(); ++at) {
      if (prog[at].op == OP_CONS) pg_->follow[prog[at].b] = closure(at + 1);
    }
    pg_->ascii_bits.assign(128, 0);
    for (std::uint32_t u = 0; u < 128; ++u) {
      std::uint64_t m = 0;
      for (const auto& in : prog) {
        if (in.op == OP_CONS && pg_->accepts(in, u)) m |= std::uint64_t{1} << in.b;
      }
      pg_->ascii_bits[u] = m;
    }
  }

  // The units each consuming step needs (see GlobProgram::need_sets), in
  // one backward pass: jumps go forward except the loop of a star, whose
  // need is that of the star's exit since the loop itself consumes nothing
  // that must come. Any other step that looks backward is given no need,
  // which only prunes less. Sets are kept once per change, not per step.
  void build_needs() {
    using Set = GlobProgram::UnitSet;
    auto& prog = pg_->prog;
    auto& pool = pg_->need_sets;
    pool.assign(2, Set{});
    pool[1] = Set{~std::uint64_t{0}, ~std::uint64_t{0}};  // a step that can never pass
    auto with = [&](std::uint32_t base, std::uint32_t unit) {
      Set n = pool[base];
      n.add(unit);
      if (n == pool[base]) return base;
      pool.push_back(n);
      return static_cast<std::uint32_t>(pool.size() - 1);
    };
    auto meet = [&](std::uint32_t x, std::uint32_t y) {
      const Set n = pool[x] & pool[y];
      if (n == pool[x]) return x;
      if (n == pool[y]) return y;
      pool.push_back(n);
      return static_cast<std::uint32_t>(pool.size() - 1);
    };
    std::vector<std::uint32_t> need(prog.size(), 0);
    for (std::size_t at = prog.size(); at-- > 0;) {
      const GlobProgram::Inst& in = prog[at];
      auto ahead = [&](std::uint32_t to) { return to > at ? need[to] : 0u; };
      std::uint32_t n = 0;
      switch (in.op) {
        case OP_MATCH: break;
        case OP_JMP:
          if (in.a > at) n = need[in.a];
          else if (prog[in.a].op == OP_SPLIT && prog[in.a].b > at) n = need[prog[in.a].b];
          break;
        case OP_SPLIT: n = meet(ahead(in.a), ahead(in.b)); break;
        case OP_CONS:
          n = in.kind == P_NEVER ? 1u : in.kind == P_LIT ? with(ahead(at + 1), in.a) : ahead(at + 1);
          break;
        case OP_TABLE:
          n = 1;
          for (std::uint32_t k = in.a; k < in.a + in.b; ++k) {
            n = meet(n, with(ahead(pg_->edges[k].pc), pg_->edges[k].unit));
          }
          break;
      }
      need[at] = n;
    }
    bool any = false;
    for (std::size_t at = 0; at < prog.size(); ++at) {
      if (prog[at].op != OP_CONS) continue;
      prog[at].b = need[at];
      any = any || need[at] != 0;
      if (need[at] > 1) pg_->some_need = pg_->some_need | pool[need[at]];
    }
    pg_->start_need = pool[need[0]];
    pg_->prune = any;
    if (!any) pool = {};
    pool.shrink_to_fit();
  }

  std::string_view p_;
  bool ignore_;
  bool anchored_;
  bool optimize_;
  // What is built; moved into the Glob only when it needs a program.
  GlobProgram program_;
  GlobProgram* pg_ = &program_;
  std::vector<Tok> toks_;
  bool group_at_component_start_ = false;
  // Where the literal head of an anchored ignore pattern ends, if it has one.
  std::size_t literal_head_end_ = std::string_view::npos;
};

Result<Glob, std::string> Glob::compile(std::string_view pattern) {
  return GlobCompiler(pattern, Dialect::Host, Anchoring::Floating, Rewrites::Apply).run();
}

Result<Glob, std::string> Glob::compile_ignore(std::string_view pattern, bool anchored) {
  return GlobCompiler(pattern, Dialect::Ignore, anchored ? Anchoring::Anchored : Anchoring::Floating, Rewrites::Apply)
      .run();
}

bool GlobProgram::run_bits(std::string_view path) const {
  std::uint64_t cur = start_bits;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::uint32_t u = next_unit(path, i);
    std::uint64_t live = cur & ~ACCEPT_BIT;
    if (u < 128) {
      live &= ascii_bits[u];
    } else {
      std::uint64_t keep = 0;
      for (const auto& in : prog) {
        if (in.op == OP_CONS && (live >> in.b & 1) && accepts(in, u)) keep |= std::uint64_t{1} << in.b;
      }
      live = keep;
    }
    std::uint64_t next = 0;
    for (; live; live &= live - 1) next |= follow[__builtin_ctzll(live)];
    if (!next) return false;
    cur = next;
  }
  return (cur & ACCEPT_BIT) != 0;
}

namespace {

// Scratch of the ordered form, per thread: the path's units and, per unit
// the walk looks for, where it occurs.
struct OrderedScratch {
  std::vector<std::uint32_t> units;
  // Per ASCII unit (per unit number when the program has at most 256), for
  // paths shorter than 64K units: at each place, the place after the first
  // one from there on that holds the unit, or `sink` (one past the tail's
  // start) when none does before the tail; the row of every unit the path
  // lacks is all `sink`, and so is every row at `sink`. A run of units is
  // then a chain of reads. The rows keep their buffers from path to path.
  // `next[IDENTITY]` leaves every place as it is (see run_ordered's leaves).
  static constexpr std::uint32_t IDENTITY = 256;
  const std::uint16_t* next[IDENTITY + 1] = {};
  std::vector<std::uint16_t> next_rows;
  // Rows of bits of places: every ASCII unit's, and those of classes and
  // wider literals, made when first looked for in a path (`made[id]` is the
  // path number it was made for: numbers are never reused, so rows of other
  // programs need no clearing; `slot[id]` is its row).
  std::size_t words = 0;                  // words of a row (grows, never shrinks)
  std::vector<std::uint64_t> ascii;       // 128 rows
  std::vector<std::uint8_t> touched;      // ASCII rows the path set
  std::vector<std::uint32_t> wide;        // places of the other units
  std::vector<std::uint64_t> other_rows;
  std::vector<std::uint64_t> made;
  std::vector<std::uint32_t> slot;
  std::uint32_t slots = 0;
  std::uint64_t path = 0;
  std::vector<std::uint32_t> pos;  // per depth: the place after the node's unit
  std::vector<std::uint32_t> wait_leaf, wait_q;  // leaves set aside, and their places
  // The walk hands over the files of a directory one after the other. A
  // node whose unit occurs in the directory's text (after its parent's
  // place) has that place in every file below it, so the tree is walked
  // over the directory once, from the second file on: what is left for
  // each file are the runs that left the directory at one of their units
  // (to be read on from the directory's end, then below them), and the
  // earliest place inside it where an alternative ended.
  struct Kept {
    const GlobProgram* owner = nullptr;
    std::uint64_t serial = 0;
    std::string dir;          // the last directory read, up to and with its "/"
    bool walked = false;      // the state below is that directory's
    std::uint32_t start = 0;  // the place the walk started from
    std::uint32_t ended = UINT32_MAX;  // the earliest place after an ended alternative
    // The runs that left, by the unit they left at and the one after it (or
    // NO_UNIT): all of them read on from the directory's end, so those that
    // wait for the same two units find them at the same places, and a file
    // that lacks them passes over all of those runs at once.
    static constexpr std::uint32_t NO_UNIT = UINT32_MAX;
    struct Left {
      std::uint32_t first, second;  // the two units
      std::uint32_t at, k;          // the run's offset, and the unit it left at
      bool operator<(const Left& o) const { return first != o.first ? first < o.first : second < o.second; }
    };
    std::vector<Left> left;
    struct Group {
      std::uint32_t unit, begin, end;  // of `seconds` (first units) or of `left` (second units)
    };
    std::vector<Group> firsts, seconds;
  } kept;
};

constexpr std::uint32_t NOT_FOUND = UINT32_MAX;

// Steps lanes of the ordered form's walk (see there) together from unit
// `k` on until all are at `sink` or past their run; when every run is still
// to be read up to `most` (Even) no lane needs the identity row. The lanes
// are copied in and out so that they can live in registers. True when a
// lane is not at `sink`.
template <std::size_t LANES, bool Even>
bool lockstep(const std::uint16_t* const* next, const std::uint8_t* const* lane_units, const std::uint32_t* lane_len,
              std::uint32_t* lane_q, std::uint32_t k, std::uint32_t most, std::uint32_t sink) {
  constexpr std::uint32_t STEPS = 4;  // between two tests
  std::uint32_t q[LANES];
  const std::uint8_t* units[LANES];
  std::uint32_t last[LANES];
  for (std::size_t i = 0; i < LANES; ++i) {
    q[i] = lane_q[i];
    units[i] = lane_units[i];
    last[i] = lane_len[i] - 1;
  }
  bool live = true;
  while (k < most && live) {
    for (const std::uint32_t stop = std::min(most, k + STEPS); k < stop; ++k) {
      for (std::size_t i = 0; i < LANES; ++i) {
        std::uint32_t id;
        if constexpr (Even) {
          id = units[i][k];
        } else {
          const std::uint32_t unit = units[i][std::min(k, last[i])];  // read either way: no branch
          id = k <= last[i] ? unit : OrderedScratch::IDENTITY;
        }
        q[i] = next[id][q[i]];
      }
    }
    live = false;
    for (std::size_t i = 0; i < LANES; ++i) live |= q[i] != sink;
  }
  for (std::size_t i = 0; i < LANES; ++i) lane_q[i] = q[i];
  return live;
}

}  // namespace

bool GlobProgram::run_ordered(std::string_view text) const {
  thread_local OrderedScratch s;
  ++s.path;
  s.units.clear();
  s.wide.clear();
  std::uint32_t dir_units = 0;  // units of the path's directory (0: none)
  std::size_t dir_bytes = 0;
  for (std::size_t i = 0; i < text.size();) {
    s.units.push_back(next_unit(text, i));
    if (s.units.back() == '/' && i < text.size()) {
      dir_units = static_cast<std::uint32_t>(s.units.size());
      dir_bytes = i;
    }
  }
  const auto n = static_cast<std::uint32_t>(s.units.size());
  if (n < o_head.size() + o_tail.size()) return false;
  const std::uint32_t limit = n - static_cast<std::uint32_t>(o_tail.size());  // where the tail starts
  for (std::uint32_t k = 0; k < o_head.size(); ++k) {
    if (!ordered_accepts(o_head[k], s.units[k])) return false;
  }
  for (std::uint32_t k = 0; k < o_tail.size(); ++k) {
    if (!ordered_accepts(o_tail[k], s.units[limit + k])) return false;
  }
  const std::size_t words = n / 64 + 1;
  if (words > s.words) {
    s.words = words;
    s.ascii.assign(128 * words, 0);
    s.touched.clear();
  }
  const std::size_t stride = s.words;
  for (std::uint8_t u : s.touched) std::fill_n(s.ascii.begin() + static_cast<long>(u * stride), stride, 0);
  s.touched.clear();
  UnitSet present;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t u = s.units[k];
    if (u >= 128) {
      s.wide.push_back(k);
      continue;
    }
    if (!present.has(u)) {
      present.add(u);
      s.touched.push_back(static_cast<std::uint8_t>(u));
    }
    s.ascii[u * stride + (k >> 6)] |= std::uint64_t{1} << (k & 63);
  }
  if (s.made.size() < matchers.size()) {
    s.made.resize(matchers.size(), 0);
    s.slot.resize(matchers.size(), 0);
  }
  s.slots = 0;
  const std::uint32_t sink = limit + 1;
  const bool rows = sink < 0xFFFF;
  if (rows) {
    const std::size_t len = limit + 2;
    // The units present, an all-`sink` row, and with byte units a row each
    // for `?` and the others.
    const std::size_t others = narrow ? 1 + matchers.size() : 0;
    s.next_rows.resize((s.touched.size() + 2 + others) * len);
    std::uint16_t* row = s.next_rows.data();
    for (std::uint32_t k = 0; k < len; ++k) row[k] = static_cast<std::uint16_t>(k);
    s.next[OrderedScratch::IDENTITY] = row;
    row += len;
    std::fill_n(row, len, static_cast<std::uint16_t>(sink));
    std::fill(std::begin(s.next), std::begin(s.next) + OrderedScratch::IDENTITY, row);
    // Fills `row` for the units `id` takes.
    auto fill = [&](std::uint32_t id, auto&& takes) {
      row += len;
      auto after = static_cast<std::uint16_t>(sink);
      row[sink] = after;
      row[limit] = after;
      for (std::uint32_t k = limit; k-- > 0;) {
        if (takes(s.units[k])) after = static_cast<std::uint16_t>(k + 1);
        row[k] = after;
      }
      s.next[id] = row;
    };
    for (std::uint8_t u : s.touched) fill(u, [u](std::uint32_t unit) { return unit == u; });
    for (std::uint32_t id = M_ANY; id < M_ANY + others; ++id) {
      // A class's ASCII units are one bit each.
      const Matcher* m = id >= M_FIRST_OTHER && matchers[id - M_FIRST_OTHER].is_class ? &matchers[id - M_FIRST_OTHER] : nullptr;
      fill(id, [&](std::uint32_t unit) { return m && unit < 128 ? m->ascii.has(unit) : ordered_accepts(id, unit); });
    }
  }
  auto other_row = [&](std::uint32_t id) -> const std::uint64_t* {
    const std::uint32_t k = id - M_FIRST_OTHER;
    if (s.made[k] == s.path) return &s.other_rows[s.slot[k] * stride];
    s.made[k] = s.path;
    s.slot[k] = s.slots++;
    if (s.other_rows.size() < s.slots * stride) s.other_rows.resize(s.slots * stride);
    std::uint64_t* row = &s.other_rows[s.slot[k] * stride];
    std::fill_n(row, stride, 0);
    const Matcher& m = matchers[k];
    if (m.is_class) {
      for (std::uint8_t u : s.touched) {
        if (!m.ascii.has(u)) continue;
        const std::uint64_t* from = &s.ascii[u * stride];
        for (std::size_t w = 0; w < words; ++w) row[w] |= from[w];
      }
    }
    for (std::uint32_t at : s.wide) {
      if (m.is_class ? in_class(m.value, s.units[at]) : s.units[at] == m.value) row[at >> 6] |= std::uint64_t{1} << (at & 63);
    }
    return row;
  };
  // The first place at or after p (at most limit), before the tail, where
  // `id` occurs.
  auto find = [&](std::uint32_t id, std::uint32_t p) -> std::uint32_t {
    if (p >= limit) return NOT_FOUND;
    if (id == M_ANY) return p;
    const std::uint64_t* row = id < M_ANY ? &s.ascii[id * stride] : other_row(id);
    std::size_t w = p >> 6;
    std::uint64_t x = row[w] & (~std::uint64_t{0} << (p & 63));
    const std::size_t last = (limit - 1) >> 6;
    while (!x) {
      if (++w > last) return NOT_FOUND;
      x = row[w];
    }
    const auto q = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(x)));
    return q < limit ? q : NOT_FOUND;
  };
  // One node: from the place p (or `sink`) to the place after the unit, or
  // `sink`.
  auto step = [&](std::uint32_t id, std::uint32_t p) -> std::uint32_t {
    if (rows && (id < M_ANY || narrow)) return s.next[id][p];
    const std::uint32_t q = p < sink ? find(id, p) : NOT_FOUND;
    return q == NOT_FOUND ? sink : q + 1;
  };
  // Takes the middles of `ids` in order from p.
  auto in_order = [&](const std::vector<std::uint32_t>& ids, std::uint32_t p) {
    for (std::uint32_t id : ids) p = step(id, p);
    return p;
  };
  const std::uint32_t p = in_order(o_before, static_cast<std::uint32_t>(o_head.size()));
  if (p == sink) return false;
  // The middles after the branch's own succeed from a place or not, and
  // then from any later place or not: the earliest place they failed from
  // is kept.
  std::uint32_t after_fails = sink;
  auto ends = [&](std::uint32_t at) {
    if (at >= after_fails) return false;
    if (in_order(o_after, at) != sink) return true;
    after_fails = at;
    return false;
  };
  // Below the root every place is later.
  if (root_end) return ends(p);
  if (s.pos.size() < max_depth + 1) s.pos.resize(max_depth + 1);
  s.pos[0] = p;
  const std::uint8_t* const base = runs.data();
  const std::size_t unit_size = narrow ? 1 : 4;
  // The walks look at the request's stop flag once every so many runs: a
  // path's walk reads at most the whole tree (a megabyte of branches is a
  // few tens of milliseconds), and a stopped walk answers false, which the
  // caller drops.
  std::uint32_t looks = 0;
  auto stopped = [&looks] { return (++looks & 1023) == 0 && stop_requested(); };
  auto unit_at = [&](const std::uint8_t* unit) {
    std::uint32_t id = *unit;
    if (!narrow) std::memcpy(&id, unit, 4);
    return id;
  };
  // Walks the runs from offset `from` to `to` (a run and all below it, or
  // the whole tree).
  auto walk = [&](auto narrow_units, std::size_t from, std::size_t to) {
    constexpr std::size_t unit_size = decltype(narrow_units)::value ? 1 : 4;
    for (std::size_t at = from; at < to;) {
      if (stopped()) return false;
      Run run;
      std::memcpy(&run, base + at, sizeof run);
      const std::uint8_t* unit = base + at + sizeof run;
      const std::uint8_t* const last = unit + run.len * unit_size;
      std::uint32_t q = s.pos[run.depth_end >> 1];
      // A few steps between two tests: once at `sink` a run stays there.
      while (unit != last) {
        const std::uint8_t* const stop = unit + std::min<std::size_t>(static_cast<std::size_t>(last - unit), 4 * unit_size);
        for (; unit != stop; unit += unit_size) {
          std::uint32_t id = *unit;
          if constexpr (unit_size == 4) std::memcpy(&id, unit, 4);
          q = step(id, q);
        }
        if (q == sink) break;
      }
      if (q == sink) {
        at = run.skip;
      } else if (run.depth_end & 1) {
        // An alternative ends here; below it the places are later, so if the
        // middles after it fail from here they fail there too.
        if (ends(q)) return true;
        at = run.skip;
      } else {
        s.pos[(run.depth_end >> 1) + run.len] = q;
        at = static_cast<std::size_t>(last - base);
      }
    }
    return false;
  };
  // The same walk where every unit has its row (one byte a unit, a path
  // shorter than 64K units). Most runs end an alternative and have nothing
  // below them, and most of those end at a unit the path lacks after their
  // place: read one by one, each is a chain of dependent reads cut at a
  // place no branch predictor can guess. Such runs are set aside with the
  // place they start from and read LANES at a time in lockstep instead, so
  // that the chains overlap and a group stops at one test once all of them
  // are at `sink`; a lane past its run's end reads the identity row.
  constexpr std::size_t LANES = 8;
  const std::uint16_t* const* const next = s.next;
  const std::uint8_t* lane_units[LANES];
  std::uint32_t lane_len[LANES], lane_q[LANES];
  std::size_t lanes = 0;
  auto read_lanes = [&] {
    std::uint32_t most = 0, least = UINT32_MAX;
    for (std::size_t i = 0; i < lanes; ++i) {
      most = std::max(most, lane_len[i]);
      least = std::min(least, lane_len[i]);
    }
    // Idle lanes stay at `sink`, where every row stays.
    for (std::size_t i = lanes; i < LANES; ++i) {
      lane_units[i] = lane_units[0];
      lane_len[i] = lane_len[0];
      lane_q[i] = sink;
    }
    // Most groups are all at `sink` before their shortest run ends.
    if (lockstep<LANES, true>(next, lane_units, lane_len, lane_q, 0, least, sink) && least < most) {
      lockstep<LANES, false>(next, lane_units, lane_len, lane_q, least, most, sink);
    }
    const std::size_t n = lanes;
    lanes = 0;
    // Mostly none carried through: one test for all.
    bool through = false;
    for (std::size_t i = 0; i < n; ++i) through |= lane_q[i] != sink;
    if (!through) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (lane_q[i] != sink && ends(lane_q[i])) return true;
    }
    return false;
  };
  // Sets a run that ends an alternative aside; true when a full group
  // matched.
  auto set_aside = [&](const std::uint8_t* units, std::uint32_t len, std::uint32_t q) {
    lane_units[lanes] = units;
    lane_len[lanes] = len;
    lane_q[lanes] = q;
    return ++lanes == LANES && read_lanes();
  };
  // Reads an inner run's units from q on, to the place after them or `sink`.
  auto read_inner = [&](const std::uint8_t* unit, std::uint32_t len, std::uint32_t q) {
    for (const std::uint8_t* const last = unit + len; unit != last && q != sink; ++unit) q = next[*unit][q];
    return q;
  };
  auto walk_rows = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      if (stopped()) return false;
      Run run;
      std::memcpy(&run, base + at, sizeof run);
      const std::uint8_t* unit = base + at + sizeof run;
      std::uint32_t q = s.pos[run.depth_end >> 1];
      if (run.depth_end & 1) {
        if (set_aside(unit, run.len, q)) return true;
        at = run.skip;
        continue;
      }
      q = read_inner(unit, run.len, q);
      if (q == sink) {
        at = run.skip;
      } else {
        s.pos[(run.depth_end >> 1) + run.len] = q;
        at += sizeof run + run.len;
      }
    }
    return lanes && read_lanes();
  };
  // The whole tree through the inner runs: the leaves of an inner run that
  // carried through are set aside in one go, without a look at their headers.
  auto walk_tree = [&] {
    // The leaves of the inner runs that carried through wait here, each with
    // its place, and are handed to the lanes eight at a time: a leaf costs
    // no test of its own, an inner run one copy of eight.
    std::vector<std::uint32_t>& wait_leaf = s.wait_leaf;
    std::vector<std::uint32_t>& wait_q = s.wait_q;
    constexpr std::size_t ROOM = 64;
    std::size_t waiting = 0;
    auto hand_over = [&](std::size_t upto) {
      std::size_t k = 0;
      for (; k + LANES <= upto; k += LANES) {
        for (std::size_t i = 0; i < LANES; ++i) {
          const std::uint8_t* const run = base + leaves[wait_leaf[k + i]];
          lane_units[i] = run + sizeof(Run);
          std::memcpy(&lane_len[i], run + offsetof(Run, len), sizeof lane_len[i]);
          lane_q[i] = wait_q[k + i];
        }
        lanes = LANES;
        if (read_lanes()) return true;
      }
      // The rest waits for more, at the front.
      if (k > 0) {
        std::copy(wait_leaf.begin() + k, wait_leaf.begin() + upto, wait_leaf.begin());
        std::copy(wait_q.begin() + k, wait_q.begin() + upto, wait_q.begin());
      }
      waiting = upto - k;
      return false;
    };
    auto set_leaves = [&](const Inner& in, std::uint32_t q) {
      const std::uint32_t n = in.leaves_end - in.leaves_begin;
      if (waiting + n + LANES > wait_leaf.size()) {
        wait_leaf.resize(waiting + n + LANES + ROOM);
        wait_q.resize(wait_leaf.size());
      }
      // Eight at a time, the last eight partly past the leaves.
      for (std::uint32_t j = 0; j < n; j += LANES) {
        for (std::uint32_t i = 0; i < LANES; ++i) {
          wait_leaf[waiting + j + i] = in.leaves_begin + j + i;
          wait_q[waiting + j + i] = q;
        }
      }
      waiting += n;
      return waiting >= ROOM && hand_over(waiting);
    };
    if (set_leaves(inner[0], s.pos[0])) return true;
    for (std::size_t k = 1; k < inner.size();) {
      if (stopped()) return false;
      const Inner& in = inner[k];
      Run run;
      std::memcpy(&run, base + in.run, sizeof run);
      const std::uint32_t q = read_inner(base + in.run + sizeof run, run.len, s.pos[run.depth_end >> 1]);
      if (q == sink) {
        k = in.skip;
        continue;
      }
      s.pos[(run.depth_end >> 1) + run.len] = q;
      if (set_leaves(in, q)) return true;
      ++k;
    }
    if (hand_over(waiting)) return true;
    for (std::size_t i = 0; i < waiting; ++i) {
      const std::uint8_t* const run = base + leaves[wait_leaf[i]];
      std::uint32_t len;
      std::memcpy(&len, run + offsetof(Run, len), sizeof len);
      if (set_aside(run + sizeof(Run), len, wait_q[i])) return true;
    }
    return lanes && read_lanes();
  };

  auto walk_all = [&](std::size_t from, std::size_t to) {
    if (rows && narrow) return from == 0 && to == runs.size() ? walk_tree() : walk_rows(from, to);
    return narrow ? walk(std::true_type{}, from, to) : walk(std::false_type{}, from, to);
  };
  // Directories: only where the tail and the middles before the group lie
  // in the file's own part, and from the second file of a directory on.
  using Kept = OrderedScratch::Kept;
  Kept& kept = s.kept;
  const bool by_dir = dir_units > 0 && p <= dir_units && dir_units <= limit;
  const bool same_dir = by_dir && kept.owner == this && kept.serial == serial && kept.dir.size() == dir_bytes &&
                        text.starts_with(kept.dir);
  if (!same_dir) {
    kept.owner = this;
    kept.serial = serial;
    kept.dir.assign(text.substr(0, by_dir ? dir_bytes : 0));
    kept.walked = false;
    return walk_all(0, runs.size());
  }
  if (!kept.walked || kept.start != p) {
    // The walk over the directory: a unit not found in it leaves its run
    // for the files.
    kept.walked = true;
    kept.start = p;
    kept.ended = NOT_FOUND;
    kept.left.clear();
    for (std::size_t at = 0; at < runs.size();) {
      if (stopped()) {
        // Half a walk is no state to keep for the next file.
        kept.owner = nullptr;
        kept.walked = false;
        return false;
      }
      Run run;
      std::memcpy(&run, base + at, sizeof run);
      const std::uint8_t* const first = base + at + sizeof run;
      std::uint32_t q = s.pos[run.depth_end >> 1];
      std::uint32_t k = 0;
      for (; k < run.len; ++k) {
        q = step(unit_at(first + k * unit_size), q);
        if (q > dir_units) break;
      }
      if (k < run.len) {
        const std::uint32_t second = k + 1 < run.len ? unit_at(first + (k + 1) * unit_size) : Kept::NO_UNIT;
        kept.left.push_back({unit_at(first + k * unit_size), second, static_cast<std::uint32_t>(at), k});
        at = run.skip;
      } else if (run.depth_end & 1) {
        kept.ended = std::min(kept.ended, q);
        at = run.skip;
      } else {
        s.pos[(run.depth_end >> 1) + run.len] = q;
        at += sizeof run + run.len * unit_size;
      }
    }
    std::stable_sort(kept.left.begin(), kept.left.end());
    kept.firsts.clear();
    kept.seconds.clear();
    for (std::uint32_t r = 0; r < kept.left.size(); ++r) {
      const Kept::Left& e = kept.left[r];
      const auto subs = static_cast<std::uint32_t>(kept.seconds.size());
      if (kept.firsts.empty() || kept.firsts.back().unit != e.first) kept.firsts.push_back({e.first, subs, subs});
      if (kept.firsts.back().end == subs || kept.seconds.back().unit != e.second) {
        kept.seconds.push_back({e.second, r, r});
        ++kept.firsts.back().end;
      }
      ++kept.seconds.back().end;
    }
  }
  if (kept.ended != NOT_FOUND && ends(kept.ended)) return true;
  // Reads a run that left on from q, its unit k: then what is below it.
  auto read_on = [&](const Kept::Left& e, std::uint32_t k, std::uint32_t q) {
    Run run;
    std::memcpy(&run, base + e.at, sizeof run);
    const std::uint8_t* const first = base + e.at + sizeof run;
    for (; k < run.len && q != sink; ++k) q = step(unit_at(first + k * unit_size), q);
    if (q == sink) return false;
    if (run.depth_end & 1) return ends(q);
    s.pos[(run.depth_end >> 1) + run.len] = q;
    return walk_all(e.at + sizeof run + run.len * unit_size, run.skip);
  };
  for (const Kept::Group& f : kept.firsts) {
    // The unit did not occur in the directory after the place before it.
    const std::uint32_t q1 = step(f.unit, dir_units);
    if (q1 == sink) continue;
    for (std::uint32_t g = f.begin; g < f.end; ++g) {
      const Kept::Group& sg = kept.seconds[g];
      const bool two = sg.unit != Kept::NO_UNIT;
      const std::uint32_t q2 = two ? step(sg.unit, q1) : q1;
      if (q2 == sink) continue;
      for (std::uint32_t r = sg.begin; r < sg.end; ++r) {
        const Kept::Left& e = kept.left[r];
        if (read_on(e, e.k + (two ? 2 : 1), q2)) return true;
      }
    }
  }
  return false;
}

namespace {

// Scratch of the set simulation, kept per thread so that a match costs no
// allocation proportional to the program: per program counter, a generation
// mark says whether it was added in the current step, and a path number
// whether it is held (below). The two sit side by side, as they are read
// together.
struct PikeScratch {
  struct Marks {
    std::uint32_t step = 0;  // generation when added
    std::uint32_t held = 0;  // path number when held
  };
  std::vector<Marks> marks;
  std::vector<std::uint32_t> cur, next, stack;
  std::uint32_t gen = 0;
  // The live steps of a path: the plain list, and the steps that stay live
  // to its end. Stars that cross "/" once entered stay live to the end of
  // the path, and so do the steps right after them. Those steps are kept
  // apart from the step lists, filed under the unit they take, so a unit
  // costs a look at the steps that take it, not at every live star.
  struct Live {
    std::vector<std::uint32_t> by_unit[128];  // ASCII unit -> targets
    std::vector<std::uint8_t> touched;        // ASCII units with targets
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> wide;  // other units
    std::vector<std::uint32_t> any_unit;  // held steps tested on every unit
    bool held_match = false;              // a held star may end the pattern
    void clear() {
      for (std::uint8_t u : touched) by_unit[u].clear();
      touched.clear();
      wide.clear();
      any_unit.clear();
      held_match = false;
    }
    // A copy of `o`, the targets filed under units too if `all`.
    void assign(const Live& o, bool all = true) {
      clear();
      if (all) {
        for (std::uint8_t u : o.touched) by_unit[u] = o.by_unit[u];
        touched = o.touched;
      }
      wide = o.wide;
      any_unit = o.any_unit;
      held_match = o.held_match;
    }
  };
  std::uint32_t paths = 0;  // path numbers handed out
  std::uint32_t path = 0;   // the number of this run's held marks
  // Below a kept directory a file's steps are held under the directory's
  // number; the marks it adds are listed and taken back before the next run.
  // The list is written without a test (into one spare slot when nothing is
  // listed): a held step then costs no more than it did.
  std::vector<std::uint32_t> file_held;  // room for every step once in use
  std::uint32_t spare = 0;
  std::uint32_t* held_list = &spare;
  std::size_t listed = 0;
  std::size_t list_step = 0;  // 1 while listing
  Live live;
  // Per byte offset of the path: the ASCII units from there to its end.
  std::vector<GlobProgram::UnitSet> rest;

  // The walk hands over the files of a directory one after the other, and
  // their paths share the directory's text. What a program's steps do
  // there does not depend on the rest of the path when no step is dropped
  // for units the rest lacks, so the steps live after the directory are
  // kept (the held marks stay as they are, under their own path number)
  // and the next file below it starts from them. One directory of one
  // program at a time: a run of another host glob below a directory, or of
  // this one below another directory, replaces it.
  struct Saved {
    enum class End : std::uint8_t { None, Live, Never, Always };
    End end = End::None;
    const GlobProgram* owner = nullptr;
    std::uint64_t serial = 0;
    std::string dir;        // up to and with its last "/"
    std::uint32_t held = 0;  // path number of its held marks
    std::vector<std::uint32_t> cur;
    Live live;
    // The targets of `live.by_unit` in one row, with their units, and per
    // ASCII unit the targets that need it (a bit each): a file takes only
    // the targets that need no unit its own part lacks, at the cost of a
    // few words per lacking unit.
    std::vector<std::uint32_t> targets;
    std::vector<std::uint8_t> target_units;
    std::vector<GlobProgram::UnitSet> needs;
    GlobProgram::UnitSet needed;  // units some target needs
    std::vector<std::uint64_t> needing[128];
    std::vector<std::uint64_t> lacking;  // targets that need a lacking unit
  } saved;

  void prepare(std::size_t n) {
    if (marks.size() < n) marks.resize(n);
  }
  std::uint32_t fresh_gen() {
    if (++gen == 0) {
      for (Marks& m : marks) m.step = 0;
      gen = 1;
    }
    return gen;
  }
  bool is_held(std::uint32_t at) const { return marks[at].held == path; }
  template <bool List>
  void set_held(std::uint32_t at) {
    marks[at].held = path;
    if constexpr (List) {
      held_list[listed] = at;  // a step is held at most once a run
      listed += list_step;
    }
  }
  void list_file_held(std::size_t steps) {
    if (file_held.size() < steps) file_held.resize(steps);
    held_list = file_held.data();
    list_step = 1;
  }
  void fresh_path() {
    for (std::size_t k = 0; k < listed; ++k) marks[file_held[k]].held = 0;
    held_list = &spare;
    listed = list_step = 0;
    if (++paths == 0) {
      for (Marks& m : marks) m.held = 0;
      paths = 1;
      saved.end = Saved::End::None;
    }
    path = paths;
    live.clear();
  }
};

// Tables larger than this are not filed edge by edge: one of ASCII units
// only is looked up once for each unit the rest of the path holds, any
// other is held as one step tested on every unit (one lookup).
constexpr std::uint32_t FILE_EDGES_MAX = 16;

}  // namespace

// Host globs on paths below a directory keep the state after it (see
// PikeScratch::Saved); every other run takes the form without that work.
bool GlobProgram::run_pike(std::string_view path, LiveStars stars) const {
  if (stars == LiveStars::Hold && !bytes && path.find('/') != std::string_view::npos) return run_pike_in<true>(path, stars);
  return run_pike_in<false>(path, stars);
}

template <bool ByDir>
bool GlobProgram::run_pike_in(std::string_view path, LiveStars stars) const {
  // One scratch for each form: the ignore rules and the paths outside any
  // directory matched between two files of a directory do not replace the
  // state kept for it.
  thread_local PikeScratch s;
  using End = PikeScratch::Saved::End;
  PikeScratch::Saved& saved = s.saved;
  s.prepare(prog.size());
  s.fresh_path();
  std::uint32_t gen = s.fresh_gen();
  std::size_t i = 0;  // where the rest of the path begins
  s.rest.resize(path.size() + 1);
  s.rest[path.size()] = {};
  for (std::size_t k = path.size(); k-- > 0;) {
    s.rest[k] = s.rest[k + 1];
    s.rest[k].add(static_cast<unsigned char>(path[k]));  // bytes >= 0x80 are no ASCII unit
  }
  if (prune && !start_need.within(s.rest[0])) return false;
  // The directory of the path (its text up to and with the last "/"), when
  // its state may be kept or taken: 0 when not.
  std::size_t dir_end = 0;
  if constexpr (ByDir) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < path.size()) dir_end = slash + 1;
  }
  const bool resume = dir_end && saved.end != End::None && saved.owner == this && saved.serial == serial &&
                      saved.dir.size() == dir_end && path.starts_with(saved.dir);
  if (resume) {
    if (saved.end == End::Never) return false;
    if (saved.end == End::Always) return true;
  } else {
    // This run writes held marks over those of the kept directory.
    saved.end = End::None;
  }
  // The units of the file's own part.
  const UnitSet own = s.rest[dir_end];
  if (dir_end && !resume) {
    // Nothing is dropped in the directory, nor as its last unit is taken
    // (which reads the rest after it): what is kept must hold for every
    // file below it.
    for (std::size_t k = 0; k <= dir_end; ++k) s.rest[k] = UnitSet{~std::uint64_t{0}, ~std::uint64_t{0}};
  }
  // The run ends with `result` before the unit at i; remembered for the
  // directory when i is inside it.
  auto settle = [&](bool result) {
    if (dir_end && !resume && i <= dir_end) {
      saved.end = result ? End::Always : End::Never;
      saved.owner = this;
      saved.serial = serial;
      saved.dir.assign(path.substr(0, dir_end));
    }
    return result;
  };
  if (resume) i = dir_end;
  // While the rest of the path holds every unit that any step needs, no step
  // can be dead and none is looked at.
  bool may_die = prune && !some_need.within(s.rest[i]);
  // A consuming step the rest of the path cannot satisfy, now or later.
  auto dead = [&](std::uint32_t at) {
    return may_die && prog[at].op == OP_CONS && !need_sets[prog[at].b].within(s.rest[i]);
  };
  // A star that crosses "/": SPLIT(l+1, l+3), CONS any (at l+1), JMP l.
  auto crossing_star = [&](std::uint32_t at) {
    return stars == LiveStars::Hold && at > 0 && at + 1 < prog.size() && prog[at].kind == P_ANY && prog[at + 1].op == OP_JMP &&
           prog[at + 1].a == at - 1 && prog[at - 1].op == OP_SPLIT && prog[at - 1].a == at;
  };
  auto file_under = [&](std::uint32_t unit, std::uint32_t target) {
    if (unit < 128) {
      if (s.live.by_unit[unit].empty()) s.live.touched.push_back(static_cast<std::uint8_t>(unit));
      s.live.by_unit[unit].push_back(target);
    } else {
      s.live.wide[unit].push_back(target);
    }
  };
  // Holds the consuming steps reachable from `from` without consuming, for
  // the rest of the path (marks: `held`).
  std::vector<std::uint32_t> hold_stack;
  auto hold = [&](std::uint32_t from) {
    hold_stack.push_back(from);
    while (!hold_stack.empty()) {
      const std::uint32_t at = hold_stack.back();
      hold_stack.pop_back();
      if (s.is_held(at)) continue;
      s.set_held<ByDir>(at);  // dead steps too: they stay out for the rest of the path
      if (dead(at)) continue;
      const Inst& in = prog[at];
      switch (in.op) {
        case OP_SPLIT: hold_stack.push_back(in.b); hold_stack.push_back(in.a); break;
        case OP_JMP: hold_stack.push_back(in.a); break;
        case OP_MATCH: s.live.held_match = true; break;
        case OP_TABLE:
          if (in.b <= FILE_EDGES_MAX) {
            for (std::uint32_t k = in.a; k < in.a + in.b; ++k) {
              // A unit the rest of the path lacks never comes.
              if (edges[k].unit >= 128 || s.rest[i].has(edges[k].unit)) file_under(edges[k].unit, edges[k].pc);
            }
          } else if (edges[in.a + in.b - 1].unit < 128) {
            for (std::uint32_t base : {0u, 64u}) {
              for (std::uint64_t w = base ? s.rest[i].hi : s.rest[i].lo; w; w &= w - 1) {
                const std::uint32_t u = base + static_cast<std::uint32_t>(__builtin_ctzll(w));
                if (const std::uint32_t to = lookup(in, u); to != UINT32_MAX) file_under(u, to);
              }
            }
          } else {
            s.live.any_unit.push_back(at);
          }
          break;
        case OP_CONS:
          if (crossing_star(at)) {
            hold_stack.push_back(at + 2);  // what follows the star; the star itself needs nothing
          } else if (in.kind == P_LIT) {
            file_under(in.a, at + 1);
          } else {
            s.live.any_unit.push_back(at);
          }
          break;
      }
    }
  };
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t from) {
    s.stack.push_back(from);
    while (!s.stack.empty()) {
      const std::uint32_t at = s.stack.back();
      s.stack.pop_back();
      QN_PATTERN_INVARIANT(at < prog.size());
      if (s.marks[at].step == gen || s.is_held(at)) continue;
      s.marks[at].step = gen;
      if (dead(at)) {
        s.set_held<ByDir>(at);
        continue;
      }
      const Inst& in = prog[at];
      if (in.op == OP_SPLIT && in.a == at + 1 && crossing_star(at + 1)) {
        // The star's loop: held with it, so that reaching it again is free.
        s.set_held<ByDir>(at);
        hold(at + 1);
      } else if (in.op == OP_SPLIT) {
        s.stack.push_back(in.b);
        s.stack.push_back(in.a);
      } else if (in.op == OP_JMP) {
        s.stack.push_back(in.a);
      } else if (in.op == OP_CONS && crossing_star(at)) {
        hold(at);
      } else {
        list.push_back(at);
      }
    }
  };
  auto step = [&](std::uint32_t at, std::uint32_t u) {
    const Inst& in = prog[at];
    if (in.op == OP_CONS) {
      if (accepts(in, u)) add(s.next, at + 1);
    } else if (in.op == OP_TABLE) {
      if (const std::uint32_t to = lookup(in, u); to != UINT32_MAX) add(s.next, to);
    }
  };
  // Starts the file's own part from the kept directory. A target that needs
  // a unit the rest of the path lacks would be dropped once it fires; most
  // of the kept ones are, so they are left out from the start.
  auto take_saved = [&] {
    s.path = saved.held;
    s.list_file_held(prog.size());
    s.cur = saved.cur;
    s.live.assign(saved.live, !may_die);
    if (!may_die) return;
    const UnitSet lacks{saved.needed.lo & ~s.rest[i].lo, saved.needed.hi & ~s.rest[i].hi};
    const std::size_t n = saved.targets.size();
    saved.lacking.assign((n + 63) / 64, 0);
    for (std::uint32_t base : {0u, 64u}) {
      for (std::uint64_t w = base ? lacks.hi : lacks.lo; w; w &= w - 1) {
        const auto& needing = saved.needing[base + static_cast<std::uint32_t>(__builtin_ctzll(w))];
        for (std::size_t k = 0; k < saved.lacking.size(); ++k) saved.lacking[k] |= needing[k];
      }
    }
    for (std::size_t word = 0; word < saved.lacking.size(); ++word) {
      std::uint64_t keep = ~saved.lacking[word];
      if (word + 1 == saved.lacking.size() && n % 64) keep &= (std::uint64_t{1} << (n % 64)) - 1;
      for (; keep; keep &= keep - 1) {
        const std::size_t k = word * 64 + static_cast<std::size_t>(__builtin_ctzll(keep));
        auto& filed = s.live.by_unit[saved.target_units[k]];
        if (filed.empty()) s.live.touched.push_back(saved.target_units[k]);
        filed.push_back(saved.targets[k]);
      }
    }
  };
  if (resume) {
    take_saved();
  } else {
    s.cur.clear();
    add(s.cur, 0);
  }
  // Keeps the state after the directory (i is its end).
  auto keep_dir = [&] {
    saved.end = End::Live;
    saved.owner = this;
    saved.serial = serial;
    saved.dir.assign(path.substr(0, dir_end));
    saved.held = s.path;
    saved.cur = s.cur;
    saved.live.assign(s.live);
    saved.targets.clear();
    saved.target_units.clear();
    saved.needs.clear();
    for (std::uint32_t u = 0; u < 128; ++u) {
      for (std::uint32_t t : s.live.by_unit[u]) {
        // A target filed behind a literal needs what that step needs; any
        // needs the unit it is filed under. (Read in a pass of their own:
        // the steps are far apart in memory and the reads then overlap.)
        const Inst* before = t > 0 ? &prog[t - 1] : nullptr;
        const bool lit = prune && before && before->op == OP_CONS && before->kind == P_LIT && before->a == u;
        UnitSet need = lit ? need_sets[before->b] : UnitSet{};
        need.add(u);
        saved.targets.push_back(t);
        saved.target_units.push_back(static_cast<std::uint8_t>(u));
        saved.needs.push_back(need);
      }
    }
    for (auto& needing : saved.needing) needing.assign((saved.targets.size() + 63) / 64, 0);
    saved.needed = {};
    for (std::size_t k = 0; k < saved.needs.size(); ++k) {
      saved.needed = saved.needed | saved.needs[k];
      for (std::uint32_t base : {0u, 64u}) {
        for (std::uint64_t w = base ? saved.needs[k].hi : saved.needs[k].lo; w; w &= w - 1) {
          saved.needing[base + static_cast<std::uint32_t>(__builtin_ctzll(w))][k / 64] |= std::uint64_t{1} << (k % 64);
        }
      }
    }
  };
  while (i < path.size()) {
    // Stopped: any answer will do, the caller drops it. Nothing is kept
    // for the directory unless keep_dir has already run, and what it kept
    // is whole.
    if (stop_requested()) return false;
    if (dir_end && i == dir_end && !resume) {
      keep_dir();
      s.rest[i] = own;
      may_die = prune && !some_need.within(s.rest[i]);
      take_saved();
    }
    if (s.live.held_match) return settle(true);
    const std::uint32_t u = next_unit(path, i);
    may_die = may_die || (prune && !some_need.within(s.rest[i]));
    gen = s.fresh_gen();
    s.next.clear();
    // Steps held while this unit is taken are live after it, not for it:
    // only what was held before it is read (by index, as the lists grow).
    const std::size_t any_held = s.live.any_unit.size();
    std::vector<std::uint32_t>* filed = nullptr;
    if (u < 128) {
      filed = &s.live.by_unit[u];
    } else if (auto it = s.live.wide.find(u); it != s.live.wide.end()) {
      filed = &it->second;
    }
    const std::size_t filed_held = filed ? filed->size() : 0;
    for (std::uint32_t at : s.cur) step(at, u);
    for (std::size_t k = 0; k < any_held; ++k) step(s.live.any_unit[k], u);
    if (u >= 128) filed = filed_held ? &s.live.wide.find(u)->second : nullptr;  // the map may have moved it
    std::size_t kept = 0;
    for (std::size_t k = 0; k < filed_held; ++k) {
      const std::uint32_t target = (*filed)[k];
      add(s.next, target);
      // A target that is held now takes nothing more from this unit.
      if (!s.is_held(target)) (*filed)[kept++] = target;
    }
    if (kept < filed_held) filed->erase(filed->begin() + static_cast<long>(kept), filed->begin() + static_cast<long>(filed_held));
    if (s.live.held_match) return settle(true);  // a held star takes the rest of the path
    if (s.next.empty() && s.live.touched.empty() && s.live.wide.empty() && s.live.any_unit.empty()) return settle(false);
    std::swap(s.cur, s.next);
  }
  if (s.live.held_match) return true;
  for (std::uint32_t at : s.cur) {
    if (prog[at].op == OP_MATCH) return true;
  }
  return false;
}

// Sizes are checked first, so the views are cut without `substr` (whose
// range check keeps the compiler from inlining it on this hot path).
bool Glob::fast(std::string_view path) const {
  const std::string_view lit(text_.data() + pattern_len_, text_.size() - pattern_len_);
  const std::size_t n = path.size();
  const std::size_t m = lit.size();
  switch (strategy_) {
    case Strategy::Never: return false;
    case Strategy::Exact: return path == lit;
    case Strategy::HeadTail: {
      if (n < m) return false;
      const std::string_view head(lit.data(), head_len_), tail(lit.data() + head_len_, m - head_len_);
      if (!path.starts_with(head) || !path.ends_with(tail)) return false;
      return !(flags_ & F_NO_SLASH) || std::string_view(path.data() + head.size(), n - m).find('/') == std::string_view::npos;
    }
    case Strategy::DirsThenLit:
      return n >= m && path.ends_with(lit) && (n == m || path[n - m - 1] == '/');
    case Strategy::General: break;
  }
  return false;
}

bool Glob::matches(std::string_view path) const {
  if (strategy_ == Strategy::General) return program_->run(path);
  return fast(path);
}

bool Glob::matches_slow(std::string_view path) const {
  auto plain = GlobCompiler(pattern(), (flags_ & F_BYTES) ? Dialect::Ignore : Dialect::Host,
                            (flags_ & F_ANCHORED) ? Anchoring::Anchored : Anchoring::Floating, Rewrites::Skip)
                   .run();
  return plain && plain->program_->run_pike(path, GlobProgram::LiveStars::Plain);
}

}  // namespace qn
