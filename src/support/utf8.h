// UTF-8 validation, decoding and lossy conversion of byte strings to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qn {

// True when every byte sequence in `s` is well-formed UTF-8 (no surrogates,
// no overlongs, nothing above U+10FFFF).
bool utf8_valid(std::string_view s);

// Length of the well-formed prefix of `s`; equals s.size() when all valid.
std::size_t utf8_valid_prefix(std::string_view s);

// Incremental validator for input that arrives in pieces: a sequence may be
// split between two calls to feed().
class Utf8Validator {
 public:
  // Returns false as soon as an invalid sequence is seen (and stays false).
  bool feed(std::string_view chunk);
  // True when the input so far ended on a character boundary and was valid.
  bool finish() const { return ok_ && need_ == 0; }

 private:
  bool ok_ = true;
  int need_ = 0;           // continuation bytes still expected
  std::uint8_t lo_ = 0x80; // allowed range of the next continuation byte
  std::uint8_t hi_ = 0xBF;
};

// Every ill-formed sequence replaced by U+FFFD (one per maximal subpart,
// as the Unicode standard recommends).
std::string utf8_lossy(std::string_view s);

// Decodes one scalar value at s[i]; on ill-formed input returns false and
// sets `len` to the length of the maximal ill-formed subpart (at least 1).
bool utf8_decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len);

// Appends the UTF-8 encoding of a scalar value.
void utf8_append(std::string& out, char32_t cp);

}  // namespace qn
