// Fast search for a literal every match must contain: the scan jumps from
// one occurrence to the next and only those lines go to the regex. Two
// rare bytes of the literal are compared 16 or 32 positions at a time
// (SSE2/AVX2) before the whole literal is checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Finds the first place where any of many literals occurs: the scan's
// prefilter, and the whole decision, for an alternation of plain words
// (thousands of them, which the engine's automaton cannot hold). One pass
// over the text through an Aho-Corasick automaton over the literals' bytes,
// at a cost per byte that does not grow with their number.
class LiteralSetFinder {
 public:
  // Null when the literals cannot share one automaton: none given, an empty
  // one, or ASCII letters folded in some places and exact in others.
  static std::unique_ptr<LiteralSetFinder> build(const std::vector<std::vector<LiteralByte>>& literals);

  // Offset of the last byte of the first occurrence that lies wholly at or
  // after `from` (the first to end), or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

  // Bytes the automaton holds.
  std::size_t footprint() const {
    return sizeof(*this) + first_.size() * 4 + edge_byte_.size() * 5 + fail_.size() * 4 + ends_.size();
  }

 private:
  LiteralSetFinder() = default;
  std::uint32_t child(std::uint32_t node, unsigned char b) const;
  std::uint32_t next(std::uint32_t node, unsigned char b) const;

  bool fold_ = false;  // letters are compared in lower case
  // Node 0 is the root, whose steps are all in `root_`; the children of
  // node v are edges [first_[v], first_[v + 1]), sorted by byte.
  std::array<std::uint32_t, 256> root_{};
  std::vector<std::uint32_t> first_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::uint32_t> edge_node_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint8_t> ends_;  // a literal ends here (or at a suffix of it)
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
