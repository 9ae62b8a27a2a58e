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

#include <sys/wait.h>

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
    "[", ":", "p/x", "p/q/x", "t\tt", "v\vv", "f\ff", "c\rc",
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
    // "[" and ":" are plain members unless "[:" ends in ":]".
    {"[[:a]", "", ""},
    {"[[:]]", "", ""},
    {"[[:-z]", "", ""},
    {"[[::]]", "", ""},
    // An escaped "/" after `**` is still the separator.
    {"**\\/x", "", ""},
    {"p/**\\/x", "", ""},
    // Git's space class: tab, line feed, carriage return, space.
    {"?[[:space:]]?", "", ""},
    {"?[![:space:]]?", "", ""},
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

// Runs a shell command; its output split at NUL bytes, sorted, and its exit
// status.
std::vector<std::string> nul_separated(const std::string& cmd, int& status) {
  std::vector<std::string> items;
  status = -1;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return items;
  std::string out;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  const int st = ::pclose(p);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  for (std::size_t i = 0; i < out.size();) {
    const std::size_t z = out.find('\0', i);
    items.push_back(out.substr(i, z - i));
    i = z + 1;
  }
  std::sort(items.begin(), items.end());
  return items;
}

// Files git lists as untracked and not ignored in `repo`, sorted.
std::vector<std::string> git_listing(const std::string& repo) {
  int status;
  auto want = nul_separated("git -C " + shell_quote(repo) + " ls-files -z --others --exclude-standard", status);
  if (status != 0) return {"<git failed>"};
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

// An empty repository "repo" in `t` with git isolated from the machine's
// configuration; empty when git could not create it.
std::string git_repo(const TempTree& t) {
  isolate_git(t);
  const std::string repo = t.at("repo");
  return std::system(("git init -q " + shell_quote(repo)).c_str()) == 0 ? repo : std::string();
}

TEST(IgnoreOracle, WalkAgreesWithGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempTree t;
  const std::string repo = git_repo(t);
  ASSERT_FALSE(repo.empty());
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
  const std::string repo = git_repo(t);
  ASSERT_FALSE(repo.empty());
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

// An ancestor's ignore file with lines git reads as valid classes holds no
// line that cannot be parsed: the walk reports no error and the rules apply.
TEST(IgnoreOracle, AncestorClassLinesAreRules) {
  TempTree t;
  t.file(".ignore", "[[:]]\n[[:a]\n");
  t.file("sub/a");
  t.file("sub/b");
  t.file("sub/[]");
  EXPECT_EQ(walk_listing(t.at("sub")), (std::vector<std::string>{"b"}));
}

// Random rule lines written character by character, each file of the tree
// asked of `git check-ignore`: the files git calls ignored are exactly the
// files the walk leaves out.
TEST(IgnoreOracle, RandomLinesAgreeWithCheckIgnore) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempTree t;
  const std::string repo = git_repo(t);
  ASSERT_FALSE(repo.empty());
  const std::vector<std::string> names = {"a", "b", "ab", "a:b", "[a]", "a-b", "a b", "-", "!a", "a\tb", "a\vb", "x]", ":"};
  std::vector<std::string> files;
  for (const std::string& n : names) {
    // "a" and "d/a" are directories; git reads a path that starts with ":"
    // as a pathspec with magic, so ":" appears below the top only.
    if (n != ":") files.push_back(n == "a" ? "a/a" : n);
    if (n != "a") files.push_back("d/" + n);
    files.push_back("d/a/" + n);
  }
  for (const std::string& f : files) t.file("repo/" + f);
  std::sort(files.begin(), files.end());
  std::string stdin_list;
  for (const std::string& f : files) stdin_list += f + '\0';
  t.file("paths", stdin_list);
  const std::string pieces[] = {"a", "b", "x", ":", "-", "!", "^", "[", "]", "*", "**", "?", "/", "\\", " ", "\t",
                                "[:", ":]", "[[:", "[:]", "[[:a]", "[[:space:]]", "[:alpha:]", "[:space:]", "[:digit:]", "[:nope:]"};
  std::mt19937 rng(20261217);
  // Rules that match none of the files, with literal heads and tails: in
  // every other round they make the file long enough to be read through its
  // index.
  std::string padding;
  for (int k = 0; k < 80; ++k) {
    const std::string n = std::to_string(k);
    padding += k % 4 == 0 ? "zz" + n + "*\n" : k % 4 == 1 ? "*.zz" + n + "\n" : k % 4 == 2 ? "zz/" + n + "*\n" : "!*zz" + n + "\n";
  }
  for (int round = 0; round < 150; ++round) {
    std::string text = round % 2 ? padding : "";
    for (int l = 0, lines = 1 + static_cast<int>(rng() % 3); l < lines; ++l) {
      for (int k = 0, n = 1 + static_cast<int>(rng() % 7); k < n; ++k) text += pieces[rng() % std::size(pieces)];
      text += '\n';
    }
    t.file("repo/.gitignore", text);
    int status;
    const std::vector<std::string> ignored = nul_separated(
        "cd " + shell_quote(repo) + " && git check-ignore --no-index -z --stdin < " + shell_quote(t.at("paths")), status);
    ASSERT_TRUE(status == 0 || status == 1) << "git check-ignore failed";  // 1: nothing ignored
    const std::vector<std::string> listed = walk_listing(repo);
    std::vector<std::string> left_out;
    std::set_difference(files.begin(), files.end(), listed.begin(), listed.end(), std::back_inserter(left_out));
    EXPECT_EQ(left_out, ignored) << ".gitignore: " << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace qn
