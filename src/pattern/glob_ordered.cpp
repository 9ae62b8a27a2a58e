// The ordered form of a glob (GlobProgram::run_ordered): host globs whose
// every alternative is a common head, single units each between stars,
// then a common tail. Each alternative is a subsequence test; the
// alternatives' middles are a tree walked depth first once per path, each
// node at the earliest place its unit occurs, with rows of next places per
// unit made for the path; the walk of a directory's text is kept for the
// files below it.
//
// Runs for every path such a glob is matched against; costs at most one
// read per node of the tree per path (a megabyte of branches is a few
// tens of milliseconds), usually far less.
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

}  // namespace qn
