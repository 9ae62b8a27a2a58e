#include "pattern/regex_nfa.h"

#include <algorithm>

#include "support/utf8.h"

namespace qn::regex {

namespace {

constexpr char32_t END = 0x110000;  // the position after the last character
constexpr std::int32_t MATCHED = -1;
constexpr std::int32_t FAILED = -2;
// Bounds of the state cache.
constexpr std::size_t MAX_STATES = 10000;
constexpr std::size_t MAX_KERNEL_PCS = std::size_t{1} << 22;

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

Nfa::Nfa(const Regex& re) : sets_(re.sets) {
  const std::uint32_t match = add({Inst::Op::Match, Node::Kind::Empty, 0, 0});
  start_ = compile(re.root, match);
}

void Nfa::reset_cache() const {
  cache_.states.clear();
  cache_.index.clear();
  cache_.steps.clear();
  cache_.kernel_pcs = 0;
}

std::int32_t Nfa::intern(State s) const {
  std::string key(reinterpret_cast<const char*>(s.kernel.data()), s.kernel.size() * sizeof(std::uint32_t));
  key.push_back(static_cast<char>(s.prev_word ? 1 : 0));
  key.push_back(static_cast<char>(s.at_start ? 1 : 0));
  auto it = cache_.index.find(key);
  if (it != cache_.index.end()) return it->second;
  const auto id = static_cast<std::int32_t>(cache_.states.size());
  cache_.kernel_pcs += s.kernel.size();
  cache_.states.push_back(std::move(s));
  cache_.index.emplace(std::move(key), id);
  return id;
}

// Follows the empty steps of every waiting thread at the position before
// `c` (END at the end of the line), then takes `c`.
std::int32_t Nfa::step(std::int32_t state, char32_t c) const {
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
  const bool next_word = word(c);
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
  State next{{}, next_word, false};
  for (std::uint32_t i = 0; i < size; ++i) {
    const Inst& in = prog_[k.dense[i]];
    if ((in.op == Inst::Op::Char && in.arg == c) ||
        (in.op == Inst::Op::Set && unicode::set_contains(sets_[in.arg], c))) {
      next.kernel.push_back(in.next);
    }
  }
  std::sort(next.kernel.begin(), next.kernel.end());
  next.kernel.erase(std::unique(next.kernel.begin(), next.kernel.end()), next.kernel.end());
  return intern(std::move(next));
}

bool Nfa::is_match(std::string_view line) const {
  MutexLock lock(mu_);
  if (cache_.states.size() > MAX_STATES || cache_.kernel_pcs > MAX_KERNEL_PCS) reset_cache();
  std::int32_t s = intern(State{{}, false, true});
  std::size_t i = 0;
  for (;;) {
    char32_t c = END;
    std::size_t len = 0;
    if (i < line.size() && !utf8_decode(line, i, c, len)) c = 0xFFFD;
    const std::uint64_t key = static_cast<std::uint64_t>(s) * 0x110001u + c;
    std::int32_t next;
    auto it = cache_.steps.find(key);
    if (it != cache_.steps.end()) {
      next = it->second;
    } else {
      if (cache_.states.size() > MAX_STATES || cache_.kernel_pcs > MAX_KERNEL_PCS) {
        // Start over with only the current state.
        State keep = cache_.states[static_cast<std::size_t>(s)];
        reset_cache();
        s = intern(std::move(keep));
      }
      next = step(s, c);
      cache_.steps.emplace(static_cast<std::uint64_t>(s) * 0x110001u + c, next);
    }
    if (next == MATCHED) return true;
    if (next == FAILED) return false;
    s = next;
    i += len;
  }
}

}  // namespace qn::regex
