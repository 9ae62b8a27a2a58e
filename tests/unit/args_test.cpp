/*
 * Decodes glob, search and snapshot args from parsed JSON values, in both the object form and the
 * array form, and checks the defaults and the exact error messages. Each helper turns a success
 * into its fields joined by '|', or returns the error text as it is. That way every case comes
 * down to comparing one string. The last test adds timeoutMs, which is only accepted in the object
 * form and is written through an optional out-parameter.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "protocol/args.h"

namespace qn {
namespace {

// If the text does not parse, the test records a failure and gets an empty JsonValue back, so the
// remaining cases still run.
JsonValue json(const std::string& text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : JsonValue();
}

std::string glob(const std::string& args) {
  auto r = decode_glob_args(json(args));
  if (!r) return r.error();
  return r->root + "|" + r->path + "|" + r->pattern;
}

// The last two fields are cs or ci for the case flag, and inc:<glob> or no-include. When these are
// not given, the defaults are cs and no-include.
std::string search(const std::string& args) {
  auto r = decode_search_args(json(args));
  if (!r) return r.error();
  return r->root + "|" + r->path + "|" + r->pattern + "|" + (r->case_sensitive ? "cs" : "ci") + "|" +
         (r->include ? "inc:" + *r->include : "no-include");
}

// When only root is given, the result is /w|evidence|50000.
std::string snapshot(const std::string& args) {
  auto r = decode_snapshot_args(json(args));
  if (!r) return r.error();
  return r->root + "|" + r->mode + "|" + std::to_string(r->max_entries);
}

// The object form ignores unknown keys such as "extra". The array form takes up to 3 elements and
// reads them in the order root, path, pattern. A fourth element fails with the "fewer elements"
// message.
TEST(ArgumentDecoding, Glob) {
  struct Case {
    std::string args, result;
  } cases[] = {
      {"{\"root\":\"/w\"}", "/w|.|**/*"},
      {"[\"/w\"]", "/w|.|**/*"},
      {"[\"/w\",\"src\",\"*.rs\"]", "/w|src|*.rs"},
      {"{\"pattern\":\"*.c\",\"root\":\"/w\",\"path\":\"a\",\"extra\":true}", "/w|a|*.c"},
      {"null", "invalid type: null, expected struct GlobArgs"},
      {"\"/w\"", "invalid type: string \"/w\", expected struct GlobArgs"},
      {"7", "invalid type: integer `7`, expected struct GlobArgs"},
      {"{}", "missing field `root`"},
      {"[]", "invalid length 0, expected struct GlobArgs with 3 elements"},
      {"[\"a\",\"b\",\"c\",\"d\"]", "invalid length 4, expected fewer elements in array"},
      {"{\"root\":\"/w\",\"path\":null}", "invalid type: null, expected a string"},
      // Keys are visited in ascending order: path before root.
      {"{\"root\":1,\"path\":2}", "invalid type: integer `2`, expected a string"},
      {"{\"Root\":\"/w\"}", "missing field `root`"},
      {"[1,\"b\",\"c\",\"d\"]", "invalid type: integer `1`, expected a string"},
      {"{\"root\":[\"/w\"]}", "invalid type: sequence, expected a string"},
      {"{\"root\":{}}", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.args), c.result) << c.args;
}

// The array form accepts 3, 4 or 5 elements. A shorter array fails, and its message still names 5
// elements. An explicit null for include counts as absent, but a null for case_sensitive is
// rejected.
TEST(ArgumentDecoding, Search) {
  struct Case {
    std::string args, result;
  } cases[] = {
      {"{\"root\":\"/w\",\"pattern\":\"fn\"}", "/w|.|fn|cs|no-include"},
      {"{\"root\":\"/w\",\"pattern\":\"fn\",\"include\":null}", "/w|.|fn|cs|no-include"},
      {"{\"root\":\"/w\",\"pattern\":\"fn\",\"include\":\"*.c\",\"case_sensitive\":false}", "/w|.|fn|ci|inc:*.c"},
      {"[\"/w\",\"s\",\"fn\",false,\"*.h\"]", "/w|s|fn|ci|inc:*.h"},
      {"[\"/w\",\"s\",\"fn\"]", "/w|s|fn|cs|no-include"},
      {"[\"/w\"]", "invalid length 1, expected struct SearchArgs with 5 elements"},
      {"[\"/w\",\".\"]", "invalid length 2, expected struct SearchArgs with 5 elements"},
      {"{\"root\":\"/w\"}", "missing field `pattern`"},
      {"{}", "missing field `root`"},
      {"{\"pattern\":\"x\"}", "missing field `root`"},
      {"{\"root\":\"/w\",\"pattern\":\"x\",\"case_sensitive\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean"},
      {"{\"root\":\"/w\",\"pattern\":\"x\",\"case_sensitive\":null}", "invalid type: null, expected a boolean"},
      {"{\"root\":\"/w\",\"pattern\":\"x\",\"include\":[\"*.c\"]}", "invalid type: sequence, expected a string"},
      {"[\"/w\",\".\",\"x\",true,null,1]", "invalid length 6, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct SearchArgs"},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.args), c.result) << c.args;
}

// max_entries must be a non-negative integer that fits in 64 bits. 1e3 and 10.0 are floats to the
// decoder, and so is 2^64, which is read as 1.8446744073709552e19.
TEST(ArgumentDecoding, Snapshot) {
  struct Case {
    std::string args, result;
  } cases[] = {
      {"{\"root\":\"/w\"}", "/w|evidence|50000"},
      {"[\"/w\",\"integrity\",10]", "/w|integrity|10"},
      // Range and mode are the command's to judge, not the decoder's.
      {"{\"root\":\"/w\",\"max_entries\":0,\"mode\":\"bogus\"}", "/w|bogus|0"},
      {"{\"root\":\"/w\",\"max_entries\":18446744073709551615}", "/w|evidence|18446744073709551615"},
      {"{\"root\":\"/w\",\"max_entries\":-1}", "invalid value: integer `-1`, expected usize"},
      {"{\"root\":\"/w\",\"max_entries\":10.0}", "invalid type: floating point `10.0`, expected usize"},
      {"{\"root\":\"/w\",\"max_entries\":1e3}", "invalid type: floating point `1000.0`, expected usize"},
      {"{\"root\":\"/w\",\"max_entries\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {"{\"root\":\"/w\",\"max_entries\":\"5\"}", "invalid type: string \"5\", expected usize"},
      {"{\"root\":\"/w\",\"max_entries\":true}", "invalid type: boolean `true`, expected usize"},
      {"{\"root\":\"/w\",\"max_entries\":null}", "invalid type: null, expected usize"},
      {"[]", "invalid length 0, expected struct SnapshotArgs with 3 elements"},
      {"[\"/w\",\"evidence\",1,2]", "invalid length 4, expected fewer elements in array"},
      {"{\"mode\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"root\":\"/w\",\"flag\":true}", "/w|evidence|50000"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot(c.args), c.result) << c.args;
}

}  // namespace
}  // namespace qn

namespace qn {
namespace {

// `timeoutMs` joins the object form of the three working commands' args:
// checked in its key's turn, range 1..2147483647, and nowhere in the array
// form, whose lengths keep their messages.
TEST(ArgumentDecoding, TimeoutMs) {
  // The same suffix ends every timeoutMs error, whether the type or the value is wrong.
  const std::string expected = ", expected an integer from 1 to 2147483647";
  struct Case {
    std::string timeout;  // the member's value
    std::string result;   // the timeout, or the message
  } cases[] = {
      {"1", "1"},
      {"2147483647", "2147483647"},
      {"250", "250"},
      {"0", "invalid value: integer `0`" + expected},
      {"-1", "invalid value: integer `-1`" + expected},
      {"2147483648", "invalid value: integer `2147483648`" + expected},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`" + expected},
      {"1.0", "invalid type: floating point `1.0`" + expected},
      {"1e3", "invalid type: floating point `1000.0`" + expected},
      {"null", "invalid type: null" + expected},
      {"\"100\"", "invalid type: string \"100\"" + expected},
      {"true", "invalid type: boolean `true`" + expected},
      {"[100]", "invalid type: sequence" + expected},
  };
  // Each value goes through all three decoders. Setting got to 7 before each call shows that a
  // successful decode really wrote the timeout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    std::uint32_t got = 7;
    auto g = decode_glob_args(json("{\"root\":\"/w\",\"timeoutMs\":" + c.timeout + "}"), &got);
    EXPECT_EQ(g ? std::to_string(got) : g.error(), c.result);
    got = 7;
    auto s = decode_search_args(json("{\"root\":\"/w\",\"pattern\":\"x\",\"timeoutMs\":" + c.timeout + "}"), &got);
    EXPECT_EQ(s ? std::to_string(got) : s.error(), c.result);
    got = 7;
    auto n = decode_snapshot_args(json("{\"root\":\"/w\",\"timeoutMs\":" + c.timeout + "}"), &got);
    EXPECT_EQ(n ? std::to_string(got) : n.error(), c.result);
  }
  // Absent: 0, no deadline.
  std::uint32_t got = 7;
  // When timeoutMs is absent, decoding succeeds and writes 0.
  ASSERT_TRUE(decode_glob_args(json("{\"root\":\"/w\"}"), &got));
  EXPECT_EQ(got, 0u);
  // Members are visited in key order: "root" before "timeoutMs", and a bad
  // type anywhere comes before a missing field.
  EXPECT_EQ(glob("{\"root\":5,\"timeoutMs\":0}"), "invalid type: integer `5`, expected a string");
  // With root missing, the bad timeoutMs is still reported first: a wrong value anywhere comes
  // before a missing field.
  EXPECT_EQ(glob("{\"timeoutMs\":0}"), "invalid value: integer `0`" + expected);
  // A valid timeoutMs does not stand in for the missing pattern.
  EXPECT_EQ(search("{\"root\":\"/w\",\"timeoutMs\":5}"), "missing field `pattern`");
  // The array form has no place for it.
  EXPECT_EQ(glob("[\"/w\",\".\",\"*\",100]"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(search("[\"/w\",\".\",\"x\",true,null,100]"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(snapshot("[\"/w\",\"evidence\",1,100]"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(search("[\"/w\"]"), "invalid length 1, expected struct SearchArgs with 5 elements");
}

}  // namespace
}  // namespace qn
