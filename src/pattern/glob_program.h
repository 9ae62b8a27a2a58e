// The compiled form of a glob (glob.h): a Thompson program over units
// (scalar values, or bytes for ignore-file patterns) with what the fast
// simulations need besides it: the bit-parallel tables (at most 63
// positions), the units each step needs (for dropping hopeless steps), and
// the ordered form of alternatives of single units between stars.
//
// Built by GlobCompiler (glob.cpp) once per glob; read by the simulations,
// each in a file of its own: run_bits and the set simulation
// (glob_pike.cpp), the ordered form (glob_ordered.cpp). Internal to the
// pattern layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/utf8.h"

namespace qn {

namespace glob_detail {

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

// Reads the unit at i of a pattern or path (a byte when `bytes`, else a
// scalar value, or BAD_UNIT_BASE + byte for an ill-formed one); advances i.
inline std::uint32_t read_unit(std::string_view s, std::size_t& i, bool bytes) {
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

}  // namespace glob_detail

using namespace glob_detail;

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

}  // namespace qn
