/*
 * Validates, decodes and repairs UTF-8. lead_info gives, for a lead byte, the continuation count
 * and the allowed range of the second byte. utf8_decode uses it to read one sequence or measure
 * its maximal ill-formed subpart. utf8_valid_prefix skips ASCII in 8-byte words and decodes the
 * rest. Utf8Validator carries an unfinished sequence's count and range from one feed() to the
 * next, and utf8_lossy swaps each bad subpart for U+FFFD.
 */
#include "support/utf8.h"

namespace qn {

namespace {

// Allowed range of the second byte for a lead byte (Unicode Table 3-7);
// returns the number of continuation bytes, or -1 for an invalid lead.
inline int lead_info(std::uint8_t b, std::uint8_t& lo, std::uint8_t& hi) {
  // The default range is narrowed only for E0, ED, F0 and F4, which rules out overlongs,
  // surrogates and values above U+10FFFF.
  lo = 0x80;
  hi = 0xBF;
  if (b < 0x80) return 0;
  if (b < 0xC2) return -1;
  if (b < 0xE0) return 1;
  if (b < 0xF0) {
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    return 2;
  }
  if (b < 0xF5) {
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    return 3;
  }
  return -1;
}

}  // namespace

bool utf8_decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::uint8_t lo, hi;
  const int n = lead_info(b0, lo, hi);
  if (n == 0) {
    cp = b0;
    len = 1;
    return true;
  }
  if (n < 0) {
    len = 1;
    return false;
  }
  // The mask keeps the lead's payload bits. For E2 82 AC, v starts at 0x02, becomes 0x82, then
  // 0x20AC.
  char32_t v = b0 & (0x3F >> n);
  std::size_t j = 1;
  for (; j <= static_cast<std::size_t>(n); ++j) {
    // Input cut short counts the lead plus the good continuations as one subpart.
    if (i + j >= s.size()) {
      len = j;
      return false;
    }
    const auto b = static_cast<std::uint8_t>(s[i + j]);
    if (b < lo || b > hi) {
      len = j;
      return false;
    }
    // Only the second byte has a narrowed range; later ones accept 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (b & 0x3F);
  }
  cp = v;
  // After the loop, j is n + 1, the whole sequence length.
  len = j;
  return true;
}

std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII fast path: 32 bytes at a time (the compiler vectorises the OR),
    // then eight.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      __builtin_memcpy(w, s.data() + i, 32);
      // A set top bit in any byte ends the bulk steps, and the byte loop below finds it.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len;
    if (!utf8_decode(s, i, cp, len)) return i;
    i += len;
  }
  return n;
}

bool utf8_valid(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

bool Utf8Validator::feed(std::string_view chunk) {
  if (!ok_) return false;
  std::size_t i = 0;
  const std::size_t n = chunk.size();
  // Finish a sequence left open by the previous chunk.
  while (need_ > 0 && i < n) {
    const auto b = static_cast<std::uint8_t>(chunk[i]);
    // Assigning false latches the failure, so every later feed() returns false.
    if (b < lo_ || b > hi_) return ok_ = false;
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
    ++i;
  }
  // The chunk ended while still inside the sequence.
  if (need_ > 0) return true;
  std::string_view rest = chunk.substr(i);
  const std::size_t valid = utf8_valid_prefix(rest);
  if (valid == rest.size()) return true;
  // The invalid part may only be a sequence cut off by the chunk's end.
  const auto b0 = static_cast<std::uint8_t>(rest[valid]);
  std::uint8_t lo, hi;
  const int want = lead_info(b0, lo, hi);
  if (want <= 0) return ok_ = false;
  std::size_t j = valid + 1;
  int got = 0;
  // For a chunk ending F0 9F, want is 3 and got ends at 1. That leaves need_ at 2, with 80 to BF
  // for the next chunk.
  for (; j < rest.size(); ++j, ++got) {
    const auto b = static_cast<std::uint8_t>(rest[j]);
    if (b < lo || b > hi) return ok_ = false;
    lo = 0x80;
    hi = 0xBF;
  }
  if (got >= want) return ok_ = false;  // cannot happen: prefix said invalid
  need_ = want - got;
  lo_ = lo;
  hi_ = hi;
  return true;
}

std::string utf8_lossy(std::string_view s) {
  const std::size_t valid = utf8_valid_prefix(s);
  if (valid == s.size()) return std::string(s);
  std::string out(s.substr(0, valid));
  std::size_t i = valid;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len;
    if (utf8_decode(s, i, cp, len)) {
      out.append(s.data() + i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // len is at least 1, so the loop always advances.
    i += len;
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  // For U+20AC, the three-byte branch gives E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace qn
