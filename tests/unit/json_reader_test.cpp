/*
 * Tests for parsing JSON: what `parse_json` returns or reports on bad input, and how
 * `JsonReader::skip_value` checks text without building a value. Rejections are compared by their
 * full message, which names the problem and a line and column. A column is the 1-based position of
 * the character that was refused, or the count of characters on the line when input ran out.
 * Accepted documents are checked by writing them back with `to_json`, so the writer's output shape
 * (sorted keys, `.0` on doubles) is part of what these cases expect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace qn {
namespace {

// On success this returns the document written back, prefixed with "accepted: ". A case that
// should fail but parses then shows a readable mismatch, and `error()` is never called on a
// success.
std::string failure_of(const std::string& text) {
  auto r = parse_json(text);
  if (r) return "accepted: " + to_json(*r);
  return r.error().message();
}

TEST(JsonReader, SyntaxFailuresNameTheProblemAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"1e309", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"[1,\n2 x]", "expected `,` or `]` at line 2 column 3"},
  };
  // The input is streamed after a failure so the message can be matched to its case.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.message) << c.text;
}

// 127 nested lists are accepted, and the 128th `[` at column 128 is refused. Each `{"a":` is 5
// characters, so the 128th `{` sits at column 127*5+1 = 636. That object text is never closed, so
// the depth limit is reported before end of input is reached.
TEST(JsonReader, NestingStopsBeyond127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(failure_of(deep), "recursion limit exceeded at line 1 column 128");
  std::string nested;
  for (int i = 0; i < 128; ++i) nested += "{\"a\":";
  EXPECT_EQ(failure_of(nested), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

// Integers that fit an unsigned 64-bit value are Unsigned, and "-0" counts as one and is written
// as "0". Negative integers that fit a signed 64-bit value are Negative. Anything with a fraction
// or exponent, or past either range, is Double: 18446744073709551616 is one past the unsigned
// maximum and becomes a double. A double underflowing to zero keeps its sign, as "-1e-400" gives
// "-0.0".
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    JsonNumber::Kind kind;
    std::string written;
  } cases[] = {
      {"0", JsonNumber::Kind::Unsigned, "0"},
      {"-0", JsonNumber::Kind::Unsigned, "0"},
      {"10", JsonNumber::Kind::Unsigned, "10"},
      {"18446744073709551615", JsonNumber::Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", JsonNumber::Kind::Double, "1.8446744073709552e19"},
      {"-5", JsonNumber::Kind::Negative, "-5"},
      {"-9223372036854775808", JsonNumber::Kind::Negative, "-9223372036854775808"},
      {"-9223372036854775809", JsonNumber::Kind::Double, "-9.223372036854776e18"},
      {"1.0", JsonNumber::Kind::Double, "1.0"},
      {"1e2", JsonNumber::Kind::Double, "100.0"},
      {"1E+2", JsonNumber::Kind::Double, "100.0"},
      {"-0.0", JsonNumber::Kind::Double, "-0.0"},
      {"1e-400", JsonNumber::Kind::Double, "0.0"},
      {"-1e-400", JsonNumber::Kind::Double, "-0.0"},
      {"0e99999999999", JsonNumber::Kind::Double, "0.0"},
      {"1e-99999999999", JsonNumber::Kind::Double, "0.0"},
      {"0.1", JsonNumber::Kind::Double, "0.1"},
      {"123456789012345678901234567890", JsonNumber::Kind::Double, "1.2345678901234568e29"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    // An ASSERT here ends the whole test at the first bad case, because the checks after it read
    // the value as a number.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    ASSERT_TRUE(r->is_number()) << c.text;
    EXPECT_EQ(r->as_number().kind(), c.kind) << c.text;
    EXPECT_EQ(to_json(*r), c.written) << c.text;
  }
}

TEST(JsonReader, DecimalsAreCorrectlyRounded) {
  // Values whose nearest double a naive digit-by-digit conversion misses.
  for (const char* text : {"2.2250738585072011e-308", "9007199254740993.0", "0.30000000000000004441",
                           "1.7976931348623157e308", "4.9406564584124654e-324", "8.41e21"}) {
    auto r = parse_json(text);
    ASSERT_TRUE(r.ok()) << text;
    // The check is exact equality with the C library's conversion of the same text, not closeness
    // within a tolerance.
    EXPECT_EQ(r->as_number().as_double(), std::strtod(text, nullptr)) << text;
  }
}

TEST(JsonReader, StringsAreUnescaped) {
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {"\"plain\"", "plain"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9x\"", "\xC3\xA9x"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u0000\"", std::string("\0", 1)},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->as_string(), c.value) << c.text;
  }
}

TEST(JsonReader, ObjectsAreSortedAndKeepTheLastOfARepeatedKey) {
  auto r = parse_json("{ \"b\" : 1, \"a\" : [true, false, null], \"B\": {}, \"aa\": \"x\", \"b\": 2 }");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Keys are ordered by bytes, so "B" comes before "a" and "a" before "aa". The second "b"
  // replaces the first, giving 2.
  EXPECT_EQ(to_json(*r), "{\"B\":{},\"a\":[true,false,null],\"aa\":\"x\",\"b\":2}");
  // Escaped keys compare by their text.
  auto e = parse_json("{\"\\u0061\":1,\"a\":2}");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(to_json(*e), "{\"a\":2}");
}

TEST(JsonReader, ManyKeysInReverseOrderParseQuickly) {
  // Sorting once per object keeps a hostile key order from costing n^2.
  std::string text = "{";
  // The keys run from k200000 down to k1, a comma after each but the last, and the closing brace
  // after k1.
  for (int i = 200000; i > 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i > 1 ? "," : "}");
  auto r = parse_json(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_object().size(), 200000u);
  // "k1" sorts first because it is a prefix of every other key starting "k1", and `1` is below
  // every other leading digit.
  EXPECT_EQ(r->as_object().front().first, "k1");
}

// Skipping reports the same syntax errors with the same messages as parsing. It has no nesting
// limit, so 100000 levels pass, and it does not range-check numbers, so `1e999` passes.
TEST(JsonReader, SkippedValuesAreCheckedButNotLimited) {
  struct Case {
    std::string text;
    bool ok;
    std::string message;
  } cases[] = {
      {std::string(100000, '[') + std::string(100000, ']'), true, ""},
      {"{\"a\":[1e999,{\"b\":-0.5e-999999}],\"c\":\"\\u00e9\"}", true, ""},
      {"[1,]", false, "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", false, "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", false, "expected `:` at line 1 column 6"},
      {"[[1 2]]", false, "expected `,` or `]` at line 1 column 5"},
      {"{\"a\":{\"b\":1 2}}", false, "expected `,` or `}` at line 1 column 13"},
      {"[\"\\q\"]", false, "invalid escape at line 1 column 4"},
      {"[01]", false, "invalid number at line 1 column 3"},
      {"[tru]", false, "expected ident at line 1 column 5"},
      {"[[[", false, "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":{", false, "EOF while parsing an object at line 1 column 6"},
      {"{1}", false, "key must be a string at line 1 column 2"},
      {"[1,2", false, "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    const bool ok = r.skip_value();
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 40);
    // Messages are compared only when both the expected and the actual result are failures, so a
    // wrong `ok` is reported once, by the check above.
    if (!c.ok && !ok) {
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
    if (c.ok && ok) {
      // A full skip leaves the position just past the last character of the input.
      EXPECT_EQ(r.pos(), c.text.size());
    }
  }
}

}  // namespace
}  // namespace qn
