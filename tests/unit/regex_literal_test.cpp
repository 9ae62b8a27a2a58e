// The vectorised literal finder against a plain byte-by-byte search, on
// long texts (so the 16- and 32-byte loops and their tails all run), with
// and without letters that may appear in either case.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "pattern/regex_literal.h"

namespace qn::regex {
namespace {

// Reference search: it tries each start from `from` onward where the whole literal still fits, and
// returns npos when none matches. A start past the end also gives npos. A folded literal byte is
// compared against the text byte mapped to ASCII lower case, and only A to Z change; non-ASCII
// bytes are compared as they are.
std::size_t naive_find(std::string_view text, std::size_t from, const std::vector<LiteralByte>& lit) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = from; i + lit.size() <= text.size(); ++i) {
    bool ok = true;
    for (std::size_t j = 0; j < lit.size() && ok; ++j) {
      const char c = text[i + j];
      ok = lit[j].fold ? lower(c) == lit[j].byte : c == lit[j].byte;
    }
    if (ok) return i;
  }
  return std::string_view::npos;
}

TEST(RegexLiteral, AgreesWithNaiveSearch) {
  // A fixed seed makes every round reproducible. Literal bytes come from "abxyz_", and '_' is
  // never folded. Texts of 0 to 299 bytes mix upper case, line feeds and UTF-8 bytes.
  std::mt19937 rng(7);
  const std::string alphabet = "abAB_xyzXYZ\n\xC3\xA9";
  for (int round = 0; round < 400; ++round) {
    std::vector<LiteralByte> lit;
    const int len = 1 + static_cast<int>(rng() % 5);
    for (int j = 0; j < len; ++j) {
      const char c = "abxyz_"[rng() % 6];
      lit.push_back({c, c != '_' && rng() % 2 == 0});
    }
    std::string text;
    const std::size_t size = rng() % 300;
    for (std::size_t j = 0; j < size; ++j) text.push_back(alphabet[rng() % alphabet.size()]);
    const LiteralFinder finder(lit);
    // Start offsets step by 1 to 7 up to and including text.size(), so searches that begin at the
    // very end are checked as well.
    for (std::size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
      ASSERT_EQ(finder.find(text, from), naive_find(text, from, lit)) << "round " << round << " from " << from;
    }
  }
}

// Many literals at once, overlapping, inside one another and sharing
// heads and tails: the automaton reports where the first of them ends.
TEST(RegexLiteralSet, AgreesWithNaiveSearch) {
  // Even rounds fold the letters a and b in every literal, and odd rounds fold none, so one set
  // never mixes folded and exact letters.
  std::mt19937 rng(11);
  const std::string alphabet = "abAB_\n\xC3\xA9";
  for (int round = 0; round < 300; ++round) {
    const bool fold = round % 2 == 0;
    std::vector<std::vector<LiteralByte>> lits(1 + rng() % 40);
    for (auto& lit : lits) {
      const int len = 1 + static_cast<int>(rng() % 5);
      for (int j = 0; j < len; ++j) {
        const char c = "ab_\xC3\xA9"[rng() % 5];
        lit.push_back({c, fold && (c == 'a' || c == 'b')});
      }
    }
    std::string text;
    const std::size_t size = rng() % 200;
    for (std::size_t j = 0; j < size; ++j) text.push_back(alphabet[rng() % alphabet.size()]);
    const auto finder = LiteralSetFinder::build(lits);
    ASSERT_TRUE(finder);
    for (std::size_t from = 0; from <= text.size(); from += 1 + rng() % 5) {
      std::size_t want = std::string_view::npos;
      for (const auto& lit : lits) {
        const std::size_t at = naive_find(text, from, lit);
        // The expected value is the smallest end position, start + size - 1, over all literals.
        // For example, "ab" found at 3 and "b" found at 4 both give 4.
        if (at != std::string_view::npos) want = std::min(want, at + lit.size() - 1);
      }
      ASSERT_EQ(finder->find(text, from), want) << "round " << round << " from " << from;
    }
  }
  // Letters folded in one literal and exact in another cannot share it.
  EXPECT_FALSE(LiteralSetFinder::build({{{'a', true}}, {{'b', false}}}));
  // build also gives a false result when one literal in the set is empty.
  EXPECT_FALSE(LiteralSetFinder::build({{{'a', false}}, {}}));
}

// "qRs" is placed at every start in texts of 3 to 79 dots. The upper-case R must match through the
// folded 'r', and matches that end right at the text's end exercise the short tails.
TEST(RegexLiteral, FindsAtEveryOffsetNearTheEnd) {
  const std::vector<LiteralByte> lit = {{'q', false}, {'r', true}, {'s', false}};
  for (std::size_t size = 3; size < 80; ++size) {
    for (std::size_t at = 0; at + 3 <= size; ++at) {
      std::string text(size, '.');
      text[at] = 'q';
      text[at + 1] = 'R';
      text[at + 2] = 's';
      EXPECT_EQ(LiteralFinder(lit).find(text, 0), at) << size << " " << at;
    }
  }
}

// Bytes 0 to 3 each join the set with a chance of three in four, 'a' sometimes joins, and every
// byte from 0x80 up counts as one member when non_ascii is set. The expected answer is the start
// of the first run of `length` member bytes at or after `from`. For example, with length 3 and
// members "012", the text "a012" gives 3 + 1 - 3 = 1.
TEST(RegexByteRun, AgreesWithNaiveSearch) {
  std::mt19937 rng(11);
  const std::string alphabet = "0123abc \n\xC3\xA9\xD9\xA3";
  for (int round = 0; round < 300; ++round) {
    std::array<bool, 128> ascii{};
    for (char c : std::string("0123")) ascii[static_cast<unsigned char>(c)] = rng() % 4 != 0;
    if (rng() % 3 == 0) ascii['a'] = true;
    const bool non_ascii = rng() % 2 == 0;
    const unsigned length = 1 + rng() % 6;
    std::string text;
    const std::size_t size = rng() % 400;
    for (std::size_t j = 0; j < size; ++j) text.push_back(alphabet[rng() % alphabet.size()]);
    const ByteRunFinder finder(ascii, non_ascii, length);
    auto member = [&](unsigned char b) { return b >= 0x80 ? non_ascii : ascii[b]; };
    for (std::size_t from = 0; from < text.size(); from += 1 + rng() % 9) {
      std::size_t want = std::string_view::npos;
      unsigned run = 0;
      for (std::size_t i = from; i < text.size(); ++i) {
        run = member(static_cast<unsigned char>(text[i])) ? run + 1 : 0;
        if (run >= length) {
          want = i + 1 - length;
          break;
        }
      }
      ASSERT_EQ(finder.find(text, from), want) << "round " << round << " from " << from;
    }
  }
}

}  // namespace
}  // namespace qn::regex
