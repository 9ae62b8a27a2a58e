// Generated patterns and texts: the whole-buffer search must report exactly
// the lines that matching each line on its own reports, and the RE2-backed
// line matcher must agree with the independent NFA on every line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pattern/regex.h"
#include "pattern/regex_nfa.h"
#include "pattern/regex_parse.h"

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
    if (pick(6) == 0) out += "|" + pattern(depth + 1);
    return out;
  }

  std::string text() {
    static const std::vector<std::string> alphabet = {
        "a", "b", "\xC3\xA9", "\xC3\x89", "A", " ", "\r", "\n", "\n", "-", "_", "\xC3\x9F",
        "1", "K", "\xE2\x84\xAA", "x", "\xCF\x82", "\xCE\xA3", "\r\n"};
    std::string out;
    const int n = pick(25);
    for (int i = 0; i < n; ++i) out += alphabet[pick(alphabet.size())];
    return out;
  }

  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::string piece(int depth) {
    static const std::vector<std::string> atoms = {
        "a", "b", "\xC3\xA9", "\xC3\x89", "ab", "a\xC3\xA9", "\\w", "\\W", "\\b", "\\B", "^", "$",
        ".", "\\s", "[a\xC3\xA9]", "[^a]", "\\r", " ", "\\d", "K", "\xC3\x9F", "x", "\\pL", "\xCF\x83",
        "[\\w--a]", "(?:)", "\\Aa", "b\\z"};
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

TEST(RegexDifferential, BufferSearchEqualsPerLineAndNfa) {
  const char* seed_env = std::getenv("QN_REGEX_SEED");
  Generator gen(seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 20261216u);
  int compared = 0;
  for (int p = 0; p < 3000; ++p) {
    const std::string pattern = gen.pattern();
    const bool case_sensitive = gen.pick(3) != 0;
    auto m = SearchMatcher::compile(pattern, case_sensitive);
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

}  // namespace
}  // namespace qn
