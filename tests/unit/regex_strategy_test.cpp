// The route each kind of pattern takes, named: a change to a threshold or
// to the cascade's order that sends a pattern elsewhere shows here, before
// it shows as a slow benchmark row. And the debug line, which is written
// only when asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pattern/regex.h"

namespace qn {
namespace {

// The printable ASCII characters but `letter`, as a class.
std::string without(char letter) {
  return std::string("[ -") + static_cast<char>(letter - 1) + static_cast<char>(letter + 1) + "-~]";
}

std::string rotating_branches() {
  const std::string letters = "BCDEFGHIJKLMNOPQRSTUVWXYbcdefg";
  std::string out;
  for (std::size_t i = 0; i < 30; ++i) {
    if (i) out += '|';
    for (std::size_t j = 0; j < 30; ++j) out += without(letters[(i + j) % 30]);
    out += '#';
  }
  return out;
}

// Loops of different classes side by side, after a literal (at the
// pattern's start a leading loop would be dropped as needless).
std::string loops_branches() {
  std::string out;
  for (char l = 'A'; l <= 'Z'; ++l) out += std::string(out.empty() ? "" : "|") + "[^" + l + "]*#";
  return "q(?:" + out + ")";
}

std::string many_words() {
  std::string out;
  for (int i = 0; i < 300; ++i) out += (i ? "|w" : "w") + std::to_string(i * 7919) + "x";
  return out;
}

TEST(RegexStrategy, RouteTable) {
  struct Case {
    std::string pattern;
    SearchMatcher::Limits limits;
    const char* route;
  };
  const Case cases[] = {
      {"return", {}, "engine"},
      {"fo+[a-z]*\\d", {}, "engine"},
      {"\\bword\\b", {}, "engine-word-boundary"},
      {"(?i)\\w{1500}", {}, "wide"},
      {"[a-z]{1200}", {}, "wide"},
      {"\\pL{40}", {.program = 10}, "wide"},
      {loops_branches(), {}, "wide-bits"},
      {"a{3}b|c*d", {.states = 1}, "wide-bits"},
      {rotating_branches(), {}, "bits-only"},
      {"[a-c][b-d]x", {.sets = 0}, "bits-only"},
      {many_words(), {}, "literal-set"},
  };
  for (const Case& c : cases) {
    auto m = SearchMatcher::compile(c.pattern, true, c.limits);
    ASSERT_TRUE(m.ok()) << c.pattern.substr(0, 80);
    EXPECT_EQ(m->route_name(), c.route) << c.pattern.substr(0, 80) << ": " << m->route_reason();
    EXPECT_FALSE(m->route_reason().empty());
    EXPECT_GT(m->footprint(), 0u);
  }
}

TEST(RegexStrategy, DebugLineOnlyWhenAsked) {
  ::unsetenv("QORVANE_NATIVE_DEBUG_ROUTE");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SearchMatcher::compile("\\bword\\b", true).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ::setenv("QORVANE_NATIVE_DEBUG_ROUTE", "1", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SearchMatcher::compile("\\bword\\b", true).ok());
  ASSERT_TRUE(SearchMatcher::compile(std::string(5000, 'x'), true).ok());
  const std::string said = testing::internal::GetCapturedStderr();
  ::unsetenv("QORVANE_NATIVE_DEBUG_ROUTE");
  EXPECT_NE(said.find("rute pola engine-word-boundary ("), std::string::npos) << said;
  EXPECT_NE(said.find(": \\bword\\b\n"), std::string::npos) << said;
  // A long pattern is cut, so that one line stays one line.
  EXPECT_NE(said.find(std::string(200, 'x') + "...\n"), std::string::npos) << said;
  EXPECT_EQ(said.find(std::string(201, 'x')), std::string::npos);
}

}  // namespace
}  // namespace qn
