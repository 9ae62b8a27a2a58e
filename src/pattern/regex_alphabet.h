// The character classes of a line matcher: the alphabet both the exact
// matcher (regex_nfa.h) and the bit-parallel matcher (regex_bits.h) read a
// line in. The scalar values are cut into intervals at every place where
// one of the pattern's tests (its sets, its literal characters, the word
// test of \b) changes its answer; intervals every test answers alike share
// one class, so a step learnt or a mask built for one class serves all of
// its characters.
//
// Built once per matcher, by the matcher (each knows which tests it makes);
// read at every character: an ASCII byte is one table lookup, any other
// character a decode and a binary search over the interval bounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/utf8.h"

namespace qn::regex {

struct Alphabet {
  // Interval k holds the scalar values from bounds[k-1] (0 for k = 0) up
  // to below bounds[k]; interval_class[k] is its class.
  std::vector<char32_t> bounds;
  std::vector<std::uint32_t> interval_class;
  std::uint32_t ascii_class[128] = {};

  std::size_t interval_of(char32_t c) const {
    return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), c) - bounds.begin());
  }
  std::uint32_t class_of(char32_t c) const { return interval_class[interval_of(c)]; }
  // The class of the character at byte `i` of `line` (an ill-formed
  // sequence reads as U+FFFD), and its length in bytes.
  std::uint32_t class_at(std::string_view line, std::size_t i, std::size_t& len) const {
    const auto byte = static_cast<unsigned char>(line[i]);
    len = 1;
    if (byte < 0x80) return ascii_class[byte];
    char32_t c = 0;
    if (!utf8_decode(line, i, c, len)) c = 0xFFFD;
    return class_of(c);
  }
  // Fills the table of ASCII classes, once the intervals are known.
  void fill_ascii() {
    for (char32_t c = 0; c < 128; ++c) ascii_class[c] = class_of(c);
  }
  // Bytes held outside the object itself.
  std::size_t heap_bytes() const { return bounds.size() * sizeof(char32_t) + interval_class.size() * sizeof(std::uint32_t); }
};

}  // namespace qn::regex
