// The rules of one ignore file as the walk keeps them: repeats dropped,
// literal and one-star rules compared in place, the rest compiled, long
// files read through indexes. Each of those must decide exactly as the
// file's rules taken one by one, from the last, would; and a file must cost
// a bounded multiple of its bytes, or be refused.
#include <gtest/gtest.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "pattern/glob.h"
#include "support/stop.h"
#include "workspace/ignore.h"

namespace qn {
namespace {

// The verdict of `lines` for `path` (below `dir`) taken one rule at a time,
// each compiled as a glob on its own, the last match deciding. The lines
// hold no comments, escapes or trailing spaces, so their markers are read
// here simply.
IgnoreVerdict one_by_one(const std::vector<std::string>& lines, const std::string& dir, const std::string& path,
                         bool is_dir) {
  const std::string rel = path.substr(dir.size() + 1);
  const std::string base = rel.substr(rel.rfind('/') + 1);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view p = *it;
    const bool negated = p.front() == '!';
    if (negated) p.remove_prefix(1);
    const bool dir_only = !p.empty() && p.back() == '/';
    if (dir_only) p.remove_suffix(1);
    if (p.empty()) continue;
    const bool anchored = p.find('/') != std::string_view::npos;
    if (anchored && p.front() == '/') p.remove_prefix(1);
    auto glob = Glob::compile_ignore(p, anchored);
    if (!glob || (dir_only && !is_dir) || !glob->matches(anchored ? rel : base)) continue;
    return negated ? IgnoreVerdict::Include : IgnoreVerdict::Ignore;
  }
  return IgnoreVerdict::None;
}

TEST(IgnoreRules, WholeFileDecidesAsItsLinesOneByOne) {
  // Pieces that make literal rules, one-star rules (with a head, a tail,
  // both or neither), other globs, anchored rules, negations, directory
  // rules and repeats; the paths are made of the same letters.
  const char* const pieces[] = {"a", "b", "ab", "x.c", "*", "*", "?", "[ab]", "**/", "/", ".c", "q"};
  std::mt19937 rng(20);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string dir = "/w";
  // Every path of up to three components from a few names, so that a star
  // meets names on both sides of a "/".
  const char* const names[] = {"a", "b", "ab", "x.c", "q", "abq.c", "ba"};
  std::vector<std::string> paths;
  for (const char* n1 : names) {
    paths.push_back(dir + "/" + n1);
    for (const char* n2 : names) {
      paths.push_back(dir + "/" + n1 + "/" + n2);
      for (const char* n3 : names) paths.push_back(dir + "/" + n1 + "/" + n2 + "/" + n3);
    }
  }
  std::size_t decided = 0;
  for (int file = 0; file < 40; ++file) {
    // Short files are read rule by rule, long ones through the indexes.
    const std::size_t n = file % 2 ? 8 + pick(40) : 70 + pick(300);
    // A few shapes every pool holds, the rest drawn from the pieces.
    std::vector<std::string> pool = {"/*", "ab/*", "a*/b", "!/a*", "*.c", "!x.c", "**/b", "a/**", "b/"};
    for (int k = 0; k < 20; ++k) {
      std::string line = pick(4) == 0 ? "!" : "";
      const std::size_t parts = 1 + pick(3);
      for (std::size_t k2 = 0; k2 < parts; ++k2) line += pieces[pick(std::size(pieces))];
      if (pick(5) == 0) line += "/";
      pool.push_back(line);
    }
    std::vector<std::string> lines;
    std::string text;
    for (std::size_t k = 0; k < n; ++k) {
      // Drawn from a small pool, so the same rule comes back often.
      lines.push_back(pool[pick(pool.size())]);
      text += lines.back() + "\n";
    }
    const IgnoreFile whole(dir, text);
    for (const std::string& path : paths) {
      for (const bool is_dir : {false, true}) {
        const IgnoreVerdict want = one_by_one(lines, dir, path, is_dir);
        ASSERT_EQ(whole.decide(path, is_dir), want) << "path " << path << (is_dir ? "/" : "") << "\nfile:\n" << text;
        decided += want != IgnoreVerdict::None;
      }
    }
  }
  EXPECT_GT(decided, 1000u);  // the rules did decide, often
}

// A file's parsed rules, measured on the heap.
std::size_t heap_cost(const std::string& text, IgnoreFile::Load& load) {
  const std::size_t before = ::mallinfo2().uordblks;
  IgnoreBudget budget;
  auto* file = new IgnoreFile("/w", text, budget);
  const std::size_t cost = ::mallinfo2().uordblks - before;
  load = file->load();
  delete file;
  return cost;
}

TEST(IgnoreRules, AFileCostsABoundedMultipleOfItsBytesOrIsRefused) {
  const std::size_t MIB = 1u << 20;
  auto fill = [&](auto&& line_at) {
    std::string text;
    for (std::size_t i = 0; text.size() < MIB - 64; ++i) text += line_at(i) + "\n";
    return text;
  };
  // Four letters numbered by i, between a prefix and a suffix.
  auto name = [](std::size_t i, const char* prefix = "", char suffix = 0) {
    std::string s = prefix;
    for (int k = 0; k < 4; ++k, i /= 26) s.push_back(static_cast<char>('a' + i % 26));
    if (suffix) s.push_back(suffix);
    return s;
  };
  struct Case {
    const char* what;
    std::string text;
    IgnoreFile::Load load;
  };
  const Case cases[] = {
      {"one rule without literal text, repeated", fill([](std::size_t) { return std::string("*q?"); }),
       IgnoreFile::Load::Ok},
      {"different literal names", fill([&](std::size_t i) { return name(i); }), IgnoreFile::Load::Ok},
      {"different extensions", fill([&](std::size_t i) { return name(i, "*."); }), IgnoreFile::Load::Ok},
      {"different anchored prefixes", fill([&](std::size_t i) { return name(i, "/", '*'); }),
       IgnoreFile::Load::Ok},
      {"different globs without literal text", fill([&](std::size_t i) { return name(i, "*", '?'); }),
       IgnoreFile::Load::OverBudget},
  };
  for (const Case& c : cases) {
    IgnoreFile::Load load;
    const std::size_t cost = heap_cost(c.text, load);
    EXPECT_EQ(load, c.load) << c.what;
    EXPECT_LE(cost, MAX_IGNORE_BYTES_PER_BYTE * c.text.size()) << c.what;
  }
}

TEST(IgnoreRules, TheWalkBudgetRefusesFilesBeyondItAndTakesBackWhatIsReleased) {
  std::string globs;  // a few hundred rules that one literal key selects together
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'l'; ++b) globs += std::string("kkkk*") + a + b + "\n";
  }
  IgnoreBudget budget;
  std::vector<IgnoreFile> held;
  for (int k = 0; k < 8; ++k) {
    IgnoreFile f("/w", globs, budget);
    if (f.load() != IgnoreFile::Load::Ok) break;
    held.push_back(std::move(f));
  }
  // A name that starts with kkkk tests every rule of such a file: the
  // budget holds three of them.
  EXPECT_EQ(held.size(), MAX_IGNORE_LIVE_TESTS / (26 * 12));
  EXPECT_EQ(IgnoreFile("/w", globs, budget).load(), IgnoreFile::Load::OverBudget);
  held.back().release(budget);
  held.pop_back();
  EXPECT_EQ(IgnoreFile("/w", globs, budget).load(), IgnoreFile::Load::Ok);

  // The bytes parsed are counted whether a file is kept or not.
  IgnoreBudget bytes;
  const std::string comments(1u << 20, '#');
  for (std::size_t k = 0; k < MAX_IGNORE_READ_BYTES / comments.size(); ++k) {
    ASSERT_EQ(IgnoreFile("/w", comments, bytes).load(), IgnoreFile::Load::Ok);
  }
  EXPECT_EQ(IgnoreFile("/w", "x\n", bytes).load(), IgnoreFile::Load::OverBudget);
}

TEST(IgnoreRules, ParsingStopsWhenTheRequestIsToldTo) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text.append("*").append(std::to_string(i)).append("?\n");
  request_stop(StopReason::Cancelled);
  IgnoreBudget budget;
  const IgnoreFile f("/w", text, budget);
  clear_stop();
  EXPECT_EQ(f.load(), IgnoreFile::Load::Stopped);
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(budget.live_bytes, 0u);
}

}  // namespace
}  // namespace qn
