// The set simulation of a glob's program (GlobProgram::run_pike): Thompson's
// simulation over the path's units, with stars that cross "/" held apart
// once entered (their continuations filed by the unit they take), steps
// dropped once the rest of the path lacks a unit they need, and, for host
// globs, the steps live after a path's directory kept for the next file
// below it. And run_bits, the same for programs of at most 63 positions
// as one word of bits per unit.
//
// Runs for every path a general glob is matched against (the walk's ignore
// rules and include globs); costs, per unit, the steps live then, bounded
// by the program's size; scratch is per thread and reused.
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

}  // namespace qn
