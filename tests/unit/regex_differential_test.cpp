// Generated patterns and texts: the whole-buffer search must report exactly
// the lines that matching each line on its own reports, and the RE2-backed
// line matcher must agree with the independent NFA on every line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pattern/regex.h"
#include "pattern/regex_bits.h"
#include "pattern/regex_nfa.h"
#include "pattern/regex_parse.h"
#include "support/utf8.h"

namespace qn {
namespace {

struct Line {
  std::size_t begin;
  std::size_t end;
};

// Lines as the search scan reads them.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back({start, text.size()});
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back({start, end});
    start = nl + 1;
  }
  return out;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string pattern(int depth = 0) {
    const int n = 1 + pick(3);
    std::string out;
    for (int i = 0; i < n; ++i) out += piece(depth);
    if (pick(6) == 0) {
      out += '|';
      out += pattern(depth + 1);
    }
    return out;
  }

  std::string text() {
    static const std::vector<std::string> alphabet = {
        "a", "b", "\xC3\xA9", "\xC3\x89", "A", " ", "\r", "\n", "\n", "-", "_", "\xC3\x9F",
        "1", "K", "\xE2\x84\xAA", "x", "\xCF\x82", "\xCE\xA3", "\r\n", "\xFF", "\xC3"};
    std::string out;
    const int n = pick(25);
    for (int i = 0; i < n; ++i) out += alphabet[pick(alphabet.size())];
    // Files are searched as text after every ill-formed sequence has become
    // U+FFFD, so both paths see the converted text.
    return utf8_lossy(out);
  }

  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::string piece(int depth) {
    static const std::vector<std::string> atoms = {
        "a", "b", "\xC3\xA9", "\xC3\x89", "ab", "a\xC3\xA9", "\\w", "\\W", "\\b", "\\B", "^", "$",
        ".", "\\s", "[a\xC3\xA9]", "[^a]", "\\r", " ", "\\d", "K", "\xC3\x9F", "x", "\\pL", "\xCF\x83",
        "[\\w--a]", "(?:)", "\\Aa", "b\\z", "\\x{FFFD}"};
    std::string atom;
    if (depth < 2 && pick(5) == 0) {
      static const std::vector<std::string> opens = {"(", "(?:", "(?i:", "(?-i:", "(?P<g"};
      std::string open = opens[pick(opens.size())];
      if (open == "(?P<g") open += std::to_string(counter_++) + ">";
      atom = open + pattern(depth + 1) + ")";
    } else {
      atom = atoms[pick(atoms.size())];
      if (atom.size() > 1 && atom[0] != '\\' && atom[0] != '[' && atom[0] != '(' &&
          static_cast<unsigned char>(atom[0]) < 0x80) {
        atom = "(?:" + atom + ")";
      }
    }
    static const std::vector<std::string> reps = {"", "", "", "*", "+", "?", "{0,2}", "{2}", "+?", "{1,}"};
    const std::string& r = reps[pick(reps.size())];
    if (!r.empty() && (atom == "^" || atom == "$" || atom == "\\b" || atom == "\\B")) return atom;
    return atom + r;
  }

  std::mt19937 rng_;
  int counter_ = 0;
};

// `max_engine_program` below the default sends patterns down the wide path:
// a superset for the buffer (64: classes widened; 0: counts relaxed too) and
// the exact matcher of our own for the lines. `max_engine_sets` 0 sends
// every pattern the bit-parallel matcher takes to it alone.
void compare_buffer_with_lines(std::uint64_t max_engine_program, unsigned seed,
                               std::uint64_t max_engine_sets = SearchMatcher::MAX_ENGINE_SETS) {
  const char* seed_env = std::getenv("QN_REGEX_SEED");
  Generator gen(seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : seed);
  int compared = 0;
  for (int p = 0; p < 3000; ++p) {
    const std::string pattern = gen.pattern();
    const bool case_sensitive = gen.pick(3) != 0;
    auto m = SearchMatcher::compile(pattern, case_sensitive,
                                    SearchMatcher::Limits{.program = max_engine_program, .sets = max_engine_sets});
    ASSERT_TRUE(m.ok()) << pattern << "\n" << m.error();
    auto parsed = regex::parse(pattern, !case_sensitive);
    ASSERT_TRUE(parsed.ok());
    const regex::Nfa nfa(parsed.value());
    for (int t = 0; t < 8; ++t) {
      const std::string text = gen.text();
      std::vector<LineMatch> want;
      std::uint64_t number = 0;
      for (const Line& l : split_lines(text)) {
        ++number;
        const std::string_view line = std::string_view(text).substr(l.begin, l.end - l.begin);
        const bool got = m->is_match_line(line);
        ASSERT_EQ(got, nfa.is_match(line))
            << "pattern [" << pattern << "] ci=" << !case_sensitive << " line [" << line << "]\nline re2: "
            << m->line_pattern();
        if (got) want.push_back({number, l.begin, l.end});
      }
      std::vector<LineMatch> got;
      m->for_each_matching_line(text, [&](const LineMatch& lm) {
        got.push_back(lm);
        return true;
      });
      ASSERT_EQ(got.size(), want.size())
          << "pattern [" << pattern << "] ci=" << !case_sensitive << " text [" << text
          << "]\nbuffer re2: " << m->buffer_pattern();
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].number, want[i].number) << "pattern [" << pattern << "] text [" << text << "]";
        ASSERT_EQ(got[i].begin, want[i].begin) << "pattern [" << pattern << "] text [" << text << "]";
        ASSERT_EQ(got[i].end, want[i].end) << "pattern [" << pattern << "] text [" << text << "]";
      }
      compared += static_cast<int>(want.size());
    }
  }
  // The generator must produce matches often enough for the comparison to
  // mean something.
  EXPECT_GT(compared, 5000);
}

TEST(RegexDifferential, BufferSearchEqualsPerLineAndNfa) {
  compare_buffer_with_lines(SearchMatcher::MAX_ENGINE_PROGRAM, 20261216u);
}

TEST(RegexDifferential, WideSupersetEqualsPerLine) {
  compare_buffer_with_lines(64, 20261217u);
  compare_buffer_with_lines(0, 20261218u);
}

TEST(RegexDifferential, BitParallelAloneEqualsPerLine) {
  compare_buffer_with_lines(SearchMatcher::MAX_ENGINE_PROGRAM, 20261219u, 0);
}

// The bit-parallel matcher against the exact one on generated patterns:
// whatever it takes must answer alike on every line. The exact matcher
// made to give up at once must leave its cache fit for the next call.
TEST(RegexDifferential, BitParallelEqualsNfa) {
  const char* seed_env = std::getenv("QN_REGEX_SEED");
  Generator gen(seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 20261220u);
  int taken = 0, matched = 0;
  for (int p = 0; p < 4000; ++p) {
    const std::string pattern = gen.pattern();
    const bool case_sensitive = gen.pick(3) != 0;
    auto parsed = regex::parse(pattern, !case_sensitive);
    ASSERT_TRUE(parsed.ok()) << pattern;
    const auto bits = regex::BitMatcher::build(parsed.value());
    if (!bits) continue;
    ++taken;
    const regex::Nfa nfa(parsed.value());
    for (int t = 0; t < 8; ++t) {
      const std::string text = gen.text();
      for (const Line& l : split_lines(text)) {
        const std::string_view line = std::string_view(text).substr(l.begin, l.end - l.begin);
        const std::optional<bool> early = nfa.is_match_within(line, 0);
        const bool want = nfa.is_match(line);
        if (early) {
          ASSERT_EQ(*early, want) << pattern << " [" << line << "] given up at once";
        }
        ASSERT_EQ(bits->is_match(line), want) << "pattern [" << pattern << "] ci=" << !case_sensitive << " line [" << line << "]";
        ASSERT_EQ(bits->is_match_by_blocks(line), want) << pattern << " [" << line << "]";
        matched += want;
      }
    }
  }
  // Nearly every generated pattern is taken, and they match often.
  EXPECT_GT(taken, 3900);
  EXPECT_GT(matched, 5000);

  // Patterns of more than one word of positions, with steps that cross
  // words: to the next position, skips over optional copies and loops
  // back, some farther than a word; and lines long enough to reach them.
  const std::vector<std::string> large = {
      "[^a][^b][^c][^a][^b][^c][^a][^b][^c][^a][^b][^c]c|b[^a]{60}c[^b]{4}a",
      "a(?:b{70})?c|(?:ab{65})+c",
      "^(?:[abA]{2,30}c){3}|c[^c]{2,66}a$",
      "(?:a|b{3}|c{70}){2,3}\\x{E9}",
      "(?:[abA]c?){10,40}$|^(?:c[ab]*){3}c{2}$",
      "(?i)(?:A[^c]{20}B|C[^a]{21}\\x{E9}|[bc]{64}a)",
      // Steps to the same position and the next one through assertions.
      "c(?:[ab]\\B)+c[^b]{40}|\\x{E9}(?:c\\B)+[^c]{61}$",
  };
  const std::vector<std::string> alphabet = {"a", "b", "c", "c", "A", "\xC3\xA9"};
  std::mt19937 rng(7);
  for (const std::string& pattern : large) {
    auto parsed = regex::parse(pattern, false);
    ASSERT_TRUE(parsed.ok()) << pattern;
    const auto bits = regex::BitMatcher::build(parsed.value());
    ASSERT_TRUE(bits != nullptr) << pattern;
    ASSERT_GT(bits->positions(), 64u) << pattern;
    const regex::Nfa nfa(parsed.value());
    int hits = 0;
    for (int t = 0; t < 3000; ++t) {
      // Lines drawn from a few letters, often repeating the last one, so
      // that long runs reach the counts' bounds.
      std::string line;
      const std::size_t length = rng() % 260;
      std::size_t last = 0;
      for (std::size_t i = 0; i < length; ++i) {
        if (rng() % 3 != 0) last = rng() % alphabet.size();
        line += alphabet[last];
      }
      const bool want = nfa.is_match(line);
      ASSERT_EQ(bits->is_match(line), want) << pattern << " [" << line << "]";
      ASSERT_EQ(bits->is_match_by_blocks(line), want) << pattern << " [" << line << "]";
      hits += want;
    }
    EXPECT_GT(hits, 30) << pattern;
    EXPECT_LT(hits, 2970) << pattern;
  }
}

// Patterns of more positions than one block of words, the unit the
// matcher steps several characters over at a time: a run that crosses a
// block's end must carry into the next block at every character.
TEST(RegexDifferential, BitParallelAcrossBlocks) {
  const std::size_t n = 16500;  // positions beyond 256 words
  for (const std::string& pattern : {std::string("x[^y]{16500}z"), std::string("x[^y]{16500}z+w")}) {
    auto parsed = regex::parse(pattern, false);
    ASSERT_TRUE(parsed.ok()) << pattern;
    const auto bits = regex::BitMatcher::build(parsed.value());
    ASSERT_TRUE(bits != nullptr) << pattern;
    const regex::Nfa nfa(parsed.value());
    const std::string tail = pattern.back() == 'w' ? "zw" : "z";
    std::mt19937 rng(11);
    auto filler = [&rng](std::size_t count) {
      std::string s;
      for (std::size_t i = 0; i < count; ++i) s += "abc"[rng() % 3];
      return s;
    };
    struct Case {
      std::string line;
      bool want;
    };
    const std::string run = filler(n);
    std::string broken = run;
    broken[n / 2 + 7] = 'y';
    const std::vector<Case> cases = {
        {"x" + run + tail, true},
        {filler(300) + "x" + run + tail + "abc", true},
        {std::string("x").append(run, 1) + tail, false},
        {"x" + run + "a" + tail, false},
        {"x" + broken + tail, false},
        {"xx" + broken + "x" + run + tail, true},
        {filler(2 * n), false},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(nfa.is_match(c.line), c.want) << pattern << " line of " << c.line.size();
      ASSERT_EQ(bits->is_match(c.line), c.want) << pattern << " line of " << c.line.size();
      ASSERT_EQ(bits->is_match_by_blocks(c.line), c.want) << pattern << " line of " << c.line.size();
    }
  }
  // A loop back across a block's start: `a` is the last position of the
  // first block, `b` the first of the second.
  const std::string pattern = "x[^ab]{16382}(?:ab)+c";
  auto parsed = regex::parse(pattern, false);
  ASSERT_TRUE(parsed.ok());
  const auto bits = regex::BitMatcher::build(parsed.value());
  ASSERT_TRUE(bits != nullptr);
  const regex::Nfa nfa(parsed.value());
  const std::string run(16382, 'd');
  for (const auto& [tail, want] : std::vector<std::pair<std::string, bool>>{
           {"ababc", true}, {"abababc", true}, {"abac", false}, {"ababac", false}, {"c", false}}) {
    const std::string line = "dx" + run + tail;
    ASSERT_EQ(nfa.is_match(line), want) << tail;
    ASSERT_EQ(bits->is_match(line), want) << tail;
  }
  // A chain of optional groups whose run of positions crosses a block's
  // start: `a` is position 16,380, the last group 16,384 to 16,386.
  const std::string chain = "x[^y]{16379}a(?:b)?(?:cc)?(?:bcb)?e";
  auto chain_parsed = regex::parse(chain, false);
  ASSERT_TRUE(chain_parsed.ok());
  const auto chain_bits = regex::BitMatcher::build(chain_parsed.value());
  ASSERT_TRUE(chain_bits != nullptr);
  ASSERT_TRUE(chain_bits->carries());
  const regex::Nfa chain_nfa(chain_parsed.value());
  const std::string chain_run(16379, 'd');
  for (const auto& [tail, want] : std::vector<std::pair<std::string, bool>>{{"ae", true},
                                                                           {"abe", true},
                                                                           {"acce", true},
                                                                           {"abcce", true},
                                                                           {"abcbe", true},
                                                                           {"abccbcbe", true},
                                                                           {"ace", false},
                                                                           {"abbe", false},
                                                                           {"acbe", false},
                                                                           {"abcbce", false}}) {
    const std::string line = "ddx" + chain_run + tail;
    ASSERT_EQ(chain_nfa.is_match(line), want) << tail;
    ASSERT_EQ(chain_bits->is_match(line), want) << tail;
    ASSERT_EQ(chain_bits->is_match_by_blocks(line), want) << tail;
  }
}

// Steps of every kind of distance, each pattern with lines that need the
// step: loops back by less than a word, a word, and more; skips forward
// by less than a word (several characters a pass), a word, and more; and
// the same through assertions.
TEST(RegexDifferential, BitParallelStepsOfEveryDistance) {
  std::mt19937 rng(13);
  auto run_of = [&rng](std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += "bc"[rng() % 2];
    return s;
  };
  auto near = [&rng](std::size_t count) { return rng() % 2 == 0 ? count : count + 2 * (rng() % 2) - 1; };
  // Lines "x" + k units + "y"; a unit is "a" and a run near `count` long.
  auto loops = [&](std::size_t count) {
    std::string line = "x";
    for (std::size_t k = 1 + rng() % 3; k > 0; --k) line.append("a").append(run_of(near(count)));
    return line + "y";
  };
  // Lines "xa", a run near `count` long or none, "y".
  auto skips = [&](std::size_t count) {
    return std::string("xa").append(rng() % 3 == 0 ? std::string() : run_of(near(count))).append("y");
  };
  struct Row {
    std::string pattern;
    std::function<std::string()> line;
  };
  const std::vector<Row> rows = {
      {"x(?:a[bc])+y", [&] { return loops(1); }},
      {"x(?:a[bc]{62})+y", [&] { return loops(62); }},
      {"x(?:a[bc]{63})+y", [&] { return loops(63); }},
      {"x(?:a[bc]{64})+y", [&] { return loops(64); }},
      {"x(?:\\Ba[bc]{64}\\B)+y", [&] { return loops(64); }},
      {"xa(?:[bc]{30})?y", [&] { return skips(30); }},
      {"xa(?:[bc]{63})?y", [&] { return skips(63); }},
      {"xa(?:[bc]{70})?y", [&] { return skips(70); }},
      {"xa\\B(?:[bc]{30}\\B)?y", [&] { return skips(30); }},
  };
  for (const Row& row : rows) {
    auto parsed = regex::parse(row.pattern, false);
    ASSERT_TRUE(parsed.ok()) << row.pattern;
    const auto bits = regex::BitMatcher::build(parsed.value());
    ASSERT_TRUE(bits != nullptr) << row.pattern;
    const regex::Nfa nfa(parsed.value());
    int hits = 0;
    for (int t = 0; t < 400; ++t) {
      const std::string line = run_of(rng() % 3) + row.line() + run_of(rng() % 3);
      const bool want = nfa.is_match(line);
      ASSERT_EQ(bits->is_match(line), want) << row.pattern << " [" << line << "]";
      ASSERT_EQ(bits->is_match_by_blocks(line), want) << row.pattern << " [" << line << "]";
      hits += want;
    }
    EXPECT_GT(hits, 40) << row.pattern;
    EXPECT_LT(hits, 360) << row.pattern;
  }
}

// Chains of optional groups one after another, which the matcher steps
// by adding their runs of positions: groups of many lengths (runs that
// cross words and blocks), alternations and nested groups inside (which
// make some of the skips steps of their own), assertions inside, and
// prefixes of every length so that chains start anywhere in a word.
TEST(RegexDifferential, BitParallelChainsOfSkips) {
  std::mt19937 rng(17);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  struct Piece {
    std::string pattern;
    std::function<std::string()> instance;
  };
  const std::vector<std::pair<std::string, std::string>> units = {
      {"a", "a"}, {"b", "b"}, {"c", "c"}, {"[ab]", "ab"}, {"[bc]", "bc"}, {"[^a]", "bc"}};
  std::function<Piece(int)> chain;
  auto unit = [&]() {
    const auto& [pattern, chars] = units[pick(units.size())];
    return Piece{pattern, [chars, &pick] { return std::string(1, chars[pick(chars.size())]); }};
  };
  auto sequence = [&](std::vector<Piece> parts) {
    Piece out;
    for (const Piece& p : parts) out.pattern += p.pattern;
    out.instance = [parts] {
      std::string s;
      for (const Piece& p : parts) s += p.instance();
      return s;
    };
    return out;
  };
  auto units_of = [&](std::size_t n) {
    std::vector<Piece> parts;
    for (std::size_t i = 0; i < n; ++i) parts.push_back(unit());
    return sequence(parts);
  };
  // One optional group: mostly units, sometimes an alternation, a nested
  // chain or an assertion inside.
  auto optional = [&](int depth) {
    Piece inner;
    switch (depth < 0 ? 7 : pick(8)) {
      case 0: {
        const Piece x = units_of(1 + pick(3)), y = units_of(1 + pick(3));
        inner = Piece{x.pattern + "|" + y.pattern, [x, y, &pick] { return pick(2) == 0 ? x.instance() : y.instance(); }};
        break;
      }
      case 1:
        inner = depth < 2 ? sequence({unit(), chain(depth + 1)}) : units_of(2);
        break;
      case 2:
        inner = sequence({units_of(1 + pick(4)), Piece{pick(2) == 0 ? "\\b" : "\\B", [] { return std::string(); }}});
        break;
      default:
        inner = units_of(1 + (depth >= 0 && pick(4) == 0 ? pick(40) : pick(8)));
    }
    return Piece{"(?:" + inner.pattern + ")?", [inner, &pick] { return pick(2) == 0 ? inner.instance() : std::string(); }};
  };
  chain = [&](int depth) {
    std::vector<Piece> parts;
    for (std::size_t n = 2 + pick(4); n > 0; --n) {
      parts.push_back(optional(depth));
      if (pick(4) == 0) parts.push_back(unit());
    }
    return sequence(parts);
  };
  // Depth -1: groups of units only.
  auto branch = [&](int depth) {
    return sequence({units_of(pick(70)), unit(), chain(depth), Piece{"d", [] { return std::string("d"); }}});
  };

  int carried = 0;
  for (int p = 0; p < 160; ++p) {
    // A few patterns of more branches than one block of words holds, of
    // plain groups (the nested ones would take too many distances).
    const bool large = p % 40 == 0;
    const std::size_t count = large ? 500 : 1 + pick(4);
    std::vector<Piece> branches;
    std::string pattern;
    for (std::size_t i = 0; i < count; ++i) {
      branches.push_back(branch(large ? -1 : 0));
      pattern += (i == 0 ? "" : "|") + branches.back().pattern;
    }
    auto parsed = regex::parse(pattern, false);
    ASSERT_TRUE(parsed.ok()) << pattern.substr(0, 2000);
    const auto bits = regex::BitMatcher::build(parsed.value());
    ASSERT_TRUE(bits != nullptr) << pattern.substr(0, 2000);
    if (large) {
      ASSERT_TRUE(bits->carries());
      ASSERT_GT(bits->positions(), 64u * 256u);
    }
    carried += bits->carries();
    const regex::Nfa nfa(parsed.value());
    int hits = 0;
    const int lines = count > 100 ? 60 : 40;
    for (int t = 0; t < lines; ++t) {
      std::string line;
      for (std::size_t n = pick(30); n > 0; --n) line += "abcd "[pick(5)];
      line += branches[pick(count)].instance();
      if (pick(3) == 0 && !line.empty()) line[pick(line.size())] = "abcd"[pick(4)];
      for (std::size_t n = pick(10); n > 0; --n) line += "abc"[pick(3)];
      const bool want = nfa.is_match(line);
      ASSERT_EQ(bits->is_match(line), want) << "pattern of " << count << " branches [" << pattern.substr(0, 2000)
                                             << "] line [" << line << "]";
      ASSERT_EQ(bits->is_match_by_blocks(line), want) << pattern.substr(0, 2000) << " [" << line << "]";
      hits += want;
    }
    EXPECT_GT(hits, lines / 10) << pattern.substr(0, 2000);
  }
  // Most patterns are stepped by additions (the rest have too few
  // distances for it to pay).
  EXPECT_GT(carried, 100);
}

// Random strings over the pattern metacharacters: compiling never crashes,
// a refusal always has one of the two message forms, and whatever compiles
// gives the same answers through RE2 and through the exact matcher.
TEST(RegexDifferential, ArbitrarySyntax) {
  const std::vector<std::string> tokens = {
      "(", ")", "[", "]", "^", "$", ".", "*", "+", "?", "{", "}", ",", "|", "-", "&&", "--", "~~",
      "\\", "a", "b", "K", "\xC3\xA9", "\\w", "\\b", "\\B", "\\d", "\\s", "\\pL", "\\p{Greek}",
      "\\x41", "\\u{E9}", "(?i)", "(?-i)", "(?x)", "(?:", "(?P<n", ">", "[:alpha:]", "2", "0", "1", " ",
      "#", "\n", "\\n", "\\r", "\\A", "\\z", "(?=", "\\1", "\\0"};
  const std::vector<std::string> texts = {"", "a", "ab", "AB", "a b", "\xC3\xA9" "a", "a\xC3\xA9 b",
                                          "\xE2\x84\xAA", "a-b_c 12", "\xCE\xB1\xCE\xB2 K"};
  const char* seed_env = std::getenv("QN_REGEX_SEED");
  std::mt19937 rng(seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 99u);
  int compiled = 0;
  for (int round = 0; round < 10000; ++round) {
    std::string pattern;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) pattern += tokens[rng() % tokens.size()];
    const bool case_sensitive = rng() % 2 == 0;
    auto m = SearchMatcher::compile(pattern, case_sensitive);
    if (!m.ok()) {
      const bool parse_error = m.error().rfind("regex parse error:\n", 0) == 0 &&
                               m.error().find("\nerror: ") != std::string::npos;
      ASSERT_TRUE(parse_error || m.error() == "Compiled regex exceeds size limit of 10485760 bytes.")
          << pattern << "\n" << m.error();
      continue;
    }
    ++compiled;
    auto parsed = regex::parse(pattern, !case_sensitive);
    ASSERT_TRUE(parsed.ok()) << pattern;
    const regex::Nfa nfa(parsed.value());
    for (const std::string& t : texts) {
      ASSERT_EQ(m->is_match_line(t), nfa.is_match(t)) << "pattern [" << pattern << "] text [" << t << "]";
    }
  }
  EXPECT_GT(compiled, 1000);
}
std::vector<std::string> all_lines(const std::vector<std::string>& alphabet, int length);

// More plain words than any finder of single literals takes: one automaton
// decides every line, and must agree with the exact matcher, folded or not.
TEST(RegexDifferential, ManyPlainWordsDecidedByOneAutomaton) {
  std::mt19937 rng(5);
  const std::vector<std::string> alphabet = {"a", "b", "A", "\xC3\xA9", "-"};
  std::vector<std::string> lines = all_lines(alphabet, 5);
  std::string buffer;
  for (const std::string& l : lines) buffer += l + "\n";
  for (const bool case_sensitive : {true, false}) {
    std::string pattern;
    for (int i = 0; i < 200; ++i) {
      if (i > 0) pattern += '|';
      const int len = 2 + static_cast<int>(rng() % 4);
      // ASCII only: a folded non-ASCII letter is a class, not a literal.
      for (int j = 0; j < len; ++j) pattern += "abA-"[rng() % 4];
    }
    auto m = SearchMatcher::compile(pattern, case_sensitive);
    ASSERT_TRUE(m.ok()) << pattern;
    auto parsed = regex::parse(pattern, !case_sensitive);
    ASSERT_TRUE(parsed.ok());
    const regex::Nfa exact(parsed.value());
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool expected = exact.is_match(lines[i]);
      ASSERT_EQ(m->is_match_line(lines[i]), expected) << "[" << lines[i] << "]";
      if (expected) want.push_back(i + 1);
    }
    std::vector<std::uint64_t> got;
    m->for_each_matching_line(buffer, [&](const LineMatch& lm) {
      got.push_back(lm.number);
      return true;
    });
    EXPECT_EQ(got, want) << (case_sensitive ? "case-sensitive" : "folded");
    EXPECT_FALSE(want.empty());
  }
}

// Every line up to `length` characters over `alphabet`.
std::vector<std::string> all_lines(const std::vector<std::string>& alphabet, int length) {
  std::vector<std::string> out{""};
  for (std::size_t from = 0; length-- > 0;) {
    const std::size_t to = out.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const std::string& a : alphabet) out.push_back(out[i] + a);
    }
    from = to;
  }
  return out;
}

// Alternations of many branches that share beginnings, with repetitions at
// the pattern's ends: every route (the engine, the superset with the exact
// matcher, the superset for the states of loops) must match exactly the
// lines the exact matcher matches on the pattern as parsed, before any
// rewriting. Equal branches, branches that are a prefix of others, chains
// of prefixes deeper than the factoring goes, assertions at the ends and
// inside, and groups of branches inside branches are all here.
TEST(RegexDifferential, ManyBranchesEqualParsedPattern) {
  const std::vector<std::string> heads = {"a", "ab", "[^a]", "b{2,3}", "\\w", "\xC3\xA9", "(?:a|b)", "a*", "[^b]+", "-", "^", "\\b"};
  const std::vector<std::string> tails = {"a", "b", "-", "a+", "[^a]*", "b{1,2}", "$", "\\b", "\\B", "", "(?:b|-a)", "A"};
  std::mt19937 rng(31);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::pair<std::string, bool>> patterns = {
      {"[^a]*b{2,3}[^-]+a|[^b]*a{2,3}[^a]+-|[^-]*b{2,3}[^a]+b|[^a]*-{2,3}[^b]+a|[^b]*b{2,3}[^-]+-|"
       "[^a]*a{2,3}[^b]+b|[^-]*-{2,3}[^a]+a|[^b]*b{2,3}[^a]+a|[^a]*b{2,3}[^-]+a",
       true},
      {"a|aa|aaa|aaaa|aaaaa|aaaaaa|aaaaaaa|aaaaaaaa|ab|aab|aaab|aaaab|aaaaab|b-|b-a|b-aa|b-aaa", true},
      {"(?:a*b|b*a)+|-*|x", true},
      {"a{2,5}|b{2,}-|-a*|ba?", true},
      {"^a*|b*$|\\ba*-|-a*\\b|A{2}|b|a|-|\xC3\xA9", false},
      // Counts alike but for their bounds, where the line's start pins them.
      {"^b{1,2}a|^b{1,4}-|^a{2}b|^a{2,}-|^-?b|^-{0,3}a|^(?:ab){1,2}-|^(?:ab)+a|^\\w{2}a|^[\\w-]{2}-", true},
  };
  std::string chain;
  for (int i = 1; i <= 40; ++i) {
    if (i > 1) chain += '|';
    chain.append(static_cast<std::size_t>(i % 7), 'a');
    chain += 'b';
    chain.append(static_cast<std::size_t>(i / 7), '-');
  }
  patterns.emplace_back(chain, true);
  // Branch points nested deeper than the factoring follows: `^(?:ab){k}-`
  // for most k up to 40, over lines long enough to reach them.
  std::string nested;
  std::vector<std::string> long_lines;
  for (int k = 1; k <= 42; ++k) {
    std::string run;
    for (int i = 0; i < k; ++i) run += "ab";
    long_lines.push_back(run);
    long_lines.push_back(run + "-");
    if (k % 3 == 0 || k > 40) continue;
    if (!nested.empty()) nested += '|';
    nested += "^" + run + "-";
  }
  patterns.emplace_back(nested, true);
  // Loops around a count in every branch, as in long lists of such
  // branches, behind anchors, boundaries and literals: the superset is
  // reduced after its loops become runs of any character.
  const std::vector<std::string> letters = {"a", "b", "-", "A", "\xC3\xA9"};
  const std::vector<std::string> fronts = {"", "^", "\\b", "a", "[ab]*", "\\B"};
  const std::vector<std::string> backs = {"", "$", "\\b", "-", "[^a]*$"};
  for (int p = 0; p < 40; ++p) {
    std::string pattern;
    const std::string front = pick(fronts), back = pick(backs);
    for (int b = 0; b < 24; ++b) {
      if (b > 0) pattern += '|';
      pattern += front + "[^" + pick(letters) + "]*" + pick(letters) + "{2,3}[^" + pick(letters) + "]+" + pick(letters) + back;
    }
    patterns.emplace_back(pattern, rng() % 3 != 0);
  }
  for (int p = 0; p < 150; ++p) {
    std::string pattern;
    const int branches = 8 + static_cast<int>(rng() % 30);
    for (int b = 0; b < branches; ++b) {
      if (b > 0) pattern += '|';
      pattern += pick(heads) + pick(heads) + pick(tails) + pick(tails);
    }
    patterns.emplace_back(pattern, rng() % 3 != 0);
  }
  const std::vector<std::string> alphabet = {"a", "b", "A", "\xC3\xA9", "-"};
  std::vector<std::string> lines = all_lines(alphabet, 5);
  lines.insert(lines.end(), long_lines.begin(), long_lines.end());
  std::string buffer;
  for (const std::string& l : lines) buffer += l + "\n";
  for (const auto& [pattern, case_sensitive] : patterns) {
    auto parsed = regex::parse(pattern, !case_sensitive);
    ASSERT_TRUE(parsed.ok()) << pattern;
    const regex::Nfa exact(parsed.value());
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (exact.is_match(lines[i])) want.push_back(i + 1);
    }
    for (const std::uint64_t program :
         {SearchMatcher::MAX_ENGINE_PROGRAM, std::uint64_t{0}, std::uint64_t{400}, std::uint64_t{1} << 40}) {
      // 0: no superset fits, every line goes to the exact matcher; 400: a
      // mix of supersets spelt branch by branch, reduced trees and none.
      // The last: no program limit, but routed for the states of its loops.
      const std::uint64_t states = program == (std::uint64_t{1} << 40) ? 1 : SearchMatcher::MAX_ENGINE_STATES;
      auto m = SearchMatcher::compile(pattern, case_sensitive, SearchMatcher::Limits{.program = program, .states = states});
      ASSERT_TRUE(m.ok()) << pattern << "\n" << m.error();
      std::vector<std::uint64_t> per_line;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (m->is_match_line(lines[i])) per_line.push_back(i + 1);
      }
      ASSERT_EQ(per_line, want) << pattern << " ci=" << !case_sensitive << " program " << program << "\n"
                                << m->line_pattern();
      std::vector<std::uint64_t> got;
      m->for_each_matching_line(buffer, [&](const LineMatch& lm) {
        got.push_back(lm.number);
        return true;
      });
      ASSERT_EQ(got, want) << pattern << " ci=" << !case_sensitive << " program " << program << ", whole buffer\n"
                           << m->buffer_pattern();
    }
  }
}

// Small counts, so that every line of up to seven characters reaches each
// count's bounds from below and above (n-1, n, m, m+1), at the line's start,
// its end and in between: the counting sets (every count counted, and the
// search routed past RE2 as for a large count) must match exactly the lines
// that the copies and RE2 match. Re-entering a live count, one count
// entering another of the same class, case folding, non-ASCII members,
// word boundaries and counts inside counts are all here, and so are counts
// side by side whose exits lead to different characters, to another count
// or to the end, each opening and closing on its own.
TEST(RegexDifferential, CountingSetsEqualCopies) {
  const std::vector<std::pair<const char*, bool>> patterns = {
      {"a{3}", true},           {"^a{2,4}$", true},        {"a{2,4}b", true},       {"ba{0,3}b", true},
      {"a{3,}b", true},         {"^a{2,}$", true},         {"a{2,3}?b", true},      {"a{2,3}$", true},
      {"^a{2}", true},          {"a{3}a{2}b", true},       {"a{2,}a{2}$", true},    {"x*a{2,3}-", true},
      {"(?:a{2,3}b?){2}", true}, {"(?:ba{2,3})+-", true},  {"(?:a{2}b){2}", true},  {"(?:a{1,2}-){2,3}b", true},
      {"(?:a{2}|b{3})-", true}, {"A{2,3}b", false},        {"(?i)a{3}", true},      {"\\w{2,3}\\b", true},
      {"\\b\\w{3}", true},      {"\xC3\xA9{2,3}", true},   {"[a\xC3\xA9]{3}b", true}, {"[^b]{2,4}b", true},
      {"\\W{2}", true},         {"^(?:a{2,3}){2}$", true}, {"(?:b{2}a{0,2}){2}-", true}, {"\\pL{4,}$", true},
      {"[^a]{2}b|[^b]{3}a|[^-]{2,}-", true}, {"[^-]{2}a{2,3}-|[ab]{3}$", true}, {"(?:[^b]{2}|[^a]{3})\\b", true},
      {"-[^a]*b|b[^b]+a-|a[^-]*-$", true},  {"^[ab]+-[^a]{2,}?b", true},  {"a[^-]*b|b[^a]*-", true},
  };
  const std::vector<std::string> alphabet = {"a", "b", "A", "\xC3\xA9", "-"};
  const std::vector<std::string> lines = all_lines(alphabet, 7);
  std::string buffer;
  for (const std::string& l : lines) buffer += l + "\n";
  for (const auto& [pattern, case_sensitive] : patterns) {
    auto parsed = regex::parse(pattern, !case_sensitive);
    ASSERT_TRUE(parsed.ok()) << pattern;
    const regex::Nfa copies(parsed.value(), regex::NO_MAX);
    const regex::Nfa counted(parsed.value(), 0);
    auto engine = SearchMatcher::compile(pattern, case_sensitive);
    // Every count above 1 routed past the engine, and counted.
    auto routed = SearchMatcher::compile(pattern, case_sensitive, SearchMatcher::Limits{.count = 1});
    // Routed for the states of its counts and loops: the superset keeps no
    // count, and its loops loop over the whole line.
    auto by_states = SearchMatcher::compile(pattern, case_sensitive, SearchMatcher::Limits{.states = 1});
    // Counts written out as positions, stepped side by side.
    auto by_positions = SearchMatcher::compile(pattern, case_sensitive, SearchMatcher::Limits{.sets = 0});
    ASSERT_TRUE(engine.ok() && routed.ok() && by_states.ok() && by_positions.ok()) << pattern;
    ASSERT_TRUE(by_positions->buffer_pattern().empty()) << pattern << " not routed by positions";
    ASSERT_TRUE(routed->line_pattern().empty()) << pattern << " was not routed";
    ASSERT_TRUE(by_states->line_pattern().empty()) << pattern << " was not routed for its states";
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      const bool expected = copies.is_match(l);
      ASSERT_EQ(engine->is_match_line(l), expected) << pattern << " [" << l << "]";
      ASSERT_EQ(counted.is_match(l), expected) << pattern << " [" << l << "] counting sets";
      ASSERT_EQ(routed->is_match_line(l), expected) << pattern << " [" << l << "] routed";
      ASSERT_EQ(by_states->is_match_line(l), expected) << pattern << " [" << l << "] routed for its states";
      ASSERT_EQ(by_positions->is_match_line(l), expected) << pattern << " [" << l << "] routed by positions";
      if (expected) want.push_back(i + 1);
    }
    std::vector<std::uint64_t> got;
    routed->for_each_matching_line(buffer, [&](const LineMatch& m) {
      got.push_back(m.number);
      return true;
    });
    EXPECT_EQ(got, want) << pattern << " routed, whole buffer";
    got.clear();
    by_states->for_each_matching_line(buffer, [&](const LineMatch& m) {
      got.push_back(m.number);
      return true;
    });
    EXPECT_EQ(got, want) << pattern << " routed for its states, whole buffer";
    got.clear();
    by_positions->for_each_matching_line(buffer, [&](const LineMatch& m) {
      got.push_back(m.number);
      return true;
    });
    EXPECT_EQ(got, want) << pattern << " routed by positions, whole buffer";
  }
}

}  // namespace
}  // namespace qn
