// Glob compiler: pattern text -> tokens -> (rewritten) items -> a Thompson
// program over units (scalar values or bytes) -> either a fast literal
// strategy, a bit-parallel simulation (at most 63 positions) or a set
// simulation (any size); or, for host globs of many alternatives of single
// units between stars, the ordered form (GlobProgram::run_ordered). The
// program's layout is in glob_program.h; the simulations that run it are in
// glob_pike.cpp and glob_ordered.cpp. Runs once per glob (a host's include
// glob, each ignore rule); costs about linear time in the pattern, the
// tree of branches sorted once.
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

#include "pattern/glob_program.h"
#include "pattern/invariant.h"
#include "support/stop.h"
#include "support/utf8.h"

namespace qn {

namespace {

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
