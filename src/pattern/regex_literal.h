// Fast search for a literal every match must contain: the scan jumps from
// one occurrence to the next and only those lines go to the regex. Two
// rare bytes of the literal are compared 16 or 32 positions at a time
// (SSE2/AVX2) before the whole literal is checked.
#pragma once

#include <array>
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

// Finds runs of at least `length` consecutive bytes from a byte set: the
// scan's prefilter for patterns without a usable literal but with a run of
// narrow classes (\d{3,}). Every match of such a pattern contains the run,
// because each of its characters is encoded in bytes of the set (all bytes
// from 0x80 up count as members when the classes hold non-ASCII characters).
class ByteRunFinder {
 public:
  ByteRunFinder(const std::array<bool, 128>& ascii, bool non_ascii, unsigned length);

  // Offset of the first byte of the first such run starting at or after
  // `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

  // Estimated share of positions in source text where such a run starts;
  // used to decide whether the prefilter pays off.
  static double start_probability(const std::array<bool, 128>& ascii, bool non_ascii, unsigned length);

 private:
  bool member(unsigned char b) const { return b >= 0x80 ? non_ascii_ : ascii_[b]; }
  std::size_t find_avx2(const char* begin, std::size_t from, std::size_t n) const;
  std::size_t find_scalar(const char* begin, std::size_t from, std::size_t n) const;

  std::array<bool, 128> ascii_;
  bool non_ascii_;
  unsigned length_;  // at most 32
  alignas(32) unsigned char lo_table_[32];  // bucket bits by low nibble, both lanes
  alignas(32) unsigned char hi_table_[32];  // bucket bit by high nibble, both lanes
  bool avx2_ = false;
};

}  // namespace qn::regex
