// What every match of a pattern must contain, for the prefilters that find
// candidate lines before any engine runs (regex_strategy.cpp picks one,
// regex_literal.h finds it): required literals (one string, or one of a
// few), required runs of narrow classes, and the words of a pattern that is
// only an alternation of plain words.
//
// Runs once per compile; linear in the tree, with at most a few dozen
// candidate strings kept per node.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "pattern/regex_lower.h"
#include "support/utf8.h"

namespace qn::regex {

namespace {

using unicode::CodeSet;

// An ASCII letter whose whole case orbit is {upper, lower}: it can be found
// byte-wise in either case. (k and s also fold to non-ASCII signs.)
bool plain_fold_pair(const CodeSet& s, char& lower) {
  if (s.size() != 2 || s[0].lo != s[0].hi || s[1].lo != s[1].hi) return false;
  const char32_t u = s[0].lo;
  if (u < 'A' || u > 'Z' || u == 'K' || u == 'S' || s[1].lo != u + 32) return false;
  lower = static_cast<char>(u + 32);
  return true;
}

// Appends the bytes `n` stands for when it is one fixed character.
// Counts of a literal spelt out as literal bytes, up to this many.
constexpr std::uint32_t MAX_LITERAL_COUNT = 64;

bool literal_bytes(const Regex& re, const Node& n, std::vector<LiteralByte>& out) {
  if (n.kind == Node::Kind::Char && n.cp != '\n' && n.cp != '\r') {
    std::string s;
    utf8_append(s, n.cp);
    for (char c : s) out.push_back({c, false});
    return true;
  }
  char lower = 0;
  if (n.kind == Node::Kind::Set && plain_fold_pair(re.sets[n.set], lower)) {
    out.push_back({lower, true});
    return true;
  }
  // A letter written twice (`class`) is a count once simplified.
  if (n.kind == Node::Kind::Repeat && n.min == n.max && n.min >= 1 && n.min <= MAX_LITERAL_COUNT) {
    const std::size_t size = out.size();
    for (std::uint32_t i = 0; i < n.min; ++i) {
      if (!literal_bytes(re, n.kids[0], out)) {
        out.resize(size);
        return false;
      }
    }
    return true;
  }
  return false;
}

// Alternatives beyond this many are left to the engine.
constexpr std::size_t MAX_ALTERNATIVES = 6;

using Literal = std::vector<LiteralByte>;
using Alternatives = std::vector<Literal>;

// How useful a requirement is as a prefilter: long literals, few of them.
long score(const Alternatives& alts) {
  if (alts.empty()) return -1000000;
  std::size_t shortest = alts[0].size();
  for (const Literal& l : alts) shortest = std::min(shortest, l.size());
  if (shortest == 0) return -1000000;
  return static_cast<long>(shortest) * 8 - static_cast<long>(alts.size() - 1) * 12;
}

// Literals of which one occurs in every match of `n` (none when unknown).
Alternatives required(const Regex& re, const Node& n) {
  Literal single;
  if (literal_bytes(re, n, single)) return {single};
  switch (n.kind) {
    case Node::Kind::Concat: {
      Alternatives best;
      Literal run;
      auto consider = [&](Alternatives alts) {
        if (score(alts) > score(best)) best = std::move(alts);
      };
      for (const Node& k : n.kids) {
        if (literal_bytes(re, k, run)) continue;
        if (!run.empty()) consider({run});
        run.clear();
        consider(required(re, k));
      }
      if (!run.empty()) consider({run});
      return best;
    }
    case Node::Kind::Repeat:
      if (n.min >= 1) return required(re, n.kids[0]);
      return {};
    case Node::Kind::Alternate: {
      Alternatives all;
      for (const Node& k : n.kids) {
        Alternatives alts = required(re, k);
        if (score(alts) < 0) return {};  // a branch without a literal
        all.insert(all.end(), alts.begin(), alts.end());
        if (all.size() > MAX_ALTERNATIVES) return {};
      }
      return all;
    }
    default: return {};
  }
}

bool plain_branch(const Regex& re, const Node& n) {
  Literal scratch;
  if (literal_bytes(re, n, scratch)) return true;
  if (n.kind != Node::Kind::Concat) return false;
  return std::all_of(n.kids.begin(), n.kids.end(), [&](const Node& k) { return literal_bytes(re, k, scratch); });
}

void add_to_run(RequiredRun& run, const CodeSet& set) {
  for (const unicode::Range& r : set) {
    for (char32_t c = r.lo; c <= r.hi && c < 0x80; ++c) {
      if (c != '\n') run.ascii[c] = true;
    }
    if (r.hi >= 0x80) run.non_ascii = true;
  }
}

// The set a node consumes when it is exactly one character, else null.
const CodeSet* single_char_set(const Regex& re, const Node& n, CodeSet& scratch) {
  if (n.kind == Node::Kind::Char) {
    scratch = CodeSet{{n.cp, n.cp}};
    return &scratch;
  }
  if (n.kind == Node::Kind::Set) return &re.sets[n.set];
  return nullptr;
}

void collect_runs(const Regex& re, const Node& n, std::vector<RequiredRun>& out) {
  CodeSet scratch;
  if (n.kind == Node::Kind::Repeat) {
    if (n.min == 0) return;
    if (const CodeSet* s = single_char_set(re, n.kids[0], scratch)) {
      RequiredRun run;
      add_to_run(run, *s);
      run.length = n.min;
      out.push_back(run);
      return;
    }
    collect_runs(re, n.kids[0], out);
    return;
  }
  if (n.kind != Node::Kind::Concat) {
    if (const CodeSet* s = single_char_set(re, n, scratch)) {
      RequiredRun run;
      add_to_run(run, *s);
      run.length = 1;
      out.push_back(run);
    }
    return;
  }
  RequiredRun run;
  auto close = [&] {
    if (run.length > 0) out.push_back(run);
    run = RequiredRun{};
  };
  for (const Node& k : n.kids) {
    if (const CodeSet* s = single_char_set(re, k, scratch)) {
      add_to_run(run, *s);
      ++run.length;
    } else if (const CodeSet* r = k.kind == Node::Kind::Repeat && k.min > 0
                                       ? single_char_set(re, k.kids[0], scratch)
                                       : nullptr) {
      // The last `min` characters of the repetition are followed directly
      // by what comes next, so the run goes on.
      add_to_run(run, *r);
      run.length += k.min;
    } else if (k.kind == Node::Kind::LineStart || k.kind == Node::Kind::LineEnd ||
               k.kind == Node::Kind::WordBoundary || k.kind == Node::Kind::NotWordBoundary) {
      continue;  // takes no character
    } else {
      close();
      collect_runs(re, k, out);
    }
  }
  close();
}

}  // namespace
std::vector<RequiredRun> required_runs(const Regex& re) {
  std::vector<RequiredRun> out;
  collect_runs(re, re.root, out);
  return out;
}
std::vector<std::vector<LiteralByte>> required_literals(const Regex& re) { return required(re, re.root); }

std::vector<std::vector<LiteralByte>> plain_literals(const Regex& re) {
  if (!is_plain_literal(re)) return {};
  auto literal = [&](const Node& n) {
    Literal out;
    if (!literal_bytes(re, n, out)) {
      for (const Node& k : n.kids) literal_bytes(re, k, out);
    }
    return out;
  };
  if (re.root.kind != Node::Kind::Alternate) return {literal(re.root)};
  std::vector<std::vector<LiteralByte>> out;
  out.reserve(re.root.kids.size());
  for (const Node& k : re.root.kids) out.push_back(literal(k));
  return out;
}

bool is_plain_literal(const Regex& re) {
  if (re.root.kind != Node::Kind::Alternate) return plain_branch(re, re.root);
  return std::all_of(re.root.kids.begin(), re.root.kids.end(), [&](const Node& k) { return plain_branch(re, k); });
}

}  // namespace qn::regex
