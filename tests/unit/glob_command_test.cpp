/*
 * Tests `run_glob` end to end over temporary trees. Patterns are matched against root-relative
 * paths, whatever the scope, and the expected lists follow walk order. Links and the contents of
 * `.git` and `node_modules` never appear. The tests check the cap on files scanned (4000), the cap
 * on matches (200), the error messages, and an unreadable directory clearing `complete`. The
 * `glob` helper reads the command's JSON result into a `Listing`, so each test compares plain
 * values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "glob/glob_command.h"
#include "common/temp_tree.h"

namespace qn {
namespace {

using testing_support::run_unprivileged;
using testing_support::TempTree;

// Decoded form of one command result: the three JSON fields plus the count of files scanned.
struct Listing {
  bool complete = false;
  bool truncated = false;
  std::vector<std::string> matches;
  std::uint64_t files = 0;
};

// A failed run is recorded as a test failure and yields an empty `Listing`. The data object must
// have exactly three keys, and no bytes may be reported as scanned.
Listing glob(const std::string& root, const std::string& path, const std::string& pattern) {
  auto out = run_glob(GlobArgs{root, path, pattern});
  EXPECT_TRUE(out.ok()) << out.error();
  Listing l;
  if (!out.ok()) return l;
  const JsonValue& d = out->data;
  EXPECT_EQ(d.as_object().size(), 3u);
  l.complete = d.find("complete")->as_bool();
  l.truncated = d.find("truncated")->as_bool();
  for (const JsonValue& m : d.find("matches")->as_array()) l.matches.push_back(m.as_string());
  l.files = out->files_scanned;
  EXPECT_EQ(out->bytes_scanned, 0u);
  return l;
}

using Paths = std::vector<std::string>;

TEST(GlobCommand, PatternsSeeRootRelativePaths) {
  TempTree t;
  t.file("src/main.rs");
  t.file("src/a.rs");
  t.file("main.rs");
  t.file("a.RS");
  t.file("B.txt");
  t.file("a/z.txt");
  t.file("a.txt");
  t.file("b.txt");
  t.file(".env");
  t.file(".git/HEAD");
  t.file("node_modules/x.rs");
  t.link("main.rs", "link.rs");
  t.link("src", "srclink");
  const std::string R = t.path();
  // `path` is the scope and `pattern` is tested against the root-relative path. So scope "src"
  // with "a.rs" finds nothing, because the file's path is "src/a.rs". A file scope yields only
  // that file, and an empty pattern matches nothing.
  struct Case {
    const char* path;
    const char* pattern;
    Paths want;
  } cases[] = {
      {".", "**/*", {".env", "B.txt", "a/z.txt", "a.RS", "a.txt", "b.txt", "main.rs", "src/a.rs", "src/main.rs"}},
      {".", "*.rs", {"main.rs", "src/a.rs", "src/main.rs"}},
      {".", "main.rs", {"main.rs"}},
      {".", "**/main.rs", {"main.rs", "src/main.rs"}},
      {".", "*.RS", {"a.RS"}},
      {"src", "src/*.rs", {"src/a.rs", "src/main.rs"}},
      {"src", "*.rs", {"src/a.rs", "src/main.rs"}},
      {"src", "a.rs", {}},
      {"src/main.rs", "**/*", {"src/main.rs"}},
      {"src/main.rs", "*.txt", {}},
      {".", "{a,b}.txt", {"a.txt", "b.txt"}},
      {".", "", {}},
  };
  // Nine regular files count; `.git`, `node_modules` and both links do not.
  for (const auto& c : cases) {
    const Listing l = glob(R, c.path, c.pattern);
    EXPECT_EQ(l.matches, c.want) << c.path << " " << c.pattern;
    EXPECT_TRUE(l.complete);
    EXPECT_FALSE(l.truncated);
  }
  // Every regular file examined is counted, matched or not; links are not.
  EXPECT_EQ(glob(R, ".", "").files, 9u);
  // A single-file scope examines exactly one file, even when the pattern misses it.
  EXPECT_EQ(glob(R, "src/main.rs", "x").files, 1u);
}

TEST(GlobCommand, ReportedPathsAreText) {
  TempTree t;
  // The backslash is reported as "/", and the 0xFF byte becomes the UTF-8 replacement character.
  t.file("a\\b.txt");
  t.file("bad\xFF.txt");
  const Listing l = glob(t.path(), ".", "**/*");
  EXPECT_EQ(l.matches, (Paths{"a/b.txt", "bad\xEF\xBF\xBD.txt"}));
  // The pattern sees the converted path too.
  EXPECT_EQ(glob(t.path(), ".", "a/b.txt").matches, (Paths{"a/b.txt"}));
}

// Root problems are reported before an invalid pattern ("[" in the first case), and the scope
// check also comes before pattern parsing.
TEST(GlobCommand, Failures) {
  TempTree t;
  t.file("f");
  struct Case {
    std::string root, path, pattern, want;
  } cases[] = {
      {t.at("none"), ".", "[", "root tidak dapat dibuka: No such file or directory (os error 2)"},
      {t.at("f"), ".", "*", "root bukan direktori"},
      {t.path(), "../x", "[", "scope harus berupa path relatif tanpa traversal"},
      {t.path(), ".", "[", "glob tidak valid: error parsing glob '[': unclosed character class (no closing ']')"},
      {t.path(), ".", "a{b", "glob tidak valid: error parsing glob 'a{b': unclosed alternatives (no closing '}')"},
  };
  for (const auto& c : cases) {
    auto out = run_glob(GlobArgs{c.root, c.path, c.pattern});
    ASSERT_FALSE(out.ok()) << c.pattern;
    EXPECT_EQ(out.error(), c.want);
  }
}

// Builds `n` files named f0000.. in `dir` (walk order is name order).
void many_files(const TempTree& t, const std::string& dir, int n, const char* ext) {
  // Four-digit padding keeps name order equal to numeric order, e.g. i=7 gives "/f0007.txt".
  t.dir(dir);
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%04d%s", i, ext);
    t.file(dir + name);
  }
}

TEST(GlobCommand, FileLimit) {
  TempTree t;
  many_files(t, "d", 4000, ".txt");
  Listing l = glob(t.path(), ".", "d/f3999.txt");
  EXPECT_TRUE(l.complete);
  EXPECT_EQ(l.files, 4000u);
  EXPECT_EQ(l.matches, (Paths{"d/f3999.txt"}));
  // "d" sorts before "e.txt", so the 4000 files under d exhaust the limit first. The walk stops,
  // `complete` turns false and e.txt is never seen.
  t.file("e.txt");  // the 4001st file in walk order
  l = glob(t.path(), ".", "e.txt");
  EXPECT_FALSE(l.complete);
  EXPECT_EQ(l.files, 4000u);
  EXPECT_TRUE(l.matches.empty());
  EXPECT_FALSE(l.truncated);
  // Directories never count against the limit.
  TempTree u;
  // Creates 4100 empty directories, more than the file limit.
  for (int i = 0; i < 4100; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    u.dir(name);
  }
  u.file("zz.txt");
  l = glob(u.path(), ".", "**/*");
  EXPECT_TRUE(l.complete);
  EXPECT_EQ(l.matches, (Paths{"zz.txt"}));
}

// All 1000 files are scanned and 250 match "*.rs". Only the first 200 in walk order (f0000..f0199)
// are kept, and `truncated` is set.
TEST(GlobCommand, MatchLimit) {
  TempTree t;
  many_files(t, "d", 750, ".txt");
  many_files(t, "e", 250, ".rs");
  const Listing l = glob(t.path(), ".", "*.rs");
  EXPECT_TRUE(l.complete);
  EXPECT_TRUE(l.truncated);
  EXPECT_EQ(l.files, 1000u);
  ASSERT_EQ(l.matches.size(), 200u);
  EXPECT_EQ(l.matches.front(), "e/f0000.rs");
  EXPECT_EQ(l.matches.back(), "e/f0199.rs");
  // Exactly 200 matches is not truncated.
  const Listing m = glob(t.path(), "e", "e/f0[01]*");
  EXPECT_EQ(m.matches.size(), 200u);
  EXPECT_FALSE(m.truncated);
}

TEST(GlobCommand, UnreadableDirectoryMakesTheListingIncomplete) {
  TempTree t;
  t.file("a.txt");
  t.file("locked/b.txt");
  t.file("z/c.txt");
  // With mode 0000 an unprivileged walk cannot list "locked". It skips the directory, still
  // reaches z/c.txt, and reports the listing incomplete.
  t.mode("locked", 0000);
  const std::string root = t.path();
  const std::string out = run_unprivileged([&] {
    const Listing l = glob(root, ".", "**/*");
    std::string s = l.complete ? "complete" : "incomplete";
    for (const auto& m : l.matches) s += " " + m;
    return s;
  });
  EXPECT_EQ(out, "incomplete a.txt z/c.txt");
  EXPECT_TRUE(glob(root, ".", "**/*").complete);  // root reads it: the problem is the permission
}

}  // namespace
}  // namespace qn
