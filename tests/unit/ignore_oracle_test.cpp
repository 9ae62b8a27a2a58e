// Cross-checks the walk's .gitignore handling against git itself: for each
// case the same tree gets the same ignore files, and the set of files the walk
// produces must equal what `git ls-files --others --exclude-standard` lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unit/workspace_fixture.h"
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

TEST(IgnoreOracle, WalkAgreesWithGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempTree t;
  // No system, user or XDG configuration may add excludes of their own.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("HOME", t.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", t.at("xdg").c_str(), 1);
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

    std::vector<std::string> want;
    FILE* p = ::popen(("git -C " + q + " ls-files -z --others --exclude-standard").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    ASSERT_EQ(::pclose(p), 0);
    for (std::size_t i = 0; i < out.size();) {
      const std::size_t z = out.find('\0', i);
      want.push_back(out.substr(i, z - i));
      i = z + 1;
    }
    std::sort(want.begin(), want.end());

    std::vector<std::string> have;
    Walker w(repo);
    while (w.next()) {
      ASSERT_FALSE(w.is_error()) << w.error();
      if (w.type() == EntryType::File) have.emplace_back(path_below(repo, w.path()));
    }
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << "root .gitignore: " << testing::PrintToString(std::string(c.root))
                          << "\nsrc/.gitignore: " << testing::PrintToString(std::string(c.src))
                          << "\nexclude: " << testing::PrintToString(std::string(c.exclude));
  }
}

}  // namespace
}  // namespace qn
