/*
 * Runs run_search over temporary trees built by TempTree and turns each result into a Searched
 * record: the complete flag, the matches as line, path and text, and the counts of files and bytes
 * scanned. args_for aims a search at the tree's root, run unpacks a successful result's data, and
 * failure returns the error text or "<ok>". The tests cover the order of argument checks, line
 * numbering and trimming, the size cap and the binary probe, the match, file and byte limits,
 * include globs, links and odd file names, invalid UTF-8, and unreadable files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/search.h"
#include "unit/workspace_fixture.h"
#include "workspace/scope.h"

namespace qn {
namespace {

using testing_support::TempTree;

struct Found {
  std::uint64_t line;
  std::string path, text;
  bool operator==(const Found&) const = default;
};

// Lets googletest print a Found as path:line:text when a vector compare fails.
void PrintTo(const Found& f, std::ostream* os) { *os << f.path << ":" << f.line << ":" << f.text; }

struct Searched {
  bool complete = false;
  std::vector<Found> matches;
  std::uint64_t files = 0, bytes = 0;
};

SearchArgs args_for(const TempTree& t, std::string pattern) {
  SearchArgs a;
  a.root = t.path();
  a.pattern = std::move(pattern);
  return a;
}

// A failed search is recorded as a test failure and yields an empty, incomplete record, so the
// test can go on to its other checks.
Searched run(const SearchArgs& a) {
  auto out = run_search(a);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  Searched s;
  if (!out.ok()) return s;
  s.complete = out->data.find("complete")->as_bool();
  for (const auto& m : out->data.find("matches")->as_array()) {
    s.matches.push_back({m.find("line")->as_number().as_unsigned(), m.find("path")->as_string(),
                         m.find("text")->as_string()});
  }
  s.files = out->files_scanned;
  s.bytes = out->bytes_scanned;
  return s;
}

std::string failure(const SearchArgs& a) {
  auto out = run_search(a);
  return out.ok() ? "<ok>" : out.error();
}

// Each step breaks two checks at once, so only the earlier check can produce the message. An empty
// pattern is reported even though the root is missing, a path that leaves the root wins over the
// bad regex "(", and the bad regex "(" wins over the bad include glob "[".
TEST(SearchCommand, FirstPhaseChecksInOrder) {
  TempTree t;
  SearchArgs a;
  a.root = t.at("missing");
  a.pattern = "";
  EXPECT_EQ(failure(a), "pattern kosong");

  a = args_for(t, "(");
  a.path = "../x";
  EXPECT_EQ(failure(a), resolve_scope(a.root, a.path).error());

  a = args_for(t, "(");
  a.include = "[";
  EXPECT_EQ(failure(a).rfind("regex tidak valid: regex parse error:", 0), 0u) << failure(a);

  a = args_for(t, "x");
  a.include = "a{b";
  EXPECT_EQ(failure(a).rfind("include glob tidak valid: error parsing glob 'a{b': ", 0), 0u) << failure(a);
}

TEST(SearchCommand, LinesNumbersTrimmingAndCut) {
  TempTree t;
  t.file("crlf.txt", "abc\r\nxyz\r\n");
  t.file("lines.txt", "x\n\nx");
  t.file("long.txt", "    " + std::string(300, 'q') + "\n");
  t.file("spaces.txt", "   \n");
  auto s = run(args_for(t, "c$|^x|q{10}| "));
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.matches, (std::vector<Found>{{1, "crlf.txt", "abc"},
                                           {2, "crlf.txt", "xyz"},
                                           {1, "lines.txt", "x"},
                                           {3, "lines.txt", "x"},
                                           {1, "long.txt", std::string(240, 'q')},
                                           {1, "spaces.txt", ""}}));
  EXPECT_EQ(s.files, 4u);
}

TEST(SearchCommand, SizeCapAndBinaryProbe) {
  TempTree t;
  // The cap is inclusive: a file of exactly 2,097,152 bytes is searched, while one byte more skips
  // the file and leaves it out of the counts.
  t.file("a_cap_exact.txt", "hit" + std::string(2097152 - 3, '.'));
  t.file("b_cap_over.txt", "hit" + std::string(2097153 - 3, '.'));
  // NUL bytes at file offsets 8191 (binary) and 8192 (text).
  std::string probe = "hit\n" + std::string(9000, 'h');
  probe[8191] = '\0';
  t.file("c_nul_8191.txt", probe);
  probe[8191] = 'h';
  probe[8192] = '\0';
  t.file("d_nul_8192.txt", probe);
  auto s = run(args_for(t, "^hit"));
  EXPECT_TRUE(s.complete);
  ASSERT_EQ(s.matches.size(), 2u);
  EXPECT_EQ(s.matches[0].path, "a_cap_exact.txt");
  EXPECT_EQ(s.matches[1].path, "d_nul_8192.txt");
  // The binary file is read and counted; the oversized one is not.
  EXPECT_EQ(s.files, 3u);
  // Each probe file is 4 + 9000 = 9004 bytes, so the total is the capped file plus two probe
  // files.
  EXPECT_EQ(s.bytes, 2097152u + 9004u + 9004u);
}

TEST(SearchCommand, MatchLimitEndsTheScan) {
  // The limit is 80 matches. With 79 lines, the total is 80: all of them are returned from both
  // files, yet complete is false because the limit was reached. With 80 lines, a.txt alone fills
  // the limit and b.txt is never scanned.
  for (int lines : {79, 80, 81}) {
    TempTree t;
    std::string text;
    for (int i = 0; i < lines; ++i) text += "m\n";
    t.file("a.txt", text);
    t.file("b.txt", "m\n");
    auto s = run(args_for(t, "m"));
    const std::size_t total = static_cast<std::size_t>(lines) + 1;
    EXPECT_EQ(s.matches.size(), std::min<std::size_t>(total, 80)) << lines;
    EXPECT_EQ(s.complete, total < 80) << lines;
    EXPECT_EQ(s.files, lines >= 80 ? 1u : 2u) << lines;
  }
}

TEST(SearchCommand, FileLimitAndByteBudget) {
  {
    TempTree t;
    // With 4001 files the scan stops at 4000 and is incomplete. In the next block exactly 4000
    // files scan completely.
    for (int i = 0; i < 4001; ++i) t.file("d/f" + std::to_string(10000 + i), "z");
    auto s = run(args_for(t, "nomatch"));
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.files, 4000u);
  }
  {
    TempTree t;
    for (int i = 0; i < 4000; ++i) t.file("d/f" + std::to_string(10000 + i), "z");
    auto s = run(args_for(t, "nomatch"));
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.files, 4000u);
  }
  {
    TempTree t;
    const std::string two_mib(2097152, 'b');
    // The names big10 to big25 sort before big50 and big99, so the sixteen 2 MiB files come first
    // and total 33,554,432 bytes.
    for (int i = 0; i < 16; ++i) t.file("big" + std::to_string(10 + i), two_mib);
    t.file("big99", "b");  // would fit the budget, but is never tried
    t.file("big50", "bb");  // the first file over budget ends the scan
    auto s = run(args_for(t, "nomatch"));
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.files, 16u);
    EXPECT_EQ(s.bytes, 16u * 2097152u);
  }
}

TEST(SearchCommand, IncludeGlobIsMatchedAgainstTheRootRelativePath) {
  TempTree t;
  t.file("readme.md", "hit");
  t.file("docs/readme.md", "hit");
  t.file("src/main.rs", "hit");
  t.file("src/a/b.rs", "hit");
  struct Case {
    std::string path, include;
    std::vector<std::string> expected;
  } cases[] = {
      {".", "*.md", {"docs/readme.md", "readme.md"}},
      {".", "src/*.rs", {"src/a/b.rs", "src/main.rs"}},
      {"src", "main.rs", {}},
      {"src", "src/main.rs", {"src/main.rs"}},
      {".", "", {}},
      {"src/main.rs", "src/main.rs", {"src/main.rs"}},
  };
  for (const auto& c : cases) {
    SearchArgs a = args_for(t, "hit");
    a.path = c.path;
    a.include = c.include;
    auto s = run(a);
    std::vector<std::string> paths;
    for (const auto& m : s.matches) paths.push_back(m.path);
    EXPECT_EQ(paths, c.expected) << c.path << " " << c.include;
    EXPECT_TRUE(s.complete);
  }
}

// The link inside ws points to a file outside ws and yields no match. The backslash in the name
// comes back as a slash, and the byte 0xFF comes back as the UTF-8 replacement character.
TEST(SearchCommand, LinksAreNotSearchedAndNamesAreShownAsText) {
  TempTree t;
  t.file("outside/target.txt", "hit");
  t.link(t.at("outside/target.txt"), "ws/link.txt");
  t.file("ws/back\\slash.txt", "hit");
  t.file("ws/bad\xFFname.txt", "hit");
  SearchArgs a = args_for(t, "hit");
  a.root = t.at("ws");
  auto s = run(a);
  EXPECT_EQ(s.matches, (std::vector<Found>{{1, "back/slash.txt", "hit"},
                                           {1, "bad\xEF\xBF\xBDname.txt", "hit"}}));
}

TEST(SearchCommand, InvalidUtf8IsSearchedAfterReplacement) {
  TempTree t;
  // The lone byte 0xE9 is not valid UTF-8. It is replaced before matching, so a pattern holding
  // the replacement character finds the line.
  t.file("a.txt", "caf\xE9 ok\n");
  auto s = run(args_for(t, "caf\xEF\xBF\xBD ok"));
  EXPECT_EQ(s.matches, (std::vector<Found>{{1, "a.txt", "caf\xEF\xBF\xBD ok"}}));
}

TEST(SearchCommand, UnreadableFileOnlyClearsComplete) {
  TempTree t;
  t.file("a.txt", "hit");
  t.file("b.txt", "hit");
  t.file("c.txt", "hit");
  // With mode 0000, b.txt cannot be opened. It is not counted and has no match, and it only clears
  // the complete flag while a.txt and c.txt are still searched.
  t.mode("b.txt", 0000);
  const std::string out = testing_support::run_unprivileged([&] {
    auto s = run(args_for(t, "hit"));
    std::string r = s.complete ? "complete" : "incomplete";
    for (const auto& m : s.matches) r += " " + m.path;
    return r + " files=" + std::to_string(s.files);
  });
  EXPECT_EQ(out, "incomplete a.txt c.txt files=2");
}

}  // namespace
}  // namespace qn
