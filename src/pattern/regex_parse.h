// Pattern text to syntax tree. Enforces the nesting limit, rejects what the
// matcher does not support (look-around, backreferences, octal escapes), and
// reports every error with the byte span of the pattern it concerns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pattern/regex_ast.h"
#include "support/result.h"

namespace qn::regex {

constexpr int MAX_NESTING = 250;

struct ParseError {
  std::string kind;       // short description, e.g. "unclosed group"
  std::size_t begin = 0;  // byte span in the pattern
  std::size_t end = 0;
};

Result<Regex, ParseError> parse(std::string_view pattern, bool case_insensitive);

// The multi-line error text: heading, pattern, caret line, "error: " kind.
std::string format_parse_error(std::string_view pattern, const ParseError& error);

}  // namespace qn::regex
