/*
 * Finds where a literal, a set of literals or a run of bytes from a set first occurs in text.
 * LiteralFinder tests two anchor bytes of one literal at 32 or 16 starts at a time with AVX2 or
 * SSE2, and confirms each candidate with a full compare. ByteRunFinder turns each 32 bytes into a
 * bitmask of members with nibble lookup tables and finds runs with shifts. LiteralSetFinder builds
 * a trie with failure links and scans byte by byte. Folded bytes are kept in lower case and also
 * match their upper-case form; each finder asks the processor for AVX2 once, when it is built.
 */
#include "pattern/regex_literal.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qn::regex {

namespace {

// How common each byte is in source text (0 = rarest, 255 = most common),
// ranked from a byte count over C/C++ headers. Only the order matters: the
// finder anchors on the literal's least common bytes.
constexpr unsigned char BYTE_RANK[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   233, 245, 9,   154, 10,  11,  12,
    13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,
    255, 169, 181, 202, 160, 163, 190, 176, 225, 226, 236, 178, 227, 219, 211, 238,
    207, 203, 196, 188, 186, 177, 185, 170, 184, 174, 209, 217, 198, 200, 201, 162,
    180, 229, 205, 221, 208, 232, 206, 212, 191, 231, 164, 182, 230, 213, 218, 214,
    216, 167, 223, 222, 234, 199, 195, 183, 197, 187, 166, 173, 175, 172, 159, 252,
    165, 248, 220, 242, 243, 254, 239, 228, 235, 250, 171, 194, 244, 237, 251, 246,
    241, 179, 249, 247, 253, 240, 215, 204, 210, 224, 189, 193, 168, 192, 161, 29,
    158, 127, 30,  31,  32,  33,  34,  35,  135, 136, 36,  37,  38,  39,  40,  41,
    42,  43,  44,  140, 156, 45,  46,  141, 146, 128, 47,  48,  147, 148, 49,  50,
    51,  52,  53,  54,  129, 55,  56,  130, 57,  153, 58,  131, 59,  137, 60,  61,
    62,  142, 150, 132, 138, 63,  145, 64,  139, 65,  66,  67,  149, 133, 143, 134,
    68,  69,  155, 151, 70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  144, 152,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  157, 98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
    111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126,
};

// Frequency of each ASCII byte in source text, in 1/65536 (same count).
constexpr std::uint16_t ASCII_FREQ[128] = {
    0,     0,   0,   0,   0,   0,   0,   0,   0,    681,  1903, 0,    0,    0,    0,    0,
    0,     0,   0,   0,   0,   0,   0,   0,   0,    0,    0,    0,    0,    0,    0,    0,
    10877, 20,  68,  217, 3,   10,  126, 36,  558,  560,  790,  54,   568,  452,  357,  847,
    293,   222, 199, 99,  88,  40,  85,  27,  85,   33,   346,  432,  206,  207,  212,  5,
    61,    572, 239, 515, 341, 647, 284, 367, 132,  629,  10,   73,   573,  369,  449,  372,
    423,   16,  549, 541, 730, 207, 173, 78,  203,  95,   13,   31,   34,   30,   2,    2690,
    10,    2217, 493, 1313, 1322, 4338, 931, 570, 749, 2444, 28, 162, 1394, 836,  2458, 2096,
    1151,  60,  2320, 2131, 3352, 1079, 375, 227, 348, 550, 106,  149,  17,   147,  5,    0,
};
// Share of bytes from 0x80 up assumed for text in general (source files
// with non-English comments or strings).
constexpr double NON_ASCII_SHARE = 0.03;

// Only ASCII 'a' to 'z' change; every other byte, including those from 0x80, comes back as it is.
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// A folded byte matches either case, so it ranks as the more common of the two, plus 8, so that it
// loses to an exact byte of about the same rank.
unsigned rank(const LiteralByte& b) {
  unsigned r = BYTE_RANK[static_cast<unsigned char>(b.byte)];
  if (b.fold) r = std::max<unsigned>(r, BYTE_RANK[static_cast<unsigned char>(upper(b.byte))]) + 8;
  return r;
}

}  // namespace

// Only a strictly lower rank replaces the anchor, so among equally rare bytes the earlier position
// wins.
LiteralFinder::LiteralFinder(std::vector<LiteralByte> literal) {
  for (const LiteralByte& b : literal) {
    lower_.push_back(b.byte);
    fold_.push_back(b.fold);
    any_fold_ = any_fold_ || b.fold;
  }
  // The two rarest bytes, at different positions (a one-byte literal uses
  // its byte twice).
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (rank(literal[i]) < rank(literal[i1_])) i1_ = i;
  }
  // The second anchor starts at a position other than the first when the literal has two: 1 when
  // i1_ is 0, otherwise 0.
  i2_ = i1_ == 0 && literal.size() > 1 ? 1 : 0;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (i != i1_ && rank(literal[i]) < rank(literal[i2_])) i2_ = i;
  }
  if (literal.size() == 1) i2_ = i1_;
  // Asked once here so that find never queries the processor.
  avx2_ = __builtin_cpu_supports("avx2");
}

// Reads lower_.size() bytes from p; callers only pass starts no later than end minus that size.
bool LiteralFinder::matches_at(const char* p) const {
  if (!any_fold_) return std::memcmp(p, lower_.data(), lower_.size()) == 0;
  for (std::size_t j = 0; j < lower_.size(); ++j) {
    const char c = p[j];
    if (c != lower_[j] && !(fold_[j] && c == upper(lower_[j]))) return false;
  }
  return true;
}

// Each round tests the 32 starts p to p+31 and checks candidates lowest first, so the first
// confirmed one is the leftmost. For a 5-byte literal in 100 bytes, last is 95 and rounds run at
// 0, 32 and 64, covering starts 0 to 95; find_sse2 gets p = 96 and finds nothing left.
__attribute__((target("avx2"))) std::size_t LiteralFinder::find_avx2(const char* begin, const char* p,
                                                                      const char* end) const {
  const std::size_t n = lower_.size();
  const char* last = end - n;  // last possible start
  const __m256i lo1 = _mm256_set1_epi8(lower_[i1_]);
  // For a byte that is not folded both vectors hold the same byte, so the OR adds nothing.
  const __m256i up1 = _mm256_set1_epi8(fold_[i1_] ? upper(lower_[i1_]) : lower_[i1_]);
  const __m256i lo2 = _mm256_set1_epi8(lower_[i2_]);
  const __m256i up2 = _mm256_set1_epi8(fold_[i2_] ? upper(lower_[i2_]) : lower_[i2_]);
  // Every start of the round is at most last, so the loads at p+i1_ and p+i2_ end before end.
  while (p + 32 <= last + 1) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i1_));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i2_));
    const __m256i ma = _mm256_or_si256(_mm256_cmpeq_epi8(a, lo1), _mm256_cmpeq_epi8(a, up1));
    const __m256i mb = _mm256_or_si256(_mm256_cmpeq_epi8(b, lo2), _mm256_cmpeq_epi8(b, up2));
    // Bit k is set when start p+k has both anchor bytes.
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(ma, mb)));
    while (mask != 0) {
      const int bit = __builtin_ctz(mask);
      if (matches_at(p + bit)) return static_cast<std::size_t>(p + bit - begin);
      // Clears the lowest set bit, moving to the next candidate.
      mask &= mask - 1;
    }
    p += 32;
  }
  return find_sse2(begin, p, end);
}

// The same as find_avx2 with 16 starts a round; the last starts, fewer than 16, are compared one
// by one.
std::size_t LiteralFinder::find_sse2(const char* begin, const char* p, const char* end) const {
  const std::size_t n = lower_.size();
  const char* last = end - n;
  const __m128i lo1 = _mm_set1_epi8(lower_[i1_]);
  const __m128i up1 = _mm_set1_epi8(fold_[i1_] ? upper(lower_[i1_]) : lower_[i1_]);
  const __m128i lo2 = _mm_set1_epi8(lower_[i2_]);
  const __m128i up2 = _mm_set1_epi8(fold_[i2_] ? upper(lower_[i2_]) : lower_[i2_]);
  while (p + 16 <= last + 1) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i1_));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i2_));
    const __m128i ma = _mm_or_si128(_mm_cmpeq_epi8(a, lo1), _mm_cmpeq_epi8(a, up1));
    const __m128i mb = _mm_or_si128(_mm_cmpeq_epi8(b, lo2), _mm_cmpeq_epi8(b, up2));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(ma, mb)));
    while (mask != 0) {
      const int bit = __builtin_ctz(mask);
      if (matches_at(p + bit)) return static_cast<std::size_t>(p + bit - begin);
      mask &= mask - 1;
    }
    p += 16;
  }
  for (; p <= last; ++p) {
    if (matches_at(p)) return static_cast<std::size_t>(p - begin);
  }
  return std::string_view::npos;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  // Also guarantees begin + from is not past last, so the loops' bounds hold.
  if (from > text.size() || text.size() - from < lower_.size()) return std::string_view::npos;
  const char* begin = text.data();
  const char* end = begin + text.size();
  return avx2_ ? find_avx2(begin, begin + from, end) : find_sse2(begin, begin + from, end);
}

namespace {

// One bit per byte of the 32 at `p`: set when the byte is in the set.
// The tables are passed by address: a vector argument would change the
// calling convention between code built with and without AVX.
__attribute__((target("avx2"))) inline std::uint64_t run_members_avx2(const char* p, const unsigned char* lo_bytes,
                                                                      const unsigned char* hi_bytes, bool non_ascii) {
  // An aligned load: both tables must sit on 32-byte boundaries.
  const __m256i lo_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo_bytes));
  const __m256i hi_table = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi_bytes));
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i lo = _mm256_and_si256(v, low_nibble);
  // The 16-bit shift moves bits from the next byte in, so the mask keeps each byte's own high
  // nibble.
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
  // The shuffle looks up within each 128-bit half, which is why the constructor writes each table
  // twice. Bytes from 0x80 have high nibbles 8 to 15, whose entries are 0.
  const __m256i hit = _mm256_and_si256(_mm256_shuffle_epi8(lo_table, lo), _mm256_shuffle_epi8(hi_table, hi));
  // A byte is a member when its lookup is not zero, so the equal-to-zero mask is inverted.
  auto m = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
  // The sign bit of each byte marks the bytes from 0x80.
  if (non_ascii) m |= static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
  return m;
}

}  // namespace

// The run is clamped to 1 to 32 bytes because find_avx2 checks starts only in the first 32 bytes
// of a 64-byte window: 0 becomes 1, 40 becomes 32.
ByteRunFinder::ByteRunFinder(const std::array<bool, 128>& ascii, bool non_ascii, unsigned length)
    : ascii_(ascii), non_ascii_(non_ascii), length_(std::clamp(length, 1u, 32u)) {
  // Shuffle-table membership: byte b is in the set when
  // lo_table[b & 15] & hi_table[b >> 4] is not zero; ASCII high nibbles
  // 0..7 each own one bit, bytes from 0x80 are handled by their sign bit.
  for (int h = 0; h < 16; ++h) hi_table_[h] = hi_table_[h + 16] = h < 8 ? static_cast<unsigned char>(1u << h) : 0;
  // Bit h of lo_table_[l] is set when byte h*16+l is in the set, and hi_table_[h] is 1 << h, so
  // the AND keeps only that byte's bit: for 'A' (0x41), l = 1 and h = 4.
  for (int l = 0; l < 16; ++l) {
    unsigned char bits = 0;
    for (int h = 0; h < 8; ++h) {
      if (ascii_[static_cast<std::size_t>(h * 16 + l)]) bits = static_cast<unsigned char>(bits | (1u << h));
    }
    lo_table_[l] = lo_table_[l + 16] = bits;
  }
  avx2_ = __builtin_cpu_supports("avx2");
}

// Sums the members' shares as the chance one byte is a member and raises it, capped at 1, to the
// run length capped at 32, treating bytes as independent: a share of 0.5 and length 3 give 0.125.
double ByteRunFinder::start_probability(const std::array<bool, 128>& ascii, bool non_ascii, unsigned length) {
  double p = non_ascii ? NON_ASCII_SHARE : 0.0;
  for (std::size_t b = 0; b < 128; ++b) {
    if (ascii[b]) p += ASCII_FREQ[b] / 65536.0;
  }
  double r = 1.0;
  for (unsigned i = 0; i < std::min(length, 32u); ++i) r *= std::min(p, 1.0);
  return r;
}

// Counts members in a row and returns where the first run reaches length_: with length 3 and
// members at 5, 6 and 7, run hits 3 at i = 7 and 5 is returned.
std::size_t ByteRunFinder::find_scalar(const char* begin, std::size_t from, std::size_t n) const {
  unsigned run = 0;
  for (std::size_t i = from; i < n; ++i) {
    run = member(static_cast<unsigned char>(begin[i])) ? run + 1 : 0;
    if (run >= length_) return i + 1 - length_;
  }
  return std::string_view::npos;
}

__attribute__((target("avx2"))) std::size_t ByteRunFinder::find_avx2(const char* begin, std::size_t from,
                                                                     std::size_t n) const {
  std::size_t p = from;
  // The loop needs 64 bytes to read; shorter text goes to the scalar scan.
  if (p + 64 > n) return find_scalar(begin, p, n);
  std::uint64_t cur = run_members_avx2(begin + p, lo_table_, hi_table_, non_ascii_);
  while (p + 64 <= n) {
    const std::uint64_t next = run_members_avx2(begin + p + 32, lo_table_, hi_table_, non_ascii_);
    // Bit i of `starts`: the bytes from p+i on, `length_` of them, are all
    // members (the window of 64 bytes covers every run starting in the
    // first 32).
    const std::uint64_t window = cur | (next << 32);
    // After the loop bit k survives only when bits k to k+length_-1 are all set: with length 3 and
    // bits 4, 5 and 6 set, bit 4 remains. The loop stops early once nothing is left.
    std::uint64_t starts = window;
    for (unsigned i = 1; i < length_ && starts != 0; ++i) starts &= window >> i;
    // Starts from bit 32 on may run past the window, so they wait for the next round, where they
    // fall in the low half.
    starts &= 0xFFFFFFFFu;
    if (starts != 0) return p + static_cast<std::size_t>(__builtin_ctzll(starts));
    p += 32;
    cur = next;
  }
  // Runs starting before p were all tested, so a scan that restarts its count at p misses none.
  return find_scalar(begin, p, n);
}

std::size_t ByteRunFinder::find(std::string_view text, std::size_t from) const {
  // Also returns npos on empty text.
  if (from >= text.size()) return std::string_view::npos;
  return avx2_ ? find_avx2(text.data(), from, text.size()) : find_scalar(text.data(), from, text.size());
}

std::unique_ptr<LiteralSetFinder> LiteralSetFinder::build(const std::vector<std::vector<LiteralByte>>& literals) {
  // Returns null for no literals, for an empty literal, or when folded bytes and exact letters are
  // mixed, because the scan either folds every input byte or none.
  if (literals.empty()) return nullptr;
  bool any_fold = false, any_exact_letter = false;
  for (const auto& l : literals) {
    if (l.empty()) return nullptr;
    for (const LiteralByte& b : l) {
      const bool letter = (b.byte >= 'a' && b.byte <= 'z') || (b.byte >= 'A' && b.byte <= 'Z');
      any_fold = any_fold || b.fold;
      any_exact_letter = any_exact_letter || (letter && !b.fold);
    }
  }
  if (any_fold && any_exact_letter) return nullptr;
  std::vector<std::string> words;
  words.reserve(literals.size());
  for (const auto& l : literals) {
    std::string w;
    for (const LiteralByte& b : l) w.push_back(b.byte);  // folded bytes are stored in lower case
    words.push_back(std::move(w));
  }
  // Sorting by unsigned bytes gives each node's children in increasing byte order, which child's
  // binary search needs, and puts a word's shared prefix with any earlier word in the word just
  // before it.
  std::sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  // Duplicates would only walk a path already built.
  words.erase(std::unique(words.begin(), words.end()), words.end());

  // The trie, built from the sorted words: a node's child for a byte, if
  // any, is the last child it was given, so each node keeps only that.
  std::unique_ptr<LiteralSetFinder> f(new LiteralSetFinder());
  f->fold_ = any_fold;
  struct Edge {
    std::uint32_t parent;
    unsigned char byte;
    std::uint32_t node;
  };
  std::vector<Edge> edges;
  // Node 0 is the root and is never a child, so 0 here means no child yet.
  std::vector<std::uint32_t> last_child{0};
  std::vector<unsigned char> last_byte{0};
  std::vector<std::uint8_t> ends{0};
  for (const std::string& w : words) {
    std::uint32_t v = 0;
    for (char ch : w) {
      const auto b = static_cast<unsigned char>(ch);
      // With words "ab" and "ac", "ab" makes nodes 1 and 2; for "ac" the root's last child is 'a'
      // (node 1) and is followed, but node 1's last byte is 'b', so 'c' makes node 3.
      if (last_child[v] != 0 && last_byte[v] == b) {
        v = last_child[v];
        continue;
      }
      const auto node = static_cast<std::uint32_t>(ends.size());
      edges.push_back({v, b, node});
      last_child[v] = node;
      last_byte[v] = b;
      last_child.push_back(0);
      last_byte.push_back(0);
      ends.push_back(0);
      v = node;
    }
    ends[v] = 1;
  }
  const std::size_t nodes = ends.size();
  // Edges grouped by parent, each group in byte order as the words were.
  f->first_.assign(nodes + 1, 0);
  // A counting sort: after the prefix sum, first_[v] to first_[v+1] is the range of node v's
  // edges.
  for (const Edge& e : edges) ++f->first_[e.parent + 1];
  for (std::size_t v = 0; v < nodes; ++v) f->first_[v + 1] += f->first_[v];
  f->edge_byte_.resize(edges.size());
  f->edge_node_.resize(edges.size());
  {
    // A write cursor per parent; edges were made in word order, so each parent's range stays in
    // byte order.
    std::vector<std::uint32_t> at(f->first_.begin(), f->first_.end() - 1);
    for (const Edge& e : edges) {
      const std::uint32_t i = at[e.parent]++;
      f->edge_byte_[i] = e.byte;
      f->edge_node_[i] = e.node;
    }
  }
  f->root_.fill(0);
  // The root's children go in a table of 256 so a step from the root is one lookup; 0 means
  // staying at the root.
  for (std::uint32_t i = f->first_[0]; i < f->first_[1]; ++i) f->root_[f->edge_byte_[i]] = f->edge_node_[i];
  // Failure links, breadth first: the longest proper suffix of a node's
  // text that is also in the trie; a node ends a literal when its suffix
  // does.
  f->fail_.assign(nodes, 0);
  f->ends_ = std::move(ends);
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes);
  // Breadth first, every node's failure link is set before its children need it; the root's
  // children keep failure 0.
  for (std::uint32_t i = f->first_[0]; i < f->first_[1]; ++i) queue.push_back(f->edge_node_[i]);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::uint32_t v = queue[q];
    for (std::uint32_t i = f->first_[v]; i < f->first_[v + 1]; ++i) {
      const std::uint32_t c = f->edge_node_[i];
      // A child's longest suffix in the trie is its parent's suffix extended by the same byte.
      f->fail_[c] = f->next(f->fail_[v], f->edge_byte_[i]);
      // A literal that is a suffix of this node's text also ends here, so it is reported too.
      f->ends_[c] = f->ends_[c] | f->ends_[f->fail_[c]];
      queue.push_back(c);
    }
  }
  return f;
}

// Binary search in the node's sorted bytes; 0 when the node has no child for b.
std::uint32_t LiteralSetFinder::child(std::uint32_t node, unsigned char b) const {
  const auto begin = edge_byte_.begin() + first_[node];
  const auto end = edge_byte_.begin() + first_[node + 1];
  const auto it = std::lower_bound(begin, end, b);
  if (it == end || *it != b) return 0;
  return edge_node_[static_cast<std::size_t>(it - edge_byte_.begin())];
}

// Falls back along failure links until a node has a child for b, ending at the root's table, which
// gives 0 when no literal starts with b.
std::uint32_t LiteralSetFinder::next(std::uint32_t node, unsigned char b) const {
  for (;;) {
    if (node == 0) return root_[b];
    if (const std::uint32_t c = child(node, b)) return c;
    node = fail_[node];
  }
}

// Returns the index of the last byte of the first literal to end, not its start: with "he" and
// "she" in "ushe", node "she" is reached at 3 and 3 is returned.
std::size_t LiteralSetFinder::find(std::string_view text, std::size_t from) const {
  std::uint32_t v = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // Literals are stored in lower case, so folding lowers only the input's upper-case letters.
    if (fold_ && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
    v = next(v, b);
    if (ends_[v]) return i;
  }
  return std::string_view::npos;
}

}  // namespace qn::regex
