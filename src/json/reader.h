// The JSON reader (RFC 8259). Failures carry a fixed description and the
// position at which reading stopped, so a host can see what was wrong and
// where. The cursor-level interface lets a typed decoder (the request
// decoder) drive the reader token by token, with the same positions.
//
// Input is expected to be valid UTF-8; strings are not re-validated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "support/result.h"

namespace qn {

struct JsonError {
  std::string description;  // e.g. "expected `,` or `]`"
  std::size_t line = 1;     // 1-based
  std::size_t column = 0;   // 1-based byte column; 0 on an empty line
  // "<description> at line <line> column <column>"
  std::string message() const;
};

class JsonReader {
 public:
  // Containers may nest this deep, counting the outermost as level 1.
  static constexpr int NESTING_LIMIT = 127;

  explicit JsonReader(std::string_view text) : text_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips whitespace (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it, or -1 at the end of the text.
  int peek_nonws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  // Consumes the byte peek_nonws() returned.
  void eat() { ++pos_; }

  // Each parser returns false on failure; error() then describes it.

  // One value of any kind. Nesting is counted on from the current level.
  bool parse_value(JsonValue& out);
  // Checks one value for well-formedness and steps over it. Neither nesting
  // nor number range is limited: the value is not kept.
  bool skip_value();
  // The rest of a string whose opening quote was just consumed. The view is
  // valid until the next string is parsed.
  bool parse_string_rest(std::string_view& out);
  // Where a value of some other kind was expected: reads a scalar to name it
  // and fails with "invalid type: <found>, expected <expected>" (an array or
  // an object is named without being read). Syntax failures win.
  bool fail_invalid_type(std::string_view expected);

  // Inside an array or object whose opening bracket was consumed (`close`
  // is ']' or '}'): steps over whitespace and the comma between elements to
  // where the next element begins (for an object, the opening quote of its
  // key). End: at the closing bracket, not consumed. Failed: a missing or
  // trailing comma, a key that is not a string, or the end of the text.
  // `first` is true before the first element; the call clears it.
  enum class Next { Element, End, Failed };
  Next next_element(char close, bool& first);
  // After an object's key: steps over the colon.
  bool expect_colon();

  // Opens one nesting level (before consuming '[' or '{'); fails with
  // "recursion limit exceeded" beyond the limit. Pair with leave().
  bool enter();
  void leave() { ++remaining_depth_; }

  // Failure at the byte about to be read (or the end of the text).
  bool fail_peek(const char* description);
  // Failure at the last byte consumed.
  bool fail_here(const char* description);
  // A shape failure, positioned where the reader stands now.
  bool fail_shape(std::string description);

  const JsonError& error() const { return error_; }
  std::size_t pos() const { return pos_; }

 private:
  bool parse_array(JsonValue& out);
  bool parse_object(JsonValue& out);
  // The text of one number, as far as its value needs it.
  struct NumberText {
    std::size_t start = 0;     // index of its first byte (the minus sign)
    std::uint64_t value = 0;   // the integer part, when it fits
    bool too_big = false;      // the integer part does not fit in 64 bits
    bool nonzero = false;      // some digit of the significand is not 0
    bool is_float = false;     // has a fraction or an exponent
  };
  // A number whose minus sign, if any, was just consumed: checks its syntax
  // and leaves the reader after it. `keep` says the value is wanted, so an
  // exponent too large for any non-zero value fails at once.
  bool scan_number(bool negative, bool keep, NumberText& t);
  // The value of a number read by scan_number.
  bool number_value(const NumberText& t, bool negative, JsonValue& out);
  // Whether a minus sign was consumed before a number.
  enum class Sign { NonNegative, Negative };
  // parse_number: scan_number, then number_value unless `out` is null.
  bool parse_number(JsonValue* out, Sign sign);
  // Steps over one value that is not an array or object, starting at `c`.
  bool skip_scalar(int c);
  bool parse_ident(const char* rest);
  bool parse_escape();
  bool parse_hex4(unsigned& out);
  bool skip_object_key();
  bool fail_at(std::size_t index, std::string description);

  std::string_view text_;
  std::size_t pos_ = 0;  // index of the next byte to read
  int remaining_depth_ = NESTING_LIMIT + 1;
  std::string scratch_;  // unescaped text of the last string with escapes
  JsonError error_;
};

// A whole document: one value with nothing but whitespace around it.
Result<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace qn
