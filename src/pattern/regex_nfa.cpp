#include "pattern/regex_nfa.h"

#include <algorithm>
#include <limits>

#include "pattern/invariant.h"
#include "support/stop.h"
#include "support/utf8.h"

namespace qn::regex {

namespace {

constexpr char32_t END = 0x110000;  // the position after the last character
constexpr std::int32_t MATCHED = -1;
constexpr std::int32_t FAILED = -2;
// Bounds of the state cache.
constexpr std::size_t MAX_STATES = 10000;
constexpr std::size_t MAX_KERNEL_PCS = std::size_t{1} << 22;
constexpr std::size_t MAX_STEPS = std::size_t{1} << 20;
constexpr std::int32_t UNKNOWN = INT32_MIN;  // a step not yet learnt
constexpr std::int32_t NEEDS_EXITS = -3;     // a step that depends on open exits
// Work allowed for merging character intervals into classes.
constexpr std::size_t MAX_CLASS_WORK = std::size_t{1} << 24;

bool word(char32_t c) { return c != END && unicode::is_word_char(c); }

}  // namespace

std::uint32_t Nfa::add(Inst inst) {
  prog_.push_back(inst);
  return static_cast<std::uint32_t>(prog_.size() - 1);
}

// Builds backwards: returns the entry of a fragment for `n` that continues
// at `next`.
std::uint32_t Nfa::compile(const Node& n, std::uint32_t next) {
  switch (n.kind) {
    case Node::Kind::Empty: return next;
    case Node::Kind::Char: return add({Inst::Op::Char, n.kind, n.cp, next});
    case Node::Kind::Set: return add({Inst::Op::Set, n.kind, n.set, next});
    case Node::Kind::LineStart:
    case Node::Kind::LineEnd:
    case Node::Kind::WordBoundary:
    case Node::Kind::NotWordBoundary: return add({Inst::Op::Assert, n.kind, 0, next});
    case Node::Kind::Concat:
      for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) next = compile(*it, next);
      return next;
    case Node::Kind::Alternate: {
      std::uint32_t entry = compile(n.kids.back(), next);
      for (std::size_t i = n.kids.size() - 1; i-- > 0;) {
        const std::uint32_t first = compile(n.kids[i], next);
        entry = add({Inst::Op::Split, n.kind, entry, first});
      }
      return entry;
    }
    case Node::Kind::Repeat: {
      const Node& sub = n.kids[0];
      const std::uint32_t top = n.max == NO_MAX ? n.min : n.max;
      if ((sub.kind == Node::Kind::Char || sub.kind == Node::Kind::Set) && n.max > 1 && top > count_above_ &&
          counters_.size() < MAX_COUNTERS) {
        const auto id = static_cast<std::uint32_t>(counters_.size());
        const bool is_set = sub.kind == Node::Kind::Set;
        const std::uint32_t count = add({Inst::Op::Count, n.kind, id, next});
        counters_.push_back(
            {is_set, is_set ? sub.set : static_cast<std::uint32_t>(sub.cp), std::max(n.min, 1u), n.max, count});
        if (n.max != NO_MAX) bounded_ |= std::uint64_t{1} << id;
        const std::uint32_t enter = add({Inst::Op::Enter, n.kind, id, count});
        return n.min == 0 ? add({Inst::Op::Split, n.kind, next, enter}) : enter;
      }
      std::uint32_t tail = next;
      if (n.max == NO_MAX) {
        const std::uint32_t loop = add({Inst::Op::Split, n.kind, next, 0});
        prog_[loop].next = compile(sub, loop);
        tail = loop;
      } else {
        for (std::uint32_t k = n.min; k < n.max; ++k) {
          const std::uint32_t body = compile(sub, tail);
          tail = add({Inst::Op::Split, n.kind, next, body});
        }
      }
      for (std::uint32_t k = 0; k < n.min; ++k) tail = compile(sub, tail);
      return tail;
    }
  }
  return next;
}

Nfa::Nfa(const Regex& re, std::uint32_t count_above)
    : sets_(re.sets), count_above_(count_above), word_tests_(re.has_word_boundary) {
  const std::uint32_t match = add({Inst::Op::Match, Node::Kind::Empty, 0, 0});
  start_ = compile(re.root, match);
  // The tests the program makes of a character: its sets, its literal
  // characters, and the word test of \b.
  std::vector<unicode::CodeSet> chars;
  for (const Inst& in : prog_) {
    if (in.op == Inst::Op::Char) chars.push_back({{static_cast<char32_t>(in.arg), static_cast<char32_t>(in.arg)}});
  }
  for (const Counter& k : counters_) {
    if (!k.is_set) chars.push_back({{static_cast<char32_t>(k.what), static_cast<char32_t>(k.what)}});
  }
  std::sort(chars.begin(), chars.end(), [](const auto& x, const auto& y) { return x[0].lo < y[0].lo; });
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
  std::vector<const unicode::CodeSet*> tests;
  for (const unicode::CodeSet& t : sets_) tests.push_back(&t);
  for (const unicode::CodeSet& t : chars) tests.push_back(&t);
  if (word_tests_) tests.push_back(&unicode::word_set());
  // Intervals: where any test changes its answer.
  for (const unicode::CodeSet* t : tests) {
    for (const unicode::Range& r : *t) {
      alphabet_.bounds.push_back(r.lo);
      alphabet_.bounds.push_back(r.hi + 1);
    }
  }
  std::sort(alphabet_.bounds.begin(), alphabet_.bounds.end());
  alphabet_.bounds.erase(std::unique(alphabet_.bounds.begin(), alphabet_.bounds.end()), alphabet_.bounds.end());
  // Classes: intervals that every test answers alike. Each test splits the
  // classes it covers part of; a test that would take too long to apply
  // leaves every interval a class of its own, which is exact too.
  const std::size_t intervals = alphabet_.bounds.size() + 1;
  alphabet_.interval_class.assign(intervals, 0);
  std::vector<std::uint32_t> stamp{0}, renamed{0};
  std::uint32_t ids = 1;
  std::size_t work = 0;
  bool merged = true;
  for (std::uint32_t t = 0; t < tests.size() && merged; ++t) {
    for (const unicode::Range& r : *tests[t]) {
      const std::size_t first = alphabet_.interval_of(r.lo), last = alphabet_.interval_of(r.hi);
      work += last - first + 1;
      if (work > MAX_CLASS_WORK) {
        merged = false;
        break;
      }
      for (std::size_t i = first; i <= last; ++i) {
        const std::uint32_t c = alphabet_.interval_class[i];
        if (stamp[c] != t + 1) {
          stamp[c] = t + 1;
          renamed[c] = ids++;
          stamp.push_back(0);
          renamed.push_back(0);
        }
        alphabet_.interval_class[i] = renamed[c];
      }
    }
  }
  if (!merged) {
    for (std::size_t i = 0; i < intervals; ++i) alphabet_.interval_class[i] = static_cast<std::uint32_t>(i);
  }
  // Number the classes densely, each with one member to stand for it.
  std::vector<std::uint32_t> dense(std::max<std::size_t>(ids, intervals), UINT32_MAX);
  for (std::size_t i = 0; i < intervals; ++i) {
    if (i == 0 && !alphabet_.bounds.empty() && alphabet_.bounds[0] == 0) continue;  // empty: no character lies there
    std::uint32_t& d = dense[alphabet_.interval_class[i]];
    if (d == UINT32_MAX) {
      d = static_cast<std::uint32_t>(class_rep_.size());
      class_rep_.push_back(i == 0 ? 0 : alphabet_.bounds[i - 1]);
    }
    alphabet_.interval_class[i] = d;
  }
  class_rep_.push_back(END);
  classes_ = static_cast<std::uint32_t>(class_rep_.size());
  alphabet_.fill_ascii();
}

std::size_t Nfa::footprint() const {
  std::size_t bytes = prog_.size() * sizeof(Inst) + counters_.size() * sizeof(Counter) +
                      alphabet_.bounds.size() * sizeof(char32_t) * 3;
  for (const unicode::CodeSet& s : sets_) bytes += s.size() * sizeof(unicode::Range);
  // Kernels, their index keys, and the steps learnt.
  const std::size_t steps = std::max(MAX_STEPS * 32, MAX_STATES * std::size_t{MAX_TABLE_CLASSES} * 4);
  return bytes + MAX_KERNEL_PCS * 2 * sizeof(std::uint32_t) + MAX_STATES * 128 + steps;
}

std::uint32_t Nfa::class_of(char32_t c) const {
  if (c == END) return classes_ - 1;
  return alphabet_.class_of(c);
}

bool Nfa::full() const {
  return cache_.states.size() > MAX_STATES || cache_.kernel_pcs > MAX_KERNEL_PCS ||
         cache_.steps.size() + cache_.exit_steps.size() > MAX_STEPS;
}

void Nfa::reset_cache() const {
  cache_.states.clear();
  cache_.index.clear();
  cache_.steps.clear();
  cache_.exit_steps.clear();
  cache_.table.clear();
  cache_.kernel_pcs = 0;
}

std::int32_t Nfa::known_step(std::int32_t state, std::uint32_t cls) const {
  if (classes_ <= MAX_TABLE_CLASSES) return cache_.table[static_cast<std::size_t>(state) * classes_ + cls];
  auto it = cache_.steps.find(static_cast<std::uint64_t>(state) * classes_ + cls);
  return it == cache_.steps.end() ? UNKNOWN : it->second;
}

void Nfa::learn_step(std::int32_t state, std::uint32_t cls, std::int32_t next) const {
  if (classes_ <= MAX_TABLE_CLASSES) {
    cache_.table[static_cast<std::size_t>(state) * classes_ + cls] = next;
  } else {
    cache_.steps.emplace(static_cast<std::uint64_t>(state) * classes_ + cls, next);
  }
}

std::int32_t Nfa::intern(State s) const {
  std::string key(reinterpret_cast<const char*>(s.kernel.data()), s.kernel.size() * sizeof(std::uint32_t));
  key.push_back(static_cast<char>(s.prev_word ? 1 : 0));
  key.push_back(static_cast<char>(s.at_start ? 1 : 0));
  if (!counters_.empty()) key.append(reinterpret_cast<const char*>(&s.entered), sizeof s.entered);
  auto it = cache_.index.find(key);
  if (it != cache_.index.end()) return it->second;
  const auto id = static_cast<std::int32_t>(cache_.states.size());
  cache_.kernel_pcs += s.kernel.size();
  if (classes_ <= MAX_TABLE_CLASSES) cache_.table.resize(cache_.table.size() + classes_, UNKNOWN);
  cache_.states.push_back(std::move(s));
  cache_.index.emplace(std::move(key), id);
  return id;
}

// Follows the empty steps of every waiting thread at the position before
// a character of class `cls` (END at the end of the line), then takes it.
std::int32_t Nfa::step(std::int32_t state, std::uint32_t cls, std::uint64_t exits) const {
  // Any member answers every test as the whole class does.
  const char32_t c = class_rep_[cls];
  Cache& k = cache_;
  const std::size_t n = prog_.size();
  if (k.dense.size() != n) {
    k.dense.assign(n, 0);
    k.sparse.assign(n, 0);
  }
  std::uint32_t size = 0;
  const std::vector<std::uint32_t>& dense = k.dense;
  const std::vector<std::uint32_t>& sparse = k.sparse;
  auto contains = [&](std::uint32_t pc) {
    const std::uint32_t i = sparse[pc];
    return i < size && dense[i] == pc;
  };
  const State& st = k.states[static_cast<std::size_t>(state)];
  const bool at_start = st.at_start;
  const bool at_end = c == END;
  const bool prev_word = st.prev_word;
  const bool next_word = word_tests_ && word(c);
  std::uint64_t entered = 0;
  k.stack.clear();
  // Unanchored: a new attempt begins at every position.
  k.stack.push_back(start_);
  for (auto it = st.kernel.rbegin(); it != st.kernel.rend(); ++it) k.stack.push_back(*it);
  while (!k.stack.empty()) {
    const std::uint32_t pc = k.stack.back();
    k.stack.pop_back();
    if (contains(pc)) continue;
    k.sparse[pc] = size;
    k.dense[size++] = pc;
    const Inst& in = prog_[pc];
    switch (in.op) {
      case Inst::Op::Match: return MATCHED;
      case Inst::Op::Split:
        k.stack.push_back(in.arg);
        k.stack.push_back(in.next);
        break;
      case Inst::Op::Enter:
        entered |= std::uint64_t{1} << in.arg;
        k.stack.push_back(in.next);
        break;
      case Inst::Op::Count:
        if (exits >> in.arg & 1) k.stack.push_back(in.next);
        break;
      case Inst::Op::Assert: {
        bool ok = false;
        switch (in.assertion) {
          case Node::Kind::LineStart: ok = at_start; break;
          case Node::Kind::LineEnd: ok = at_end; break;
          case Node::Kind::WordBoundary: ok = prev_word != next_word; break;
          case Node::Kind::NotWordBoundary: ok = prev_word == next_word; break;
          default: break;
        }
        if (ok) k.stack.push_back(in.next);
        break;
      }
      default: break;
    }
  }
  if (at_end) return FAILED;
  // Many threads may wait on one set (\w{1000}): each set is looked up once.
  if (k.set_seen.size() != sets_.size()) {
    k.set_seen.assign(sets_.size(), 0);
    k.set_in.assign(sets_.size(), 0);
  }
  if (++k.generation == 0) {
    std::fill(k.set_seen.begin(), k.set_seen.end(), 0);
    k.generation = 1;
  }
  auto member = [&](std::uint32_t s) {
    if (k.set_seen[s] != k.generation) {
      k.set_seen[s] = k.generation;
      k.set_in[s] = unicode::set_contains(sets_[s], c) ? 1 : 0;
    }
    return k.set_in[s] != 0;
  };
  State next{{}, next_word, false};
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t pc = k.dense[i];
    const Inst& in = prog_[pc];
    if ((in.op == Inst::Op::Char && in.arg == c) || (in.op == Inst::Op::Set && member(in.arg))) {
      next.kernel.push_back(in.next);
    } else if (in.op == Inst::Op::Count) {
      const Counter& ctr = counters_[in.arg];
      if (ctr.is_set ? member(ctr.what) : ctr.what == c) {
        next.kernel.push_back(pc);  // the repetition goes on
        next.live |= std::uint64_t{1} << in.arg;
      }
    }
  }
  // An entry whose first character is not of the class never starts.
  next.entered = entered & next.live;
  std::sort(next.kernel.begin(), next.kernel.end());
  next.kernel.erase(std::unique(next.kernel.begin(), next.kernel.end()), next.kernel.end());
  return intern(std::move(next));
}

// The entries of one counter's live threads: ascending character positions
// where they entered, kept as runs of consecutive positions (a run of the
// class entered at every character is one run).
class Nfa::CountingSet {
 public:
  void clear() {
    has_last_ = false;
    streaming_ = false;
    head_ = 0;
    older_.clear();
  }
  // Entries at every character from `at` on, until stop_streaming: the
  // newest one is then only written down when asked for (sync).
  void stream_from(std::uint64_t at) {
    add(at);
    streaming_ = true;
  }
  void stop_streaming(std::uint64_t last) {
    last_ = last;
    streaming_ = false;
  }
  // After character number `t` (from 1).
  void sync(std::uint64_t t) {
    if (streaming_) last_ = t - 1;
  }
  bool empty() const { return !has_last_; }
  std::uint64_t oldest() const { return head_ < older_.size() ? older_[head_].first : first_; }
  void add(std::uint64_t at) {
    if (has_last_ && last_ + 1 == at) {
      last_ = at;
      return;
    }
    if (has_last_) older_.emplace_back(first_, last_);
    first_ = last_ = at;
    has_last_ = true;
  }
  // Drops the entries before `at`.
  void drop_before(std::uint64_t at) {
    while (head_ < older_.size() && older_[head_].second < at) ++head_;
    if (head_ < older_.size()) {
      if (older_[head_].first < at) older_[head_].first = at;
      if (head_ > 64 && head_ * 2 > older_.size()) {
        older_.erase(older_.begin(), older_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      return;
    }
    if (!older_.empty()) {
      older_.clear();
      head_ = 0;
    }
    if (!has_last_) return;
    if (last_ < at) {
      has_last_ = false;
    } else if (first_ < at) {
      first_ = at;
    }
  }

 private:
  // The newest run is kept apart: entries at every character, as an
  // unanchored search makes them, only ever extend it, and the per-character
  // work of a counter stays within these few words.
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
  bool has_last_ = false;
  bool streaming_ = false;
  std::size_t head_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> older_;  // first, last; ascending
};

void Nfa::count(std::int32_t next, Counting& c) const {
  const State& st = cache_.states[static_cast<std::size_t>(next)];
  const std::uint64_t t = ++c.taken;
  const std::uint64_t was_live = c.live;
  c.live = st.live;
  const std::uint64_t entered = st.entered;
  // Counters entered again while streaming, or not entered and not
  // streaming, have nothing to do: the usual case costs a few masks.
  const std::uint64_t work =
      (c.live & ~was_live) | (entered & ~c.streaming) | (c.live & ~entered & c.streaming & bounded_);
  for (std::uint64_t bits = work; bits != 0; bits &= bits - 1) {
    const auto id = static_cast<std::size_t>(__builtin_ctzll(bits));
    const std::uint64_t bit = std::uint64_t{1} << id;
    const Counter& ctr = counters_[id];
    CountingSet& set = c.sets[id];
    if (!(was_live & bit)) {
      set.clear();
      c.streaming &= ~bit;
    }
    // Entered before the character just taken: position t - 1. Without a
    // maximum the oldest entry decides everything, so one is enough (the
    // streaming bit then says there is one).
    if (entered & bit) {
      if (!(c.streaming & bit)) {
        if (ctr.max == NO_MAX) {
          set.add(t - 1);
        } else {
          set.stream_from(t - 1);
        }
        c.streaming |= bit;
      }
    } else if (c.streaming & bit) {
      set.stop_streaming(t - 2);
      c.streaming &= ~bit;
    }
    // Older entries are dropped here too, so that a count entered at odd
    // characters keeps at most its maximum of them.
    if (ctr.max != NO_MAX && t > ctr.max) {
      set.sync(t);
      set.drop_before(t - ctr.max);
    }
  }
}

std::uint64_t Nfa::open_exits(std::uint64_t mask, Counting& c) const {
  const std::uint64_t t = c.taken;
  std::uint64_t exits = 0;
  for (std::uint64_t bits = mask & c.live; bits != 0; bits &= bits - 1) {
    const auto id = static_cast<std::size_t>(__builtin_ctzll(bits));
    const Counter& ctr = counters_[id];
    CountingSet& set = c.sets[id];
    set.sync(t);
    if (ctr.max != NO_MAX && t > ctr.max) set.drop_before(t - ctr.max);
    if (!set.empty() && t - set.oldest() >= ctr.min) exits |= std::uint64_t{1} << id;
  }
  return exits;
}

// An open exit changes a step only through what its continuation does
// before the next character: match, or reach something that takes the
// character (entering a count matters only when its Count then takes the
// character). Assertions on the way are taken as passing, which can only
// add exits that matter. The answer depends on the class alone, so it is
// worked out once per class and kept across resets of the cache.
std::uint64_t Nfa::exits_that_matter(std::uint32_t cls) const {
  if (counters_.empty()) return 0;
  Cache& k = cache_;
  if (k.exit_matters.size() != classes_) {
    k.exit_matters.assign(classes_, 0);
    k.exit_matters_known.assign(classes_, 0);
  }
  if (k.exit_matters_known[cls] != 0) return k.exit_matters[cls];
  const char32_t c = class_rep_[cls];
  const std::size_t n = prog_.size();
  if (k.seen.size() != n) k.seen.assign(n, 0);
  auto takes = [&](const Inst& in) {
    if (c == END) return false;
    switch (in.op) {
      case Inst::Op::Char: return in.arg == c;
      case Inst::Op::Set: return unicode::set_contains(sets_[in.arg], c);
      case Inst::Op::Count: {
        const Counter& ctr = counters_[in.arg];
        return ctr.is_set ? unicode::set_contains(sets_[ctr.what], c) : ctr.what == c;
      }
      default: return false;
    }
  };
  // Whether anything reached from `from`, every exit taken as open, matters.
  auto matters = [&](std::uint32_t from) {
    if (++k.seen_generation == 0) {
      std::fill(k.seen.begin(), k.seen.end(), 0);
      k.seen_generation = 1;
    }
    k.stack.clear();
    k.stack.push_back(from);
    while (!k.stack.empty()) {
      const std::uint32_t pc = k.stack.back();
      k.stack.pop_back();
      if (k.seen[pc] == k.seen_generation) continue;
      k.seen[pc] = k.seen_generation;
      const Inst& in = prog_[pc];
      if (in.op == Inst::Op::Match || takes(in)) return true;
      switch (in.op) {
        case Inst::Op::Split: k.stack.push_back(in.arg); k.stack.push_back(in.next); break;
        case Inst::Op::Assert:
        case Inst::Op::Enter:
        case Inst::Op::Count: k.stack.push_back(in.next); break;
        default: break;
      }
    }
    return false;
  };
  std::uint64_t mask = 0;
  for (std::size_t id = 0; id < counters_.size(); ++id) {
    if (matters(prog_[counters_[id].count_pc].next)) mask |= std::uint64_t{1} << id;
  }
  k.exit_matters[cls] = mask;
  k.exit_matters_known[cls] = 1;
  return mask;
}

std::int32_t Nfa::learn(std::int32_t state, std::uint32_t cls) const {
  // Only live counters can have an open exit.
  const std::uint64_t mask = exits_that_matter(cls) & cache_.states[static_cast<std::size_t>(state)].live;
  if (mask != 0) {
    learn_step(state, cls, NEEDS_EXITS);
    return NEEDS_EXITS;
  }
  const std::int32_t next = step(state, cls, 0);
  learn_step(state, cls, next);
  return next;
}

std::int32_t Nfa::exit_step(std::int32_t state, std::uint32_t cls, Counting& c) const {
  const std::uint64_t at = static_cast<std::uint64_t>(state) * classes_ + cls;
  const ExitStep key{at, open_exits(exits_that_matter(cls), c)};
  if (auto it = cache_.exit_steps.find(key); it != cache_.exit_steps.end()) return it->second;
  const std::int32_t next = step(state, cls, key.exits);
  cache_.exit_steps.emplace(key, next);
  return next;
}

bool Nfa::is_match(std::string_view line) const { return *is_match_within(line, std::numeric_limits<std::size_t>::max()); }

std::optional<bool> Nfa::is_match_within(std::string_view line, std::size_t max_learnt) const {
  MutexLock lock(mu_);
  if (full()) reset_cache();
  Counting counting{std::vector<CountingSet>(counters_.size())};
  std::int32_t s = intern(State{.kernel = {}, .prev_word = false, .at_start = true});
  std::size_t learnt = 0;
  std::size_t i = 0;
  // A learnt step is a lookup: the stop flag is looked at every so many
  // bytes of those (folded into the test for the line's end, so that a
  // character costs no more than before), and before every step that must
  // be learnt (which costs up to the program's size). A stopped call
  // answers false, as a value: the caller drops it, and giving up
  // (nullopt) would hand the pattern's later lines to the other matcher
  // for good.
  constexpr std::size_t STOP_LOOK_BYTES = 1 << 16;
  std::size_t look_at = std::min(line.size(), STOP_LOOK_BYTES);
  for (;;) {
    std::uint32_t cls;
    std::size_t len = 1;
    if (i < look_at) {
      cls = alphabet_.class_at(line, i, len);
    } else if (i < line.size()) {
      if (stop_requested()) return false;
      look_at = std::min(line.size(), i + STOP_LOOK_BYTES);
      cls = alphabet_.class_at(line, i, len);
    } else {
      cls = classes_ - 1;
    }
    std::int32_t next = known_step(s, cls);
    if (next == UNKNOWN || next == NEEDS_EXITS) {
      if (stop_requested()) return false;
      if (full()) {
        // Start over with only the current state.
        State keep = cache_.states[static_cast<std::size_t>(s)];
        reset_cache();
        s = intern(std::move(keep));
      }
      const std::size_t known = cache_.exit_steps.size();
      if (next == UNKNOWN) {
        next = learn(s, cls);
        ++learnt;
      }
      if (next == NEEDS_EXITS) {
        next = exit_step(s, cls, counting);
        if (cache_.exit_steps.size() != known) ++learnt;
      }
      if (learnt > max_learnt) return std::nullopt;
    }
    if (next == MATCHED) return true;
    if (next == FAILED) return false;
    QN_PATTERN_INVARIANT(next >= 0 && static_cast<std::size_t>(next) < cache_.states.size());
    s = next;
    if (!counters_.empty()) count(next, counting);
    i += len;
  }
}

}  // namespace qn::regex
