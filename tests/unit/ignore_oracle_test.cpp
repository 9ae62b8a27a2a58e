// Cross-checks the walk's .gitignore handling against git itself: for each
// case the same tree gets the same ignore files, and the set of files the walk
// produces must equal what `git ls-files --others --exclude-standard` lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "common/temp_tree.h"
#include "workspace/scope.h"
#include "workspace/walk.h"

namespace qn {
namespace {

using testing_support::TempTree;

const char* const TREE[] = {
    "a.log", "A.LOG", "b.txt", "foo", "foo.c", "doc/foo", "doc/frotz/x.txt", "doc/a.log", "doc/b.txt",
    "src/foo/bar.c", "src/main.c", "src/sub/deep/foo.txt", "src/sub/x.o", "x/a/b/c.h", "x/y.h",
    "abc/def", "abc/x/y/def", "sp ace.txt", "#hash", "!bang", "tr ail ", "br[a].txt", "a/b", "a/x/b",
    "ab", "deep/keep.c", "q?x", "star*", "back\\slash", "D1/Foo.C", "x1/x2/x3/x4.txt",
};

struct Case {
  const char* root;     // .gitignore at the top
  const char* src;      // src/.gitignore
  const char* exclude;  // .git/info/exclude
};

const Case CASES[] = {
    {"*.log", "", ""},
    {"*.LOG", "", ""},
    {"foo", "", ""},
    {"foo/", "", ""},
    {"/foo", "", ""},
    {"foo*", "", ""},
    {"doc/frotz", "", ""},
    {"doc/frotz/", "", ""},
    {"/doc/frotz/", "", ""},
    {"frotz/", "", ""},
    {"**/foo", "", ""},
    {"**/foo/bar.c", "", ""},
    {"src/**", "", ""},
    {"src/**/", "", ""},
    {"x/**/c.h", "", ""},
    {"a/**/b", "", ""},
    {"abc/**/def", "", ""},
    {"**/x/**/def", "", ""},
    {"*.[ch]", "", ""},
    {"*.[!c]", "", ""},
    {"*.[^c]", "", ""},
    {"[a-c]*", "", ""},
    {"[[:upper:]]*", "", ""},
    {"[[:digit:][:upper:]]*", "", ""},
    {"?.log", "", ""},
    {"?", "", ""},
    {"doc/*", "", ""},
    {"doc/*/", "", ""},
    {"doc/**/*.txt", "", ""},
    {"*/", "", ""},
    {"*/*/", "", ""},
    {"*", "", ""},
    {"**", "", ""},
    {"**/", "", ""},
    {"/*", "", ""},
    {"#hash", "", ""},
    {"\\#hash", "", ""},
    {"!bang", "", ""},
    {"\\!bang", "", ""},
    {"sp ace.txt", "", ""},
    {"sp\\ ace.txt", "", ""},
    {"b.txt   ", "", ""},
    {"tr ail ", "", ""},
    {"tr ail\\ ", "", ""},
    {"br[a].txt", "", ""},
    {"br\\[a].txt", "", ""},
    {"q\\?x", "", ""},
    {"star\\*", "", ""},
    {"back\\\\slash", "", ""},
    {"deep", "", ""},
    {"/src/sub", "", ""},
    {"sub/deep", "", ""},
    {"**/sub/**", "", ""},
    {"x*/x*/", "", ""},
    {"x1/**/x4.txt", "", ""},
    {"x1/**/x3/**/x4.txt", "", ""},
    {"x1**x4.txt", "", ""},
    {"x1/x2**", "", ""},
    {"x/*/c.h", "", ""},
    {"x/*", "", ""},
    {"*.c\n!main.c", "", ""},
    {"*\n!*/\n!*.c", "", ""},
    {"src/\n!src/main.c", "", ""},
    {"*.txt\n!b.txt", "", ""},
    {"!b.txt\n*.txt", "", ""},
    {"# comment\n\n   \n*.o", "", ""},
    {"*.log\r\n", "", ""},
    {"a[b\n*.o", "", ""},
    {"", "*.c", ""},
    {"", "/main.c", ""},
    {"", "foo", ""},
    {"", "sub/", ""},
    {"", "deep/", ""},
    {"*.c", "!main.c", ""},
    {"!main.c", "*.c", ""},
    {"src/main.c", "!main.c", ""},
    {"", "", "*.txt"},
    {"!b.txt", "", "*.txt"},
    {"", "!foo.txt", "*.txt"},
    {"", "", "/foo\ndoc/"},
    {"", "sub/deep/", ""},
    {"", "/sub/*.o", ""},
    {"", "**/deep/**", ""},
    {"", "foo/bar.c", ""},
    {"", "*/bar.c", ""},
    {"", "sub/**/", ""},
    {"sub", "!sub", ""},
    {"src/sub", "!sub", ""},
};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

// Files git lists as untracked and not ignored in `repo`, sorted.
std::vector<std::string> git_listing(const std::string& repo) {
  std::vector<std::string> want;
  FILE* p = ::popen(("git -C " + shell_quote(repo) + " ls-files -z --others --exclude-standard").c_str(), "r");
  if (!p) return want;
  std::string out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  if (::pclose(p) != 0) return {"<git failed>"};
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t z = out.find('\0', i);
    want.push_back(out.substr(i, z - i));
    i = z + 1;
  }
  std::sort(want.begin(), want.end());
  return want;
}

// Regular files the walk produces below `repo`, sorted.
std::vector<std::string> walk_listing(const std::string& repo) {
  std::vector<std::string> have;
  Walker w(repo);
  while (w.next()) {
    if (w.is_error()) return {"<walk error> " + w.error()};
    if (w.type() == EntryType::File) have.emplace_back(path_below(repo, w.path()));
  }
  std::sort(have.begin(), have.end());
  return have;
}

void isolate_git(const TempTree& t) {
  // No system, user or XDG configuration may add excludes of their own.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("HOME", t.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", t.at("xdg").c_str(), 1);
}

TEST(IgnoreOracle, WalkAgreesWithGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempTree t;
  isolate_git(t);
  const std::string repo = t.at("repo");
  const std::string q = shell_quote(repo);
  ASSERT_EQ(std::system(("git init -q " + q).c_str()), 0);
  for (const char* f : TREE) t.file(std::string("repo/") + f);
  for (const Case& c : CASES) {
    ::unlink(t.at("repo/.gitignore").c_str());
    ::unlink(t.at("repo/src/.gitignore").c_str());
    if (*c.root) t.file("repo/.gitignore", std::string(c.root) + "\n");
    if (*c.src) t.file("repo/src/.gitignore", std::string(c.src) + "\n");
    t.file("repo/.git/info/exclude", std::string(c.exclude) + "\n");

    const std::vector<std::string> want = git_listing(repo);
    const std::vector<std::string> have = walk_listing(repo);
    EXPECT_EQ(have, want) << "root .gitignore: " << testing::PrintToString(std::string(c.root))
                          << "\nsrc/.gitignore: " << testing::PrintToString(std::string(c.src))
                          << "\nexclude: " << testing::PrintToString(std::string(c.exclude));
  }
}

// Random ignore files built from pattern pieces, on a tree of short names:
// reaches combinations nobody would write by hand.
TEST(IgnoreOracle, GeneratedPatternsAgreeWithGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempTree t;
  isolate_git(t);
  const std::string repo = t.at("repo");
  ASSERT_EQ(std::system(("git init -q " + shell_quote(repo)).c_str()), 0);
  const char* names[] = {"a", "b", "ab", "ba", "a.b", "x*"};
  for (const char* d1 : names) {
    for (const char* f : names) {
      if (std::string(d1) == "a" && std::string(f) == "b") continue;  // d/a/b is a directory
      t.file(std::string("repo/d/") + d1 + "/" + f);
    }
    t.file(std::string("repo/") + d1);
    t.file(std::string("repo/d/a/b/") + d1);
  }
  const char* pieces[] = {"a", "b", "*", "**", "***", "?", "/", "/**", "**/", "d/", ".", "x", "#", " ",
                          "\\ ", "\\*", "\\", "[ab]", "[!a]", "[^b]", "[a-b]", "[b-a]", "[]a]", "[[:alpha:]]"};
  std::mt19937 rng(7);
  auto pattern = [&] {
    std::string p = rng() % 5 == 0 ? "!" : "";
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) p += pieces[rng() % std::size(pieces)];
    return p;
  };
  for (int round = 0; round < 200; ++round) {
    std::string top, sub;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) top += pattern() + "\n";
    for (int k = 0, n = static_cast<int>(rng() % 3); k < n; ++k) sub += pattern() + "\n";
    t.file("repo/.gitignore", top);
    t.file("repo/d/a/.gitignore", sub);
    const std::vector<std::string> have = walk_listing(repo), want = git_listing(repo);
    std::vector<std::string> extra, missing;
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
    EXPECT_TRUE(extra.empty() && missing.empty())
        << "root .gitignore: " << testing::PrintToString(top) << "\nd/a/.gitignore: " << testing::PrintToString(sub)
        << "\nlisted by the walk only: " << testing::PrintToString(extra)
        << "\nlisted by git only: " << testing::PrintToString(missing);
  }
}

}  // namespace
}  // namespace qn
