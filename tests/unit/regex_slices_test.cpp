// The buffer search runs through slices of the buffer, cut at line feeds
// and, for patterns whose matches are at most so many bytes long, inside
// long lines too. Its answers must be those of the lines matched one by
// one, wherever the cuts fall: around planted matches, multi-byte
// characters, anchors and carriage returns near the cut places.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pattern/regex.h"

namespace qn {
namespace {

TEST(RegexSlices, LongLinesAnswerAsLineByLine) {
  // Bounded patterns (cut inside lines) and unbounded ones (cut at line
  // feeds only), with anchors and word tests that read the bytes around a
  // cut.
  const char* patterns[] = {
      "xq[0-9]{3}z",      "^ab",           "yz$",          "\\bkw\\b",     "é{2}ü",
      "[a-c][^d-z]{12}Q", "(?:foo|ba+r)Z", "a\\d{1,40}b$", "(?i)straße", "q.*Z",
      // No literal or rare run to find first: the engine searches the
      // buffer itself.
      "(?:[x-y][q-r][0-9]{3}[y-z]|[!-#]{2}[y-z])", "(?:yz$|[!-#]{2}[y-z])", "(?:^ab|[!-#]{2}[y-z])",
  };
  const char* plants[] = {"xq123z", "ab", "yz", " kw ", "ééü", "abcabcabcabc0Q", "fooZ", "baaarZ", "a12b", "STRASSE",
                          "Straße", "q--Z"};
  std::mt19937 rnd(20261218);
  // Filler that matches nothing above by itself: lower-case letters but
  // the planted ones, multi-byte characters, spaces.
  auto filler = [&](std::size_t n) {
    std::string out;
    while (out.size() < n) {
      const unsigned r = rnd() % 20;
      if (r == 0) {
        out += "\xC3\xA9";  // é
      } else if (r == 1) {
        out += ' ';
      } else {
        out += static_cast<char>('d' + rnd() % 10);
      }
    }
    return out;
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> lines;
    for (int k = 0; k < 24; ++k) {
      // Lines around the slice sizes (16 KiB and up, doubling), and short
      // ones between them.
      const std::size_t len = k % 3 == 0 ? 100 : (std::size_t{16} << (rnd() % 6)) * 1024 + rnd() % 4096 - 2048;
      std::string line = filler(len);
      const unsigned what = rnd() % 4;
      if (what > 0) {
        // Near a multiple of 16 KiB, where cuts fall, or at either end.
        const std::string plant = plants[rnd() % std::size(plants)];
        std::size_t at = what == 1 ? 0 : what == 2 ? line.size() : (rnd() % (line.size() / 16384 + 1)) * 16384;
        at = std::min(line.size(), at + rnd() % 64 - std::min<std::size_t>(at, 32));
        while (at > 0 && at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
        line.insert(at, plant);
      }
      if (rnd() % 4 == 0) line += '\r';
      lines.push_back(std::move(line));
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    if (round % 2) text.pop_back();  // no final line feed
    for (const char* pattern : patterns) {
      auto m = SearchMatcher::compile(pattern, true);
      ASSERT_TRUE(m.ok()) << pattern;
      std::vector<std::uint64_t> want, got;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (m->is_match_line(line)) want.push_back(i + 1);
      }
      m->for_each_matching_line(text, [&](const LineMatch& lm) {
        got.push_back(lm.number);
        return true;
      });
      EXPECT_EQ(got, want) << pattern << " round " << round;
    }
  }
}

// The first slice of a search is 16 KiB long, so a long first line is cut
// 16,384 bytes in: a match planted across that place, at every shift,
// must still be found (by the next slice, which starts the pattern's
// longest match before the cut).
TEST(RegexSlices, MatchAcrossTheFirstCut) {
  constexpr std::size_t CUT = 16384;
  // Classes, not literals: these go to the engine's buffer search, not to
  // a literal's finder.
  const std::pair<const char*, const char*> cases[] = {
      {"(?:[x-y][q-r][0-9]{3}[y-z]|[!-#]{2}[y-z])", "xq123z"},
      {"(?:[éê]{2}[üû]|[!-#]{2}[y-z])", "ééü"},
      {"(?:[a-c][^d-z]{12}[P-R]|[!-#]{2}[y-z])", "abcabcabcabc0Q"},
      {"(?:\\b[j-k][v-w]\\b|[!-#]{2}[y-z])", " kw "},
      {"(?:[e-f][n-o][n-o]|[a-b][a-c]+[q-r])[Y-Z]", "baaarZ"},
      {"(?:[a-b]\\d{1,40}[a-b]|[!-#]{2}[y-z])", "a1234567890123456789b"},
  };
  for (const auto& [pattern, plant] : cases) {
    auto m = SearchMatcher::compile(pattern, true);
    ASSERT_TRUE(m.ok()) << pattern;
    const std::string p = plant;
    for (std::size_t shift = 0; shift <= p.size(); ++shift) {
      // A multi-byte character right before the plant, so that the next
      // slice's start may fall inside it.
      const std::string head = std::string(CUT - shift - 2, 'm') + "\xC3\xA9";
      const std::string line = head + p + std::string(3 * CUT, 'm');
      const std::string text = "short line\n" + line + "\nlast";
      int hits = 0;
      m->for_each_matching_line(text.substr(11), [&](const LineMatch&) {
        ++hits;
        return true;
      });
      EXPECT_EQ(hits, 1) << pattern << " shift " << shift;
      ASSERT_TRUE(m->is_match_line(line)) << pattern;
    }
  }
}

}  // namespace
}  // namespace qn
