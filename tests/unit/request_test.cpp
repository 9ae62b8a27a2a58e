/*
 * Checks that decode_request turns one request line into an id, a command and args, or into an
 * error message. The helper outcome folds both results into one string, so every case is a single
 * string compare against the expected text. The cases cover the object form and the array form,
 * free whitespace and escapes, members that are skipped, duplicate and missing fields, wrong
 * types, trailing input, and a nesting limit that applies to id and args but not to skipped
 * members.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"
#include "protocol/request.h"

namespace qn {
namespace {

// On success the id and args are rendered with to_json, so an absent args shows as null and an
// object id shows in the writer's form. On failure only the error's message is kept, with its line
// and column.
std::string outcome(const std::string& line) {
  auto r = decode_request(line);
  if (!r) return r.error().message();
  return "id=" + to_json(r->id) + " command=" + r->command + " args=" + to_json(r->args);
}

// Extra members are skipped, including one spelled "Id" with another case and the number 1e999,
// which is never turned into a value. The object id {"b":1,"a":2} comes back with its keys sorted.
// A repeated key inside args keeps its last value, so {"a":1,"a":2} gives {"a":2}.
TEST(DecodeRequest, AcceptedForms) {
  struct Case {
    std::string line;
    std::string result;
  } cases[] = {
      {"{\"id\":1,\"command\":\"ping\"}", "id=1 command=ping args=null"},
      {"{\"id\":1,\"command\":\"ping\",\"args\":null}", "id=1 command=ping args=null"},
      {"[1,\"ping\"]", "id=1 command=ping args=null"},
      {"[1,\"ping\",null]", "id=1 command=ping args=null"},
      {" \t{ \"command\" : \"glob\" , \"args\" : [\"r\"] , \"id\" : \"x\" }\r ", "id=\"x\" command=glob args=[\"r\"]"},
      {"{\"id\":{\"b\":1, \"a\":2},\"command\":\"ping\"}", "id={\"a\":2,\"b\":1} command=ping args=null"},
      {"{\"id\":null,\"command\":\"\"}", "id=null command= args=null"},
      {"{\"id\":[1,[2]],\"command\":\"p\\u0069ng\"}", "id=[1,[2]] command=ping args=null"},
      {"{\"\\u0069d\":7,\"command\":\"ping\"}", "id=7 command=ping args=null"},
      {"{\"id\":1,\"command\":\"ping\",\"extra\":{\"a\":[1,{\"b\":[]}]},\"Id\":5}", "id=1 command=ping args=null"},
      {"{\"id\":1,\"command\":\"ping\",\"x\":1e999}", "id=1 command=ping args=null"},
      {"{\"id\":1,\"command\":\"ping\",\"args\":{\"a\":1,\"a\":2}}", "id=1 command=ping args={\"a\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.result) << c.line;
}

// Columns count the bytes read when the error is found. For example, {"id":1} is 8 bytes, so the
// missing command is reported at column 8. A duplicate is reported once its key and any following
// space are read: {"id":1,"id" :2} gives column 13, the space after the second "id". This happens
// before any later syntax error, so the unclosed [ and { after a duplicate are never reached.
TEST(DecodeRequest, ShapeAndSyntaxFailures) {
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{\"command\":\"ping\"}", "missing field `id` at line 1 column 18"},
      {"{\"id\":1}", "missing field `command` at line 1 column 8"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{ }", "missing field `id` at line 1 column 3"},
      {"{\"id\":1,\"id\":2,\"command\":\"ping\"}", "duplicate field `id` at line 1 column 12"},
      {"{\"id\":1,\"id\" :2}", "duplicate field `id` at line 1 column 13"},
      {"{\"id\":1,\"command\":\"a\",\"command\":[}", "duplicate field `command` at line 1 column 31"},
      {"{\"id\":1,\"args\":1,\"args\":{", "duplicate field `args` at line 1 column 23"},
      {"{\"id\":1,\"command\":5}", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"{\"id\":1,\"command\":null}", "invalid type: null, expected a string at line 1 column 22"},
      {"{\"id\":1,\"command\":[\"ping\"]}", "invalid type: sequence, expected a string at line 1 column 18"},
      {"{\"id\":1,\"command\":\"ping\"} x", "trailing characters at line 1 column 27"},
      {"{\"id\":1,\"command\":\"ping\"}}", "trailing characters at line 1 column 26"},
      {"\"x\"", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct Request at line 1 column 4"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Request at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1]", "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Request with 3 elements at line 1 column 2"},
      {"[1,\"ping\",null,4]", "trailing characters at line 1 column 16"},
      {"[1,\"ping\",null,]", "trailing comma at line 1 column 16"},
      {"[1,2]", "invalid type: integer `2`, expected a string at line 1 column 4"},
      {"[1,\"ping\"", "EOF while parsing a list at line 1 column 9"},
      {"\xEF\xBB\xBF{\"id\":1,\"command\":\"ping\"}", "expected value at line 1 column 1"},
      {"{\"id\":1,\"command\":\"ping\"", "EOF while parsing an object at line 1 column 24"},
      {"{\"id\":1 \"command\":\"ping\"}", "expected `,` or `}` at line 1 column 9"},
      {"{\"id\":1,\"command\":\"ping\",}", "trailing comma at line 1 column 26"},
      {"{\"id\":1,\"command\":\"ping\",\"x\":[1,]}", "trailing comma at line 1 column 33"},
      {"{id:1}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.line), c.message) << c.line;
}

// Counting the outer object, 126 nested arrays in id pass and 127 fail. In that failing case the
// error falls at column 133, which is the 6 bytes of {"id": plus 127 brackets.
TEST(DecodeRequest, NestingIsLimitedInIdAndArgsButNotInIgnoredMembers) {
  auto with_id = [](int depth) {
    return "{\"id\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"command\":\"ping\"}";
  };
  EXPECT_EQ(outcome(with_id(126)).substr(0, 3), "id=");
  EXPECT_EQ(outcome(with_id(127)), "recursion limit exceeded at line 1 column 133");
  // The 10-byte prefix [1,"ping", plus 127 brackets gives column 137. The limit is hit before the
  // missing closing brackets are noticed.
  const std::string deep_args = "[1,\"ping\"," + std::string(127, '[');
  EXPECT_EQ(outcome(deep_args), "recursion limit exceeded at line 1 column 137");
  // A member that is skipped is 5000 arrays deep and still decodes, because nesting is checked
  // only where a value is kept.
  const std::string ignored = "{\"id\":1,\"command\":\"ping\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_EQ(outcome(ignored), "id=1 command=ping args=null");
}

}  // namespace
}  // namespace qn
