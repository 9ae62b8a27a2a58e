// What lines a pattern matches: syntax, Unicode classes, case folding, word
// boundaries, per-line anchors. Every case is checked through both the
// single-line matcher and the whole-buffer search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/concat.h"
#include "pattern/regex.h"

namespace qn {
namespace {

using testing_support::concat;

struct Case {
  const char* pattern;
  bool case_sensitive;
  std::string line;
  bool expected;
};

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::uint64_t> buffer_lines(const SearchMatcher& m, std::string_view text) {
  std::vector<std::uint64_t> out;
  m.for_each_matching_line(text, [&](const LineMatch& lm) {
    out.push_back(lm.number);
    return true;
  });
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // literals, dot, escapes
      {"x.z", true, "xyz", true},
      {"x.z", true, "xz", false},
      {"^.$", true, "\xC3\xA9", true},  // one scalar value, two bytes
      {"^..$", true, "\xC3\xA9", false},
      {"a\\x7Fb", true, "a\x7F" "b", true},
      {"\\x{10FFFF}", true, "\xF4\x8F\xBF\xBF", true},
      {"\\u00e9", true, "caf\xC3\xA9", true},
      {"\\u{1F600}", true, "\xF0\x9F\x98\x80", true},
      {"\\U0001F600", true, "\xF0\x9F\x98\x80", true},
      {"\\x41\\u0042", true, "AB", true},
      {"\\t", true, "a\tb", true},
      {"\\.", true, "a", false},
      {"\\.\\/\\-\\#\\&\\~", true, "./-#&~", true},
      {"a{", true, "a{", true},
      {"x{2,1", true, "x{2,1", true},
      {"a\\{2\\}", true, "a{2}", true},
      // a line never holds a line feed
      {"a\nb", true, "ab", false},
      {"a\\nb", true, "ab", false},
      {"(?s)a.b", true, "a\rb", true},
      // bracket classes
      {"[a-c]", true, "xbx", true},
      {"[^a-c]", true, "abc", false},
      {"[^a]", true, "\xC3\xA9", true},
      {"[]a]", true, "]", true},
      {"[^]a]", true, "]a", false},
      {"[a-]", true, "-", true},
      {"[[a-c][x-z]]", true, "y", true},
      {"[\\w&&[^\\d]]", true, "5", false},
      {"[\\w&&[^\\d]]", true, "x", true},
      {"^[a-z--[aeiou]]+$", true, "bcd", true},
      {"[a-z--[aeiou]]", true, "e", false},
      {"[a-c~~b-d]", true, "b", false},
      {"[a-c~~b-d]", true, "d", true},
      {"[[:alpha:]]", true, "\xC3\xA9", false},
      {"[[:alpha:]]", true, "q", true},
      {"[[:^digit:]]", true, "1", false},
      {"[[:xdigit:]]+", true, "F", true},
      {"(?x)[a b]", true, " ", false},
      {"[a&&b]", true, "ab", false},  // an empty class matches nothing
      {"x[a&&b]?y", true, "xy", true},
      {"[^\\x00-\\x{10FFFF}]", true, "a", false},
      // Perl classes are Unicode
      {"\\d", true, "\xD9\xA3", true},  // ARABIC-INDIC DIGIT THREE
      {"\\D", true, "\xD9\xA3", false},
      {"^\\w+$", true, "na\xC3\xAFve", true},
      {"^\\w+$", true, "a\xCC\x81", true},  // combining mark
      {"\\w", true, "-", false},
      {"\\s", true, "\xC2\xA0", true},  // no-break space
      {"\\S", true, " \t", false},
      {"\\W", true, "\xC3\xA9", false},
      // property classes: categories, scripts, binary properties, loose names
      {"\\pL", true, "\xC3\xA9", true},
      {"\\p{Lu}", true, "\xC3\x89", true},
      {"\\p{Lu}", true, "\xC3\xA9", false},
      {"\\p{Uppercase_Letter}", true, "\xC3\x89", true},
      {"\\p{uppercase letter}", true, "\xC3\x89", true},
      {"\\p{General_Category=Nd}", true, "7", true},
      {"\\p{gc:Nd}", true, "x", false},
      {"\\P{L}", true, "a", false},
      {"\\p{^L}", true, "a", false},
      {"\\p{Greek}", true, "\xCE\xB1", true},
      {"\\p{greek}", true, "a", false},
      {"\\p{Script=Greek}", true, "\xCE\xB1", true},
      {"\\p{sc=Grek}", true, "\xCE\xB1", true},
      // U+0951 DEVANAGARI STRESS SIGN UDATTA: Inherited script, used by Bengali
      {"\\p{Bengali}", true, "\xE0\xA5\x91", true},
      {"\\p{scx=Beng}", true, "\xE0\xA5\x91", true},
      {"\\p{sc=Beng}", true, "\xE0\xA5\x91", false},
      // U+30FC PROLONGED SOUND MARK: Common script, used by Hiragana
      {"\\p{Hiragana}", true, "\xE3\x83\xBC", true},
      {"\\p{Script=Hiragana}", true, "\xE3\x83\xBC", false},
      {"\\p{White_Space}", true, "\xE2\x80\x83", true},
      {"\\p{Alphabetic}", true, "\xC3\xA9", true},
      {"\\p{Emoji}", true, "\xF0\x9F\x98\x80", true},
      {"\\p{Any}", true, "\xF0\x9F\x98\x80", true},
      {"[\\p{Greek}&&\\p{Lu}]", true, "\xCE\xB1", false},
      {"[\\p{Greek}&&\\p{Lu}]", true, "\xCE\x91", true},
      // simple case folding
      {"readme", false, "README", true},
      {"readme", true, "README", false},
      {"k", false, "\xE2\x84\xAA", true},  // KELVIN SIGN
      {"\xE2\x84\xAA", false, "K", true},
      {"K", false, "k", true},
      {"[a-z]", false, "\xE2\x84\xAA", true},
      {"[^k]", false, "\xE2\x84\xAA", false},
      {"\xCF\x83", false, "\xCF\x82", true},  // sigma, final sigma
      {"\xCE\xA3", false, "\xCF\x82", true},
      {"\xCF\x82", false, "\xCE\xA3", true},
      {"\xC3\x9F", false, "ss", false},  // no full folding
      {"ss", false, "\xC3\x9F", false},
      {"\xC3\x9F", false, "\xE1\xBA\x9E", true},  // ß, capital sharp s
      {"s", false, "\xC5\xBF", true},  // long s
      {"\\p{Lu}", false, "a", true},
      {"(?i)k", true, "K", true},
      {"(?i:a)b", true, "AB", false},
      {"(?i)a(?-i)b", true, "Ab", true},
      {"(?i)a(?-i)b", true, "AB", false},
      {"a(?i)b|c", true, "C", true},
      {"(?i)(?-i:a)", true, "A", false},
      // Unicode word boundaries
      {"\\b\xC3\xA9", true, "a\xC3\xA9", false},
      {"\\b\xC3\xA9", true, " \xC3\xA9", true},
      {"x\\b", true, "x\xC3\xA9", false},
      {"x\\b", true, "x-", true},
      {"\\B\xC3\xA9", true, "a\xC3\xA9", true},
      {"\\b", true, "", false},
      {"\\B", true, "", true},
      {"\\bcaf\\b", true, "caf\xC3\xA9", false},
      {"\\bcaf\xC3\xA9\\b", true, "un caf\xC3\xA9 noir", true},
      {"\\w+_t\\b", true, "size_t\xC3\xA9", false},
      {"\\w+_t\\b", true, "size_t \xC3\xA9", true},
      {"\\bK", false, "a\xE2\x84\xAA", false},
      // per-line anchors
      {"^b", true, "ab", false},
      {"a$", true, "a", true},
      {"a$", true, "ab", false},
      {"(?m)^b$", true, "b", true},
      {"\\Aa\\z", true, "a", true},
      {"a\\z", true, "a\r", false},
      {"^$", true, "", true},
      {"^$", true, " ", false},
      // groups and alternation
      {"(?P<n>ab)+c", true, "xababc", true},
      {"(?<n>x)y", true, "xy", true},
      {"(?:ab|cd)e", true, "cde", true},
      {"abc|def", true, "xdefx", true},
      {"abc|def", true, "abde", false},
      {"a|", true, "zzz", true},
      {"()", true, "", true},
      // repetition, also beyond what the engine takes in one piece
      {"^a{3}$", true, "aaa", true},
      {"^a{3}$", true, "aaaa", false},
      {"^a{2,3}$", true, "aaaa", false},
      {"^a{2,}$", true, "aaaaa", true},
      {"^a{0}$", true, "", true},
      {"a+?", true, "a", true},
      {"a??b", true, "b", true},
      {"(?U)a+b", true, "aab", true},
      {"^a{1500}$", true, rep("a", 1500), true},
      {"^a{1500}$", true, rep("a", 1499), false},
      {"^(?:a{40}){40}$", true, rep("a", 1600), true},
      {"^(?:a{40}){40}$", true, rep("a", 1601), false},
      {"^(?:ab){0,1200}$", true, rep("ab", 1200), true},
      {"^(?:ab){0,1200}$", true, rep("ab", 1201), false},
      {"^a{1001,}$", true, rep("a", 1001), true},
      {"^a{1001,}$", true, rep("a", 1000), false},
      {"^(?:(?:x{10}){10}){11}$", true, rep("x", 1100), true},
      // nested counts of one class, merged where the lengths have no gaps
      {"^(?:a{2,3}){2}$", true, "aaaaa", true},
      {"^(?:a{2,3}){2}$", true, "aaaaaaa", false},
      {"^(?:a{3}){2,3}$", true, rep("a", 7), false},
      {"^(?:a{3}){2,3}$", true, rep("a", 9), true},
      {"^(?:a{2,3}){0,2}$", true, "a", false},
      {"^(?:a{2,3}){0,2}$", true, "", true},
      {"^(?:a{1,3}){0,2}$", true, rep("a", 6), true},
      {"^x(?:a{2,}){0}$", true, "xaa", false},
      {"^(?:a{2,}){3,}$", true, rep("a", 5), false},
      {"^(?:a{2,}){3,}$", true, rep("a", 61), true},
      {"^(?:a{4,5}){2,}$", true, rep("a", 7), false},
      {"^(?:a{4,5}){2,}$", true, rep("a", 11), false},
      {"^(?:a{4,5}){2,}$", true, rep("a", 12), true},
      {"\\d{3,}", true, "ab12", false},
      {"\\d{3,}", true, "a123", true},
      // extended mode
      {"(?x) a b # comment", true, "ab", true},
      {"(?x)a\\ b", true, "a b", true},
      {"(?x:a b)c d", true, "abc d", true},
      // extended mode between an atom, its operator and its lazy mark, and
      // inside the braces of a count; without x the braces stay literal
      {"(?x)^a* ?b$", true, "aab", true},
      {"(?x)^a +$", true, "aa", true},
      {"(?x)^a +$", true, "a a", false},
      {"(?x)^a{ 2 }$", true, "aa", true},
      {"(?x)a{ 2 }", true, "a{2}", false},
      {"(?x)^a{2, 3}$", true, "aaa", true},
      {"(?x)^a{2, 3}$", true, "aaaa", false},
      {"(?x)^a{ 2 }?$", true, "aa", true},
      {"(?x)^a{ 2 , }$", true, "aaaaa", true},
      {"(?x)^a{1 0}$", true, rep("a", 10), true},
      {"(?x)^a{2 # two\n}$", true, "aa", true},
      {"(?x)^a{ 2 x", true, "a{2x", true},
      {"a{ 2 }", true, "a{ 2 }", true},
      {"a{ 2 }", true, "aa", false},
  };
  return table;
}

TEST(RegexSemantics, LineAndBufferAgreeWithTable) {
  for (const Case& c : cases()) {
    auto m = SearchMatcher::compile(c.pattern, c.case_sensitive);
    ASSERT_TRUE(m.ok()) << c.pattern << "\n" << m.error();
    EXPECT_EQ(m->is_match_line(c.line), c.expected)
        << "pattern " << c.pattern << " line [" << c.line << "] ci=" << !c.case_sensitive
        << " re2: " << m->line_pattern();
    // The same line inside a buffer, between other lines, LF and CRLF. (A
    // carriage return at the end of a line would be taken as part of CRLF.)
    if (!c.line.empty() && c.line.back() == '\r') continue;
    std::vector<std::uint64_t> want;
    if (m->is_match_line("\x01")) want.push_back(1);
    if (c.expected) want.push_back(2);
    if (m->is_match_line("\x02")) want.push_back(3);
    for (const char* eol : {"\n", "\r\n"}) {
      const std::string text = std::string("\x01") + eol + c.line + eol + "\x02" + eol;
      EXPECT_EQ(buffer_lines(*m, text), want) << "pattern " << c.pattern << " line [" << c.line << "]";
    }
  }
}

TEST(RegexSemantics, BufferLinesAndNumbers) {
  struct BufCase {
    const char* pattern;
    std::string text;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<BufCase> table = {
      {"x", "x\n\nx", {1, 3}},
      {"^$", "a\n\nb\n", {2}},
      {"^$", "\n", {1}},
      {"^$", "", {}},
      {"^", "a\nb\n", {1, 2}},
      {"^", "a\nb", {1, 2}},
      {"a$", "a\r\nb\r\na", {1, 3}},
      {"a$", "a\r", {}},  // a final carriage return stays in the line
      {"a\\r$", "a\r", {1}},
      {"a\\r", "a\r\n", {}},
      {"a\\s", "a\r\nb", {}},
      {"a.", "a\r\n", {}},
      {"a[^x]", "a\nb", {}},
      {"a\\sb", "a\nb", {}},
      {"^b", "ab\nb", {2}},
      {"c", "ab\r\ncd\r\n", {2}},
      {"x*", "a\nb\n", {1, 2}},
      {"\\bé", "aé\n é\n", {2}},
      // found through one of several literals
      {"foo|barr", "xfoo\nbar\nbarr\r\nfo\n", {1, 3}},
      {"(?i)foo|barr", "FoO\nbar\nbARr\r\nfo\n", {1, 3}},
      {"(?:foo|barr)\\d", "foo\nbarr1\nfoo2\n", {2, 3}},
      {"foo$|^barr", "foo\r\nxbarr\nbarrx\n", {1, 3}},
      // found through a run of digits rather than the engine's scan
      {"\\d{3,}", "a12\r\nb123\r\n\xD9\xA3\xD9\xA3\xD9\xA3\n12 3\n" + std::string(100, 'x') + "9999", {2, 3, 5}},
      {"^\\d{3}$", "123\r\n1234\n\n123", {1, 4}},
  };
  for (const BufCase& c : table) {
    auto m = SearchMatcher::compile(c.pattern, true);
    ASSERT_TRUE(m.ok()) << c.pattern;
    EXPECT_EQ(buffer_lines(*m, c.text), c.lines) << c.pattern;
  }
}

TEST(RegexSemantics, BufferSearchReportsSpansAndStops) {
  auto m = SearchMatcher::compile("b", true);
  ASSERT_TRUE(m.ok());
  const std::string text = "ab\r\nb\nxb";
  std::vector<LineMatch> seen;
  EXPECT_TRUE(m->for_each_matching_line(text, [&](const LineMatch& lm) {
    seen.push_back(lm);
    return true;
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(text.substr(seen[0].begin, seen[0].end - seen[0].begin), "ab");
  EXPECT_EQ(text.substr(seen[1].begin, seen[1].end - seen[1].begin), "b");
  EXPECT_EQ(text.substr(seen[2].begin, seen[2].end - seen[2].begin), "xb");
  EXPECT_EQ(seen[2].number, 3u);
  int calls = 0;
  EXPECT_FALSE(m->for_each_matching_line(text, [&](const LineMatch&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// Word boundaries on non-ASCII lines are decided by the exact matcher; a
// repetition long enough to overflow its state cache must still be right.
TEST(RegexSemantics, WordBoundaryOnLongNonAsciiLines) {
  auto m = SearchMatcher::compile("(?:\xC3\xA9){3000}\\b", true);
  ASSERT_TRUE(m.ok()) << m.error();
  const std::string e = "\xC3\xA9";
  EXPECT_TRUE(m->is_match_line(rep(e, 3001) + "-"));
  EXPECT_TRUE(m->is_match_line(rep(e, 3000)));
  EXPECT_FALSE(m->is_match_line(rep(e, 2999) + "-"));
  EXPECT_FALSE(m->is_match_line(rep(e, 3000) + "a"));
  EXPECT_TRUE(m->is_match_line(concat({"-", rep(e, 3000), "-"})));
  // The same matcher again after its cache has been filled and reset.
  EXPECT_FALSE(m->is_match_line(rep(e, 2999)));
  auto w = SearchMatcher::compile("\\w{500}\\b-", true);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->is_match_line(rep(e, 100000) + " -" + rep(e, 499) + "-"));
  EXPECT_TRUE(w->is_match_line(rep(e, 100000) + " x" + rep(e, 500) + "-x"));
}

// Patterns whose engine program would be huge, or that hold a large count of
// one class, are searched through a small superset and decided by the exact
// matcher: the answers must be the exact ones, on ASCII and non-ASCII lines,
// just below, at and above each bound, at the start and end of the line.
TEST(RegexSemantics, LargeRepetitionsOfUnicodeClasses) {
  const std::string e = "\xC3\xA9";
  const std::string digit = "\xD9\xA3";  // ARABIC-INDIC DIGIT THREE
  struct Big {
    const char* pattern;
    bool case_sensitive;
    std::string line;
    bool expected;
  };
  const std::vector<Big> table = {
      {"\\w{1000}", true, rep("a", 1000), true},
      {"\\w{1000}", true, rep("a", 999) + " " + rep("b", 999), false},
      {"\\w{1000}", true, rep(e, 1000), true},
      {"\\w{1000}", true, rep(e, 500) + "-" + rep(e, 999), false},
      {"\\w{1000}", true, concat({"x", rep(e, 998), "_"}), true},
      {"(?i)\\w{1500}", true, rep("\xE2\x84\xAA", 1500), true},  // KELVIN SIGN
      {"\\w{1500}", false, rep(e, 1499), false},
      {"(?:(?:\\D{3,29}){2,42}){2,14}", true, rep("ab1", 10), false},
      {"(?:(?:\\D{3,29}){2,42}){2,14}", true, rep("a", 12), true},
      {"(?:(?:\\D{3,29}){2,42}){2,14}", true, rep(e, 11) + digit + rep(e, 11), false},
      {"^(?:(?:\\D{3,29}){2,42}){2,14}$", true, rep(e, 12) + digit, false},
      {"^(?:(?:\\D{3,29}){2,42}){2,14}$", true, rep(e, 17052), true},
      {"^(?:(?:\\D{3,29}){2,42}){2,14}$", true, rep(e, 17053), false},
      {"\\bx\\w{900}\\b", true, concat({"-x", rep(e, 900), "-"}), true},
      {"\\bx\\w{900}\\b", true, concat({"-x", rep(e, 901)}), false},
      {"a{3000}b", true, rep("a", 2999) + "b", false},
      {"a{3000}b", true, rep("a", 3000) + "b", true},
      {"a{3000}b", true, concat({"b", rep("a", 3001), "b-"}), true},
      {"a{3000}b", true, rep("a", 3000) + "c", false},
      {"a{3000}b", true, rep(rep("a", 2999) + "b", 3), false},
      {"^a{2000,3000}$", true, rep("a", 1999), false},
      {"^a{2000,3000}$", true, rep("a", 2000), true},
      {"^a{2000,3000}$", true, rep("a", 3000), true},
      {"^a{2000,3000}$", true, rep("a", 3001), false},
      {"a{100000}b", true, rep("a", 99999) + "b", false},
      {"a{100000}b", true, rep("a", 100000) + "b", true},
      {"(?i)a{3000}b", true, rep("A", 1500) + rep("a", 1500) + "B", true},
      {"a{3000}b", false, rep("a", 2999) + "AB", true},
      {"[a-z]{2000,}Q", true, rep("x", 1999) + "Q", false},
      {"[a-z]{2000,}Q", true, concat({"Q", rep("x", 5000), "Q"}), true},
      {"[a-z]{2000,}Q", false, rep("x", 1000) + "\xE2\x84\xAA" + rep("x", 999) + "q", true},  // KELVIN SIGN
      {"(?:x[0-9]{4000}){3}", true, rep(concat({"x", rep("7", 4000)}), 3), true},
      {"(?:x[0-9]{4000}){3}", true, rep(concat({"x", rep("7", 4000)}), 2) + "x" + rep("7", 3999), false},
      {"(?:a{300}){20}b", true, rep("a", 6000) + "b", true},
      {"(?:a{300}){20}b", true, rep("a", 5999) + "b", false},
      {"^(?:a{300}){20,30}b", true, rep("a", 6150) + "b", false},
      {"^(?:a{300}){20,30}b", true, rep("a", 6300) + "b", true},
      {"^(?:a{300}){20,30}b", true, rep("a", 9300) + "b", false},
      {"\xC3\xA9{1200}x", true, rep(e, 1199) + "x", false},
      {"\xC3\xA9{1200}x", true, rep(e, 1200) + "x", true},
      {"\\w{1000}x", true, rep(e, 600) + rep("a", 400) + "x", true},
      {"\\w{1000}x", true, rep(e, 600) + "-" + rep("a", 400) + "x", false},
  };
  for (const Big& c : table) {
    auto m = SearchMatcher::compile(c.pattern, c.case_sensitive);
    ASSERT_TRUE(m.ok()) << c.pattern << "\n" << m.error();
    EXPECT_EQ(m->is_match_line(c.line), c.expected) << c.pattern << " on a line of " << c.line.size() << " bytes";
    std::vector<std::uint64_t> want;
    if (c.expected) want.push_back(2);
    for (const char* eol : {"\n", "\r\n"}) {
      const std::string text = std::string("-") + eol + c.line + eol + "-" + eol;
      EXPECT_EQ(buffer_lines(*m, text), want) << c.pattern << " on a line of " << c.line.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace qn
