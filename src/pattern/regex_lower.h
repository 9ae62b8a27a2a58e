// Syntax tree to engine pattern. Estimates the compiled size (our own limit,
// independent of the engine), spells the tree as an RE2 pattern using only
// constructs RE2 accepts (explicit classes, repetition counts within RE2's
// limits), and finds a literal every match must contain.
#pragma once

#include <cstdint>
#include <string>

#include "pattern/regex_ast.h"

namespace qn::regex {

constexpr std::uint64_t MAX_COMPILED_BYTES = 10485760;

// Estimated size in bytes of the compiled form; saturates, so a huge count
// cannot overflow it.
std::uint64_t compiled_size(const Regex& re);

enum class EmitMode {
  // Matched against one line at a time: anchors are the line's ends, word
  // boundaries are RE2's ASCII ones (used only on ASCII lines).
  Line,
  // Searched over a whole buffer: anchors become line anchors that allow a
  // carriage return before the line feed, word boundaries are dropped. Every
  // line that matches Line contains a match of this; the converse need not
  // hold, so hits are verified.
  Buffer,
};

std::string emit_re2(const Regex& re, EmitMode mode);

// A UTF-8 string that occurs inside every match (empty when none is known).
std::string required_literal(const Regex& re);

// True when the pattern is one fixed string without assertions: a line
// matches exactly when it contains that string.
bool is_plain_literal(const Regex& re);

}  // namespace qn::regex
