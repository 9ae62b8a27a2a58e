#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "protocol/args.h"

namespace qn {
namespace {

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

std::string search(const std::string& args) {
  auto r = decode_search_args(json(args));
  if (!r) return r.error();
  return r->root + "|" + r->path + "|" + r->pattern + "|" + (r->case_sensitive ? "cs" : "ci") + "|" +
         (r->include ? "inc:" + *r->include : "no-include");
}

std::string snapshot(const std::string& args) {
  auto r = decode_snapshot_args(json(args));
  if (!r) return r.error();
  return r->root + "|" + r->mode + "|" + std::to_string(r->max_entries);
}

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
