// Fast search for a literal every match must contain: the scan jumps from
// one occurrence to the next and only those lines go to the regex. Two
// rare bytes of the literal are compared 16 or 32 positions at a time
// (SSE2/AVX2) before the whole literal is checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn::regex {

// One byte of a required literal; `fold` means an ASCII letter that may
// appear in either case (stored in lower case).
struct LiteralByte {
  char byte;
  bool fold;
};

class LiteralFinder {
 public:
  explicit LiteralFinder(std::vector<LiteralByte> literal);

  // Offset of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

  std::size_t size() const { return lower_.size(); }

 private:
  bool matches_at(const char* p) const;
  std::size_t find_avx2(const char* begin, const char* p, const char* end) const;
  std::size_t find_sse2(const char* begin, const char* p, const char* end) const;

  std::string lower_;       // the literal, folded bytes in lower case
  std::vector<bool> fold_;  // per byte
  bool any_fold_ = false;
  std::size_t i1_ = 0, i2_ = 0;  // positions of the two rarest bytes
  bool avx2_ = false;
};

}  // namespace qn::regex
