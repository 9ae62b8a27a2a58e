/*
 * Checks the UTF-8 helpers: whole-string validity on a table of accepted and rejected byte
 * strings, an incremental validator fed in two pieces at every cut, and lossy conversion that puts
 * one U+FFFD in place of each invalid maximal subpart.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/utf8.h"

namespace qn {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // é
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xED\xA0\x80", false},             // surrogate
      {"\xC0\xAF", false},                 // overlong
      {"\xE0\x80\xAF", false},             // overlong
      {"\xC3", false},                     // truncated
      {"\xFF", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, IncrementalValidatorAcceptsSplitSequences) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  // Every cut from 0 to size is tried, including empty pieces and cuts inside multi-byte
  // sequences; finish must report no bytes left pending.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Validator v;
    EXPECT_TRUE(v.feed(text.substr(0, cut)));
    EXPECT_TRUE(v.feed(text.substr(cut)));
    EXPECT_TRUE(v.finish()) << cut;
  }
  Utf8Validator cut_short;
  // A valid prefix of a four-byte sequence passes feed and fails only at finish.
  EXPECT_TRUE(cut_short.feed("\xF0\x9F"));
  EXPECT_FALSE(cut_short.finish());
  Utf8Validator bad_continuation;
  EXPECT_TRUE(bad_continuation.feed("\xE0"));
  EXPECT_FALSE(bad_continuation.feed("\x80\x80"));  // E0 needs A0..BF next
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace qn
