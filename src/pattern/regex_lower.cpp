#include "pattern/regex_lower.h"

#include <algorithm>
#include <cstdio>

#include "support/utf8.h"

namespace qn::regex {

namespace {

using unicode::CodeSet;

// Costs in bytes of the compiled form: one instruction per step, and a
// class pays for each of its ranges.
constexpr std::uint64_t INST = 16;
constexpr std::uint64_t PER_RANGE = 8;
constexpr std::uint64_t SATURATED = MAX_COMPILED_BYTES * 64;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, SATURATED); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > SATURATED / a) return SATURATED;
  return std::min(a * b, SATURATED);
}

std::uint64_t node_size(const Regex& re, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Empty: return 0;
    case Node::Kind::Char: return INST;
    case Node::Kind::Set: return INST + PER_RANGE * re.sets[n.set].size();
    case Node::Kind::LineStart:
    case Node::Kind::LineEnd:
    case Node::Kind::WordBoundary:
    case Node::Kind::NotWordBoundary: return INST;
    case Node::Kind::Concat: {
      std::uint64_t s = 0;
      for (const Node& k : n.kids) s = sat_add(s, node_size(re, k));
      return s;
    }
    case Node::Kind::Alternate: {
      std::uint64_t s = INST * (n.kids.size() - 1);
      for (const Node& k : n.kids) s = sat_add(s, node_size(re, k));
      return s;
    }
    case Node::Kind::Repeat: {
      // Every copy costs at least one instruction, so repeating an empty
      // group a billion times is as large as it looks.
      const std::uint64_t sub = std::max(node_size(re, n.kids[0]), INST);
      if (n.max == NO_MAX) {
        return sat_add(sat_mul(std::max<std::uint64_t>(n.min, 1), sub), INST);
      }
      return sat_add(sat_mul(n.max, sub), sat_mul(n.max - n.min, INST));
    }
  }
  return 0;
}

void append_hex(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

// A scalar value as an RE2 atom outside a class.
void append_char(std::string& out, char32_t cp) {
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
    out.push_back(static_cast<char>(cp));
  } else if (cp > 0x7F) {
    utf8_append(out, cp);
  } else if (cp > 0x20 && cp < 0x7F) {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  } else {
    append_hex(out, cp);
  }
}

constexpr const char* NEVER = "[^\\x00-\\x{10FFFF}]";

// An ASCII letter's case orbit ({a, A}, or with the Kelvin or long-s sign)
// is spelled as RE2's own case-insensitive letter, which RE2's prefix search
// can use; RE2 folds with the same Unicode simple folding.
bool ascii_fold_letter(const CodeSet& s, char& letter) {
  if (s.size() < 2 || s.size() > 3) return false;
  if (!(s[0].lo == s[0].hi && s[0].lo >= 'A' && s[0].lo <= 'Z')) return false;
  const char32_t upper = s[0].lo;
  const char32_t lower = upper + 32;
  CodeSet want{{upper, upper}, {lower, lower}};
  if (upper == 'K') want.push_back({0x212A, 0x212A});
  if (upper == 'S') want.push_back({0x17F, 0x17F});
  if (s != want) return false;
  letter = static_cast<char>(lower);
  return true;
}

void append_set(std::string& out, const CodeSet& raw) {
  // No line holds a line feed, so no class needs it; leaving it out keeps
  // buffer-wide matches inside one line.
  const CodeSet s = unicode::set_difference(raw, CodeSet{{'\n', '\n'}});
  if (s.empty()) {
    out += NEVER;
    return;
  }
  if (s.size() == 1 && s[0].lo == s[0].hi) {
    append_char(out, s[0].lo);
    return;
  }
  char letter = 0;
  if (ascii_fold_letter(s, letter)) {
    out += "(?i:";
    out.push_back(letter);
    out += ")";
    return;
  }
  out.push_back('[');
  for (const unicode::Range& r : s) {
    append_hex(out, r.lo);
    if (r.hi != r.lo) {
      out.push_back('-');
      append_hex(out, r.hi);
    }
  }
  out.push_back(']');
}

class Emitter {
 public:
  Emitter(const Regex& re, EmitMode mode) : re_(re), mode_(mode) {}

  // `budget`: RE2 refuses nested counted repetitions whose counts multiply
  // past 1000; the budget is what is left of that product here.
  void emit(const Node& n, std::uint32_t budget) {
    switch (n.kind) {
      case Node::Kind::Empty: out_ += "(?:)"; return;
      case Node::Kind::Char:
        if (n.cp == '\n') {
          out_ += NEVER;
        } else {
          append_char(out_, n.cp);
        }
        return;
      case Node::Kind::Set: append_set(out_, re_.sets[n.set]); return;
      case Node::Kind::LineStart: out_ += mode_ == EmitMode::Line ? "\\A" : "(?m:^)"; return;
      case Node::Kind::LineEnd:
        if (mode_ == EmitMode::Line) {
          out_ += "\\z";
        } else if (re_.has_line_start) {
          // In the buffer the end of a CRLF line sits before the carriage
          // return; consuming it would make a following ^ fail on an empty
          // line, so with start anchors about the end is left to the check.
          out_ += "(?:)";
        } else {
          out_ += "(?:\\r?(?m:$))";
        }
        return;
      case Node::Kind::WordBoundary: out_ += mode_ == EmitMode::Line ? "\\b" : "(?:)"; return;
      case Node::Kind::NotWordBoundary: out_ += mode_ == EmitMode::Line ? "\\B" : "(?:)"; return;
      case Node::Kind::Concat:
        out_ += "(?:";
        for (const Node& k : n.kids) emit(k, budget);
        out_ += ")";
        return;
      case Node::Kind::Alternate:
        out_ += "(?:";
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
          if (i) out_ += '|';
          emit(n.kids[i], budget);
        }
        out_ += ")";
        return;
      case Node::Kind::Repeat: emit_repeat(n, budget); return;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void group(const Node& sub, std::uint32_t budget) {
    out_ += "(?:";
    emit(sub, budget);
    out_ += ")";
  }

  void counted(const Node& sub, std::uint32_t min, std::uint32_t max, bool greedy, std::uint32_t budget) {
    group(sub, max > 0 ? budget / max : budget);
    out_ += '{';
    out_ += std::to_string(min);
    if (max != min) {
      out_ += ',';
      out_ += std::to_string(max);
    }
    out_ += '}';
    if (!greedy) out_ += '?';
  }

  void emit_repeat(const Node& n, std::uint32_t budget) {
    const Node& sub = n.kids[0];
    const std::uint32_t lazy_mark = n.greedy ? 0 : 1;
    if (n.max == 0) {
      out_ += "(?:)";
      return;
    }
    if (n.max == NO_MAX && n.min <= 1) {
      group(sub, budget);  // star and plus are not counted repetitions to RE2
      out_ += n.min == 0 ? "*" : "+";
      if (lazy_mark) out_ += '?';
      return;
    }
    if (n.min == 0 && n.max == 1) {
      group(sub, budget);
      out_ += lazy_mark ? "??" : "?";
      return;
    }
    const std::uint32_t top = n.max == NO_MAX ? n.min : n.max;
    if (top <= budget) {
      if (n.max == NO_MAX) {
        group(sub, budget / n.min);
        out_ += '{' + std::to_string(n.min) + ",}";
        if (lazy_mark) out_ += '?';
      } else {
        counted(sub, n.min, n.max, n.greedy, budget);
      }
      return;
    }
    // Too many for one counted repetition: a line matches x{n,m} exactly
    // when it matches x{a}x{b}... with the a's summing to n followed by
    // x{0,c}... with the c's summing to m-n, so the count is split into
    // pieces the budget allows. Which match is chosen differs; whether a
    // line matches does not.
    const std::uint32_t chunk = budget;  // at least 1
    out_ += "(?:";
    for (std::uint32_t left = n.min; left > 0;) {
      const std::uint32_t k = std::min(left, chunk);
      if (k == 1) {
        group(sub, budget);
      } else {
        counted(sub, k, k, n.greedy, budget);
      }
      left -= k;
    }
    if (n.max == NO_MAX) {
      group(sub, budget);
      out_ += '*';
    } else {
      for (std::uint32_t left = n.max - n.min; left > 0;) {
        const std::uint32_t k = std::min(left, chunk);
        if (k == 1) {
          group(sub, budget);
          out_ += '?';
        } else {
          counted(sub, 0, k, n.greedy, budget);
        }
        left -= k;
      }
    }
    out_ += ")";
  }

  const Regex& re_;
  EmitMode mode_;
  std::string out_;
};

// Longest run of literal characters every match of `n` must contain.
std::string required(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Char: {
      std::string s;
      if (n.cp != '\n') utf8_append(s, n.cp);
      return s;
    }
    case Node::Kind::Concat: {
      std::string best, run;
      for (const Node& k : n.kids) {
        if (k.kind == Node::Kind::Char && k.cp != '\n') {
          utf8_append(run, k.cp);
          continue;
        }
        if (run.size() > best.size()) best = run;
        run.clear();
        std::string inner = required(k);
        if (inner.size() > best.size()) best = std::move(inner);
      }
      if (run.size() > best.size()) best = run;
      return best;
    }
    case Node::Kind::Repeat:
      if (n.min >= 1) return required(n.kids[0]);
      return {};
    default: return {};
  }
}

}  // namespace

std::uint64_t compiled_size(const Regex& re) { return node_size(re, re.root); }

std::string emit_re2(const Regex& re, EmitMode mode) {
  Emitter e(re, mode);
  e.emit(re.root, 1000);
  return e.take();
}

std::string required_literal(const Regex& re) { return required(re.root); }

bool is_plain_literal(const Regex& re) {
  auto plain = [](const Node& k) { return k.kind == Node::Kind::Char && k.cp != '\n' && k.cp != '\r'; };
  if (plain(re.root)) return true;
  if (re.root.kind != Node::Kind::Concat) return false;
  return std::all_of(re.root.kids.begin(), re.root.kids.end(), plain);
}

}  // namespace qn::regex
