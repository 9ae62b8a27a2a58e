#include "pattern/regex_nfa.h"

#include "support/utf8.h"

namespace qn::regex {

namespace {

// The sparse-set of threads at one position, deduplicated by pc.
struct ThreadList {
  explicit ThreadList(std::size_t n) : dense(n), sparse(n) {}
  bool contains(std::uint32_t pc) const {
    const std::uint32_t i = sparse[pc];
    return i < size && dense[i] == pc;
  }
  void insert(std::uint32_t pc) {
    sparse[pc] = size;
    dense[size++] = pc;
  }
  std::vector<std::uint32_t> dense;
  std::vector<std::uint32_t> sparse;
  std::uint32_t size = 0;
};

constexpr char32_t NONE = 0xFFFFFFFF;  // before the start or after the end

bool word(char32_t c) { return c != NONE && unicode::is_word_char(c); }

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

bool Nfa::is_match(std::string_view line) const {
  const std::size_t n = prog_.size();
  ThreadList cur(n), nxt(n);
  std::vector<std::uint32_t> stack;

  // Follows the empty steps from `pc` at a position between `prev` and
  // `next`; true when the match instruction is reached.
  auto follow = [&](ThreadList& list, std::uint32_t pc, char32_t prev, char32_t next, bool at_start,
                    bool at_end) {
    stack.push_back(pc);
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      if (list.contains(p)) continue;
      list.insert(p);
      const Inst& in = prog_[p];
      switch (in.op) {
        case Inst::Op::Match: stack.clear(); return true;
        case Inst::Op::Split:
          stack.push_back(in.arg);
          stack.push_back(in.next);
          break;
        case Inst::Op::Assert: {
          bool ok = false;
          switch (in.assertion) {
            case Node::Kind::LineStart: ok = at_start; break;
            case Node::Kind::LineEnd: ok = at_end; break;
            case Node::Kind::WordBoundary: ok = word(prev) != word(next); break;
            case Node::Kind::NotWordBoundary: ok = word(prev) == word(next); break;
            default: break;
          }
          if (ok) stack.push_back(in.next);
          break;
        }
        default: break;
      }
    }
    return false;
  };

  auto decode = [&](std::size_t i, std::size_t& len) -> char32_t {
    if (i >= line.size()) {
      len = 0;
      return NONE;
    }
    char32_t cp = 0;
    if (!utf8_decode(line, i, cp, len)) cp = 0xFFFD;
    return cp;
  };

  std::size_t i = 0;
  std::size_t len = 0;
  char32_t prev = NONE;
  char32_t cur_cp = decode(0, len);
  for (;;) {
    const bool at_start = i == 0;
    const bool at_end = i >= line.size();
    // Unanchored: a new attempt starts at every position.
    if (follow(cur, start_, prev, cur_cp, at_start, at_end)) return true;
    if (at_end) return false;
    std::size_t next_len = 0;
    const char32_t after = decode(i + len, next_len);
    nxt.size = 0;
    for (std::uint32_t k = 0; k < cur.size; ++k) {
      const Inst& in = prog_[cur.dense[k]];
      bool step = false;
      if (in.op == Inst::Op::Char) {
        step = in.arg == cur_cp;
      } else if (in.op == Inst::Op::Set) {
        step = unicode::set_contains(sets_[in.arg], cur_cp);
      }
      if (step && follow(nxt, in.next, cur_cp, after, false, i + len >= line.size())) return true;
    }
    std::swap(cur, nxt);
    i += len;
    len = next_len;
    prev = cur_cp;
    cur_cp = after;
  }
}

}  // namespace qn::regex
