// Patterns the matcher refuses: the kind of error and the span the caret
// line marks, the exact message layout, and the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/concat.h"
#include "pattern/regex.h"
#include "pattern/regex_parse.h"

namespace qn {
namespace {

using testing_support::concat;

// Returns n copies of s joined, and an empty string when n is zero or less; the table below uses
// it to build patterns nested hundreds of levels deep.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One refused pattern: the error kind it must report, and the half-open byte span [begin, end)
// that error points at. For example, "a\\012" marks 1 to 5, which covers the backslash and all
// three digits. "\\p\xC3\xA9" marks 0 to 4 because the letter after p takes two bytes.
struct ErrorCase {
  std::string pattern;
  std::string kind;
  std::size_t begin;
  std::size_t end;
};

// Spans in the last cases follow from the generated text. In the lazy case, 125 copies of "(?:"
// plus "a*" take 377 bytes. After that each ")*?" takes three bytes, so the "*?" of the 125th
// closing group sits at 378 + 3*124 = 750 and ends at 752.
TEST(RegexErrors, KindAndSpan) {
  const std::vector<ErrorCase> table = {
      {"(", "unclosed group", 0, 1},
      {"a(b(c)", "unclosed group", 1, 2},
      {"a)", "unopened group", 1, 2},
      {"(?=a)", "look-around is not supported", 0, 3},
      {"x(?!a)", "look-around is not supported", 1, 4},
      {"(?<=a)b", "look-around is not supported", 0, 4},
      {"(?<!a)b", "look-around is not supported", 0, 4},
      {"(a)\\1", "backreferences are not supported", 3, 5},
      {"(a)\\12", "backreferences are not supported", 3, 6},
      {"\\k<n>", "backreferences are not supported", 0, 2},
      {"(?P<n>a)(?P=n)", "backreferences are not supported", 8, 14},
      {"\\0", "octal escapes are not supported", 0, 2},
      {"a\\012", "octal escapes are not supported", 1, 5},
      {"\\q", "unrecognized escape sequence", 0, 2},
      {"\\<", "unrecognized escape sequence", 0, 2},
      {"a\\", "incomplete escape sequence", 1, 2},
      {"[a", "unclosed character class", 0, 1},
      {"x[[a]", "unclosed character class", 1, 2},
      {"[z-a]", "invalid character class range", 1, 4},
      {"[a-\\d]", "invalid range endpoint (not a single character)", 3, 5},
      {"[\\b]", "assertion escape inside a character class", 1, 3},
      {"*a", "repetition operator missing expression", 0, 1},
      {"a|+", "repetition operator missing expression", 2, 3},
      {"(?i){2}", "repetition operator missing expression", 4, 7},
      {"a**", "repetition of a repetition (use a group)", 2, 3},
      {"a{3,2}", "invalid repetition range (minimum above maximum)", 1, 6},
      {"(?x)a { 3 , 2 } ", "invalid repetition range (minimum above maximum)", 6, 15},
      {"(?x)a* ? *", "repetition of a repetition (use a group)", 9, 10},
      {"(?x)a{2} {3}", "repetition of a repetition (use a group)", 9, 12},
      {"\\p{Foo}", "unknown Unicode property name or value", 0, 7},
      {"\\p{Script=Foo}", "unknown Unicode property name or value", 0, 14},
      {"\\pZ\\p{", "unclosed property name", 3, 6},
      {"\\x{110000}", "escape is not a Unicode scalar value", 0, 10},
      {"\\u{D800}", "escape is not a Unicode scalar value", 0, 8},
      {"\\xZZ", "invalid hexadecimal escape", 0, 3},
      {"\\u12", "invalid hexadecimal escape", 0, 4},
      {"(?z)", "unrecognized group syntax", 0, 3},
      {"(?#c)", "unrecognized group syntax", 0, 3},
      {"(?i-z)", "unrecognized flag", 4, 5},
      {"(?)", "empty flag group", 0, 3},
      {"(?i-)", "missing flag after '-'", 3, 4},
      {"[[:foo:]]", "unrecognized ASCII class", 1, 8},
      {"(?P<n>a)(?<n>b)", "duplicate group name", 11, 12},
      {"(?P<1>a)", "invalid character in group name", 4, 5},
      {"(?<a", "unclosed group name", 0, 4},
      {"(?P<>a)", "empty group name", 0, 5},
      {"(?i--s)", "repeated '-' in flag group", 4, 5},
      {"a\\p", "incomplete property escape", 1, 3},
      {"\\p\xC3\xA9", "invalid property escape", 0, 4},
      {"\\x{41", "unclosed hexadecimal escape", 0, 5},
      {rep("(", 251) + rep(")", 251), "nesting deeper than 250 levels", 250, 251},
      {rep("[", 251) + "a" + rep("]", 251), "nesting deeper than 250 levels", 250, 251},
      {rep("(?:", 250) + "a*" + rep(")", 250), "nesting deeper than 250 levels", 0, 1},
      // A repetition that passes the limit: its operator with its lazy mark.
      {rep("(?:", 125) + "a*" + rep(")*?", 125), "nesting deeper than 250 levels", 750, 752},
      {"a\xFF", "invalid UTF-8 in pattern", 1, 2},
  };
  // ASSERT_FALSE stops at the first pattern the parser accepts, so error() is read only on a
  // failed result. Each expectation streams the pattern so a failure names its case.
  for (const ErrorCase& c : table) {
    auto r = regex::parse(c.pattern, false);
    ASSERT_FALSE(r.ok()) << c.pattern;
    EXPECT_EQ(r.error().kind, c.kind) << c.pattern;
    EXPECT_EQ(r.error().begin, c.begin) << c.pattern;
    EXPECT_EQ(r.error().end, c.end) << c.pattern;
  }
}

// Exactly 250 levels pass while 251 fail above. The second case shows that a star on the innermost
// atom counts as a level: 249 groups plus "a*" compile, and 250 groups plus "a*" are refused at
// offset 0.
TEST(RegexErrors, NestingAtTheLimitIsAccepted) {
  EXPECT_TRUE(SearchMatcher::compile(rep("(", 250) + "a" + rep(")", 250), true).ok());
  EXPECT_TRUE(SearchMatcher::compile(rep("(?:", 249) + "a*" + rep(")", 249), true).ok());
  EXPECT_TRUE(SearchMatcher::compile(rep("[", 250) + "a" + rep("]", 250), true).ok());
}

// Each message is a header line, the pattern indented four spaces, a caret line under the error
// span, and "error: " with the kind. For "ab\\q" the span is 2 to 4, so the caret line is the
// four-space indent plus two columns, then two carets.
TEST(RegexErrors, MessageLayout) {
  struct Layout {
    std::string pattern;
    std::string message;
  };
  const std::vector<Layout> table = {
      {"(", "regex parse error:\n    (\n    ^\nerror: unclosed group"},
      {"ab\\q", "regex parse error:\n    ab\\q\n      ^^\nerror: unrecognized escape sequence"},
      {"(?=x)", "regex parse error:\n    (?=x)\n    ^^^\nerror: look-around is not supported"},
      // columns count characters, not bytes
      {"\xC3\xA9\xC3\xA9\\1", "regex parse error:\n    \xC3\xA9\xC3\xA9\\1\n      ^^\nerror: backreferences are not supported"},
      // a pattern of several lines is shown with line numbers
      {"a\n(b", "regex parse error:\n    1: a\n    2: (b\n       ^\nerror: unclosed group"},
  };
  // The whole error string is compared, so any change to spacing or wording fails here.
  for (const Layout& c : table) {
    auto m = SearchMatcher::compile(c.pattern, true);
    ASSERT_FALSE(m.ok()) << c.pattern;
    EXPECT_EQ(m.error(), c.message);
  }
}

// Every rejection here must produce this one fixed message, whatever the pattern's shape.
TEST(RegexErrors, SizeLimit) {
  const std::string limit = "Compiled regex exceeds size limit of 10485760 bytes.";
  // Each pattern would compile past the limit, whether through one huge count, nested counts that
  // multiply, a large class repeated, or an empty group repeated a billion times.
  for (const char* p : {"a{1000000}", "(?:(?:a{1000}){1000}){1000}", "\\w{2000}",
                              "(?:){1000000000}", "(?:\\pL{100}){100}"}) {
    auto m = SearchMatcher::compile(p, true);
    ASSERT_FALSE(m.ok()) << p;
    EXPECT_EQ(m.error(), limit) << p;
  }
  // Long patterns whose classes alone are too large stop while parsing,
  // and so do classes that would make the parser shuffle sets for seconds.
  for (const std::string& p : {rep("\\pL", 5000), concat({"[", rep("[\\pL]", 200000), "]"})}) {
    // These go through compile with false as the second argument, and the same size message is
    // expected.
    auto m = SearchMatcher::compile(p, false);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), limit);
  }
  // Naming the same set again and again is cheap and not too large.
  auto same = SearchMatcher::compile(concat({"[", rep("\\pL\\PL\\p{ l }", 100000), "]"}), false);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->is_match_line("\xF0\x9F\x98\x80"));
  // Large but within the limit: accepted, and the engine really builds it.
  for (const char* p : {"a{100000}", "\\w{1000}", "(?:\\pL{40}){30}"}) {
    auto m = SearchMatcher::compile(p, true);
    EXPECT_TRUE(m.ok()) << p << ": " << (m.ok() ? "" : m.error());
  }
}

}  // namespace
}  // namespace qn
