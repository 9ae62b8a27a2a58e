/*
 * Turns JSON text into JsonValue trees and, on a separate path, checks a value's syntax without
 * building it. Scalar and number helpers either build a value or, given no output, only validate,
 * and next_element decides for arrays, objects and the skipper alike what comes next. Each failure
 * goes through fail_at, which records description, line and column and returns false for callers
 * to pass up. Decoded strings may view the input or the reused scratch_ buffer.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/error_text.h"
#include "json/shape.h"
#include "support/utf8.h"

namespace qn {

namespace {

// Bytes that end a plain run inside a string: quote, backslash, controls.
constexpr auto make_string_stop_table() {
  struct Table {
    bool v[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = true;
  t.v[static_cast<unsigned char>('"')] = true;
  t.v[static_cast<unsigned char>('\\')] = true;
  return t;
}
// True for the quote, the backslash and each byte below 0x20, so the string scan stops only where
// a byte needs handling.
constexpr auto STRING_STOP = make_string_stop_table();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string JsonError::message() const {
  std::string s = description;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

bool JsonReader::fail_at(std::size_t index, std::string description) {
  // Line and column of the byte just before `index`: the column counts the
  // bytes of the line up to and including the byte where reading stopped.
  index = std::min(index, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.description = std::move(description);
  error_.line = line;
  error_.column = index - line_start;
  return false;
}

// Points at the unread byte at pos_; at the end of the text the clamp makes the column the last
// line's length.
bool JsonReader::fail_peek(const char* description) { return fail_at(pos_ + 1, description); }

// Points at the byte just consumed, for failures found after advancing.
bool JsonReader::fail_here(const char* description) { return fail_at(pos_, description); }

bool JsonReader::fail_shape(std::string description) { return fail_at(pos_, std::move(description)); }

// When the budget would reach zero the decrement is undone, since the caller then skips leave, and
// the error points at the still unread bracket.
bool JsonReader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_peek(JSON_RECURSION_LIMIT);
  }
  return true;
}

// Matches the rest of a literal; a wrong byte is consumed first, so for nulx the column points at
// x.
bool JsonReader::parse_ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (pos_ >= text_.size()) return fail_here(JSON_EOF_VALUE);
    if (text_[pos_++] != *rest) return fail_here(JSON_EXPECTED_IDENT);
  }
  return true;
}

// Containers spend depth before eating their bracket and call leave on success and failure alike;
// a string is copied because its view may point into scratch_.
bool JsonReader::parse_value(JsonValue& out) {
  const int c = peek_nonws();
  switch (c) {
    case -1:
      return fail_peek(JSON_EOF_VALUE);
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      out = JsonValue::null();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      out = JsonValue::boolean(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      out = JsonValue::boolean(false);
      return true;
    case '-':
      eat();
      return parse_number(&out, Sign::Negative);
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string_rest(s)) return false;
      out = JsonValue::string(std::string(s));
      return true;
    }
    case '[':
      if (!enter()) return false;
      eat();
      {
        const bool ok = parse_array(out);
        leave();
        return ok;
      }
    case '{':
      if (!enter()) return false;
      eat();
      {
        const bool ok = parse_object(out);
        leave();
        return ok;
      }
    default:
      if (c >= '0' && c <= '9') return parse_number(&out, Sign::NonNegative);
      return fail_peek(JSON_EXPECTED_VALUE);
  }
}

// Looks at what follows without consuming the element: End leaves the closer for the caller to
// eat, Element leaves pos_ at the value or key quote. Only later elements need a comma, so [1 2]
// fails on 2 with the separator text, [1,] with trailing comma and {1:2} with key must be a
// string.
JsonReader::Next JsonReader::next_element(char close, bool& first) {
  int c = peek_nonws();
  if (c == close) return Next::End;
  if (c == ',' && !first) {
    eat();
    c = peek_nonws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(close == ']' ? JSON_EXPECTED_LIST_SEPARATOR : JSON_EXPECTED_OBJECT_SEPARATOR);
      return Next::Failed;
    }
    first = false;
  } else {
    fail_peek(close == ']' ? JSON_EOF_LIST : JSON_EOF_OBJECT);
    return Next::Failed;
  }
  const char* failure = nullptr;
  if (c == close) {
    failure = JSON_TRAILING_COMMA;
  } else if (c < 0) {
    failure = JSON_EOF_VALUE;
  } else if (close == '}' && c != '"') {
    failure = JSON_KEY_MUST_BE_STRING;
  }
  if (failure != nullptr) {
    fail_peek(failure);
    return Next::Failed;
  }
  return Next::Element;
}

// A missing colon at the end of the text counts as an unfinished object.
bool JsonReader::expect_colon() {
  const int c = peek_nonws();
  if (c != ':') return fail_peek(c < 0 ? JSON_EOF_OBJECT : JSON_EXPECTED_COLON);
  eat();
  return true;
}

bool JsonReader::parse_array(JsonValue& out) {
  JsonValue::Array items;
  bool first = true;
  for (;;) {
    const Next next = next_element(']', first);
    if (next == Next::Failed) return false;
    if (next == Next::End) break;
    items.emplace_back();
    if (!parse_value(items.back())) return false;
  }
  eat();  // ']'
  out = JsonValue::array(std::move(items));
  return true;
}

bool JsonReader::parse_object(JsonValue& out) {
  out = JsonValue::object();
  JsonValue::Object& entries = out.as_object();
  bool first = true;
  for (;;) {
    const Next next = next_element('}', first);
    if (next == Next::Failed) return false;
    if (next == Next::End) break;
    eat();
    std::string_view key;
    if (!parse_string_rest(key) || !expect_colon()) return false;
    // The key is copied before the value is read, since an escaped value string would overwrite
    // scratch_ that the key may view.
    entries.emplace_back(std::string(key), JsonValue());
    if (!parse_value(entries.back().second)) return false;
  }
  eat();  // '}'
  // Keys arrive in any order; sort once (stable, so among repeated keys the
  // last one read is last) and keep the last value of each key.
  const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::stable_sort(entries.begin(), entries.end(), less);
  }
  // Keeps the last of each run of equal keys: {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and ends
  // as a:2, b:3.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  return true;
}

// Checks number syntax and leaves pos_ after it; t.start includes an already eaten minus, so the
// slice suits from_chars. t.nonzero notes any digit other than zero, which decides whether a huge
// exponent can overflow.
bool JsonReader::scan_number(bool negative, bool keep, NumberText& t) {
  t.start = negative ? pos_ - 1 : pos_;
  const std::size_t n = text_.size();
  if (pos_ >= n) return fail_here(JSON_EOF_VALUE);
  char c = text_[pos_++];
  if (c == '0') {
    if (pos_ < n && is_digit(text_[pos_])) return fail_peek(JSON_INVALID_NUMBER);
  } else if (c >= '1' && c <= '9') {
    t.nonzero = true;
    t.value = static_cast<std::uint64_t>(c - '0');
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // value * 10 + d fits exactly when value <= (UINT64_MAX - d) / 10; for 18446744073709551616
      // the last digit sets too_big, and later digits leave value alone.
      if (!t.too_big && (t.value > (UINT64_MAX - d) / 10)) t.too_big = true;
      if (!t.too_big) t.value = t.value * 10 + d;
      ++pos_;
    }
  } else {
    return fail_here(JSON_INVALID_NUMBER);
  }
  if (pos_ < n && text_[pos_] == '.') {
    t.is_float = true;
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < n && is_digit(text_[pos_])) {
      if (text_[pos_] != '0') t.nonzero = true;
      ++pos_;
    }
    if (pos_ == digits) return fail_peek(pos_ < n ? JSON_INVALID_NUMBER : JSON_EOF_VALUE);
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    t.is_float = true;
    ++pos_;
    bool positive_exp = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) positive_exp = text_[pos_++] == '+';
    if (pos_ >= n) return fail_here(JSON_EOF_VALUE);
    c = text_[pos_++];
    if (!is_digit(c)) return fail_here(JSON_INVALID_NUMBER);
    std::int64_t exp = c - '0';
    while (pos_ < n && is_digit(text_[pos_])) {
      // exp is at most INT32_MAX before each step, so exp * 10 + 9 cannot overflow int64.
      exp = exp * 10 + (text_[pos_++] - '0');
      // An exponent this large makes any non-zero value overflow: stop at
      // the digit that decides it rather than reading a megabyte of digits.
      if (exp > INT32_MAX) {
        // Only a value being built fails here; the skipper accepts the number, and a zero mantissa
        // or negative exponent goes on to conversion.
        if (t.nonzero && positive_exp && keep) return fail_here(JSON_NUMBER_OUT_OF_RANGE);
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        break;
      }
    }
  }
  return true;
}

// Integers keep exact form: non-negative ones as unsigned, negative ones as signed while the
// magnitude is at most 2^63; fractions, exponents and larger integers go through from_chars on the
// original text.
bool JsonReader::number_value(const NumberText& t, bool negative, JsonValue& out) {
  if (!t.is_float && !t.too_big) {
    if (!negative) {
      out = JsonValue::number(JsonNumber::from_unsigned(t.value));
      return true;
    }
    // Example: -9223372036854775808 has value 2^63, which 0 - value leaves unchanged in unsigned
    // arithmetic and which converts to INT64_MIN.
    if (t.value <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // -0 is the integer zero.
      out = t.value == 0 ? JsonValue::number(JsonNumber::from_unsigned(0))
                         : JsonValue::number(JsonNumber::from_signed(static_cast<std::int64_t>(0 - t.value)));
      return true;
    }
  }
  const char* first = text_.data() + t.start;
  const char* last = text_.data() + pos_;
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tells overflow (an error) from underflow (a zero or tiny value).
    const std::string copy(first, last);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return fail_here(JSON_NUMBER_OUT_OF_RANGE);
  } else if (r.ec != std::errc() || r.ptr != last) {
    return fail_here(JSON_INVALID_NUMBER);
  }
  out = JsonValue::number(JsonNumber::from_double(d));
  return true;
}

// With out null only the syntax is scanned, so exponents that building rejects as out of range
// pass.
bool JsonReader::parse_number(JsonValue* out, Sign sign) {
  const bool negative = sign == Sign::Negative;
  NumberText t;
  if (!scan_number(negative, out != nullptr, t)) return false;
  return out == nullptr || number_value(t, negative, *out);
}

// A non-hex byte is consumed before failing, so the column points at it.
bool JsonReader::parse_hex4(unsigned& out) {
  const std::size_t n = text_.size();
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= n) return fail_here(JSON_EOF_STRING);
    const int v = hex_value(text_[pos_++]);
    if (v < 0) return fail_here(JSON_HEX_ESCAPE_END);
    out = (out << 4) | static_cast<unsigned>(v);
  }
  return true;
}

bool JsonReader::parse_escape() {
  const std::size_t n = text_.size();
  if (pos_ >= n) return fail_here(JSON_EOF_STRING);
  const char c = text_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return fail_here(JSON_INVALID_ESCAPE);
  }
  unsigned cp;
  if (!parse_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(JSON_INVALID_CODE_POINT);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by a \u escape of a trailing one.
    for (const char want : {'\\', 'u'}) {
      if (pos_ >= n) return fail_here(JSON_EOF_STRING);
      if (text_[pos_++] != want) return fail_here(JSON_LONE_LEADING_SURROGATE);
    }
    unsigned low;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here(JSON_LONE_LEADING_SURROGATE);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8_append(scratch_, static_cast<char32_t>(cp));
  return true;
}

// Reads a string body after its opening quote. Without escapes out views the input itself; from
// the first backslash scratch_ collects plain runs and decoded escapes and out views it, valid
// only until another escaped string is read.
bool JsonReader::parse_string_rest(std::string_view& out) {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  std::size_t run = pos_;
  bool escaped = false;
  for (;;) {
    while (pos_ < n && !STRING_STOP.v[static_cast<unsigned char>(data[pos_])]) ++pos_;
    if (pos_ >= n) return fail_here(JSON_EOF_STRING);
    const char c = data[pos_];
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(run, pos_ - run);
      } else {
        scratch_.append(data + run, pos_ - run);
        out = scratch_;
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(data + run, pos_ - run);
      ++pos_;
      if (!parse_escape()) return false;
      run = pos_;
      continue;
    }
    // The stop table's remaining case is a byte below 0x20, consumed first so the column points at
    // it.
    ++pos_;
    return fail_here(JSON_CONTROL_CHARACTER);
  }
}

// Reports a well-formed value of the wrong type. A bracket is described unread, with the column of
// the byte before it; a scalar is parsed first, so its own syntax error wins, and otherwise the
// column is its last byte.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  const int c = peek_nonws();
  JsonValue found;
  switch (c) {
    case -1:
      return fail_peek(JSON_EOF_VALUE);
    case '[':
      return fail_shape(invalid_type_text("sequence", expected));
    case '{':
      return fail_shape(invalid_type_text("map", expected));
    case 'n':
    case 't':
    case 'f':
    case '"':
    case '-':
      break;
    default:
      if (c < '0' || c > '9') return fail_peek(JSON_EXPECTED_VALUE);
  }
  if (!parse_value(found)) return false;
  return fail_shape(invalid_type_text(describe_found(found), expected));
}

bool JsonReader::skip_object_key() {
  // At the opening quote of a member name.
  eat();
  std::string_view key;
  return parse_string_rest(key) && expect_colon();
}

// The scalar cases of parse_value without building; strings still go through parse_string_rest, so
// escapes are checked.
bool JsonReader::skip_scalar(int c) {
  switch (c) {
    case -1:
      return fail_peek(JSON_EOF_VALUE);
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      return parse_ident("rue");
    case 'f':
      eat();
      return parse_ident("alse");
    case '-':
      eat();
      return parse_number(nullptr, Sign::Negative);
    case '"': {
      eat();
      std::string_view s;
      return parse_string_rest(s);
    }
    default:
      if (c >= '0' && c <= '9') return parse_number(nullptr, Sign::NonNegative);
      return fail_peek(JSON_EXPECTED_VALUE);
  }
}

// Checks one value without building it; no depth budget is spent, only the vector grows, and text
// after the value is left unread.
bool JsonReader::skip_value() {
  // Closing brackets of the open containers, innermost last. An explicit
  // stack, so that a line of a million brackets cannot exhaust the machine
  // stack.
  std::vector<char> open;
  bool first = false;  // the innermost container has no element yet
  for (;;) {
    // A value starts here.
    const int c = peek_nonws();
    if (c == '[' || c == '{') {
      eat();
      open.push_back(c == '[' ? ']' : '}');
      first = true;
    } else if (!skip_scalar(c)) {
      return false;
    }
    // Close what is complete, up to where the next element begins.
    for (;;) {
      if (open.empty()) return true;
      const Next next = next_element(open.back(), first);
      if (next == Next::Failed) return false;
      if (next == Next::Element) break;
      // The closed container is an element of its parent, so first turns false and the parent next
      // needs a comma or its closer, as in [[],1].
      eat();
      open.pop_back();
      first = false;
    }
    if (open.back() == '}' && !skip_object_key()) return false;
  }
}

// Exactly one value; any non-whitespace after it fails as trailing characters, e.g. 1 2 on the 2.
Result<JsonValue, JsonError> parse_json(std::string_view text) {
  JsonReader reader(text);
  JsonValue v;
  if (!reader.parse_value(v)) return fail(reader.error());
  if (reader.peek_nonws() >= 0) {
    reader.fail_peek(JSON_TRAILING_CHARACTERS);
    return fail(reader.error());
  }
  return v;
}

}  // namespace qn
