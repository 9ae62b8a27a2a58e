/*
 * Decodes one request line into a `Request`, in either the object form
 * `{"id":..,"command":..,"args":..}` or the array form `[id, command, args]`. `decode_request`
 * looks at the first non-blank byte, enters one nesting level and hands the body to the matching
 * form reader. It then rejects anything left after the value. The readers record their failure in
 * the `JsonReader`, and `decode_request` returns it from `r.error()`. In both forms `args` may be
 * left out, which leaves `req.args` as it was constructed.
 */
#include "protocol/request.h"

#include "json/error_text.h"
#include "json/shape.h"

namespace qn {

namespace {

constexpr std::string_view STRUCT_REQUEST = "struct Request";

// The command member: a JSON string and nothing else.
bool read_command(JsonReader& r, std::string& out) {
  // A negative peek means the line has ended.
  const int c = r.peek_nonws();
  if (c < 0) return r.fail_peek(JSON_EOF_VALUE);
  // No coercion: a number or null in the command position fails here.
  if (c != '"') return r.fail_invalid_type("a string");
  r.eat();
  std::string_view s;
  if (!r.parse_string_rest(s)) return false;
  out.assign(s);
  return true;
}

// A shape failure found inside the braces is positioned after the reader has
// stepped over the whitespace and the closing brace that follow it.
bool fail_shape_at_close(JsonReader& r, char close, std::string description) {
  // For example `{"id":1,"id":2}` reports the duplicate after stepping past the closing brace.
  if (r.peek_nonws() == close) r.eat();
  return r.fail_shape(std::move(description));
}

bool read_object_form(JsonReader& r, Request& req) {
  bool have_id = false, have_command = false, have_args = false;
  bool first = true;
  for (;;) {
    const JsonReader::Next next = r.next_element('}', first);
    if (next == JsonReader::Next::Failed) return false;
    if (next == JsonReader::Next::End) break;
    r.eat();
    std::string_view key;
    if (!r.parse_string_rest(key)) return false;
    enum { Id, Command, Args, Other } which = key == "id" ? Id : key == "command" ? Command : key == "args" ? Args : Other;
    // A repeated member fails before its value is looked at.
    if ((which == Id && have_id) || (which == Command && have_command) || (which == Args && have_args)) {
      return fail_shape_at_close(r, '}', duplicate_field_text(key));
    }
    if (!r.expect_colon()) return false;
    switch (which) {
      case Id:
        if (!r.parse_value(req.id)) return false;
        have_id = true;
        break;
      case Command:
        if (!read_command(r, req.command)) return false;
        have_command = true;
        break;
      case Args:
        if (!r.parse_value(req.args)) return false;
        have_args = true;
        break;
      case Other:
        // Unknown members are parsed only far enough to step over them.
        if (!r.skip_value()) return false;
        break;
    }
  }
  r.eat();  // '}'
  // `id` is checked before `command`, so `{}` reports the missing `id`.
  if (!have_id) return r.fail_shape(missing_field_text("id"));
  if (!have_command) return r.fail_shape(missing_field_text("command"));
  return true;
}

bool read_array_form(JsonReader& r, Request& req) {
  bool first = true;
  for (int index = 0; index < 3; ++index) {
    const JsonReader::Next next = r.next_element(']', first);
    if (next == JsonReader::Next::Failed) return false;
    if (next == JsonReader::Next::End) {
      // Two elements are accepted: `[1,"ping"]` has no `args`.
      if (index == 2) break;  // args absent
      // `[]` reports length 0 and `[1]` length 1.
      return fail_shape_at_close(r, ']', invalid_length_text(static_cast<std::size_t>(index), "struct Request with 3 elements"));
    }
    const bool ok = index == 0   ? r.parse_value(req.id)
                    : index == 1 ? read_command(r, req.command)
                                 : r.parse_value(req.args);
    if (!ok) return false;
  }
  // After the last field only the closing bracket may follow.
  const int c = r.peek_nonws();
  if (c == ']') {
    r.eat();
    return true;
  }
  if (c == ',') {
    r.eat();
    // `[1,"ping",{},]` is a trailing comma; `[1,"ping",{},2]` is trailing characters.
    return r.fail_peek(r.peek_nonws() == ']' ? JSON_TRAILING_COMMA : JSON_TRAILING_CHARACTERS);
  }
  // A line cut off before `]` is reported as an unfinished list.
  return r.fail_peek(c < 0 ? JSON_EOF_LIST : JSON_TRAILING_CHARACTERS);
}

}  // namespace

Result<Request, JsonError> decode_request(std::string_view line) {
  JsonReader r(line);
  Request req;
  const int c = r.peek_nonws();
  bool ok;
  if (c == '{' || c == '[') {
    // The request's own members therefore count as one level deeper.
    ok = r.enter();  // the request itself is the first nesting level
    if (ok) {
      r.eat();
      ok = c == '{' ? read_object_form(r, req) : read_array_form(r, req);
      // Runs only after a successful `enter`, so the two stay balanced.
      r.leave();
    }
  } else if (c < 0) {
    ok = r.fail_peek(JSON_EOF_VALUE);
  } else {
    // A line such as `42` or `"ping"` fails as the wrong type for a request.
    ok = r.fail_invalid_type(STRUCT_REQUEST);
  }
  // Only whitespace may follow the request's closing brace or bracket.
  if (ok && r.peek_nonws() >= 0) ok = r.fail_peek(JSON_TRAILING_CHARACTERS);
  if (!ok) return fail(r.error());
  return req;
}

}  // namespace qn
