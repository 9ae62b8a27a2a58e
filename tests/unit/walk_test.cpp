/*
 * Tests the directory walker, its ignore rules and scope resolution on temporary trees. walk_lines
 * turns a whole walk into text lines, one per item, so a full order can be compared at once. The
 * expected outputs pin down the order (names bytewise within a directory, each directory's
 * contents right after it), exact-case skipped names, links listed but not followed, ignore files
 * from the start's ancestors and the tree, and error items that do not end the walk. The scope
 * tests compare each result or exact error message from resolve_scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.h"
#include "workspace/scope.h"
#include "workspace/walk.h"

namespace qn {
namespace {

using testing_support::run_unprivileged;
using testing_support::TempTree;

// The walk as lines: "<rel path><type mark>" for entries ("/" directory,
// "@" link, "" file, "?" other), "!error" for error items.
std::string walk_lines(const std::string& start, const std::string& base) {
  std::string out;
  Walker w(start);
  while (w.next()) {
    if (w.is_error()) {
      out += "!error\n";
      continue;
    }
    // The item is the base itself only when its path has the base's length; every other path is
    // printed relative to the base.
    std::string rel(w.path().size() == base.size() ? std::string_view(".") : path_below(base, w.path()));
    if (w.path().size() == base.size()) {  // only the start can be the base itself
      out += ".\n";
      continue;
    }
    // The type mark keeps a link to a directory distinguishable from the directory, since links
    // are listed and not entered.
    switch (w.type()) {
      case EntryType::Directory: rel += "/"; break;
      case EntryType::Symlink: rel += "@"; break;
      case EntryType::Other: rel += "?"; break;
      case EntryType::File: break;
    }
    out += rel + "\n";
  }
  return out;
}

TEST(Walk, OrderHiddenLinksAndSkippedNames) {
  TempTree t;
  t.file(".env");
  t.file("a/z.txt");
  t.file("a.txt");
  t.file("a0");
  t.file("B.txt");
  t.file("Zeta");
  t.file("_x");
  t.file("alpha");
  t.file("\xC3\xA9t\xC3\xA9");  // bytes above 0x7F sort after every ASCII name
  t.file("node_modules/pkg/index.js");
  t.file("Node_Modules/f");
  t.file(".git/config");
  t.file(".github/ci.yml");
  t.file(".gitignore");
  t.file("sub/.qor/x");
  t.file("sub/dist");     // a file with a skipped name
  t.file("sub/dist-old");
  t.file("sub/builds");
  t.file("sub/Build/f");
  t.file("sub/build");
  t.file("sub/vendor/v");
  t.file("sub/.next/n");
  t.file("sub/.cache/c");
  t.file("sub/$recycle.bin/r");
  t.file("sub/$RECYCLE.BIN/r");
  t.file("sub/system volume information/s");
  t.file("sub/System Volume Information/s");
  t.link("a", "link_dir");
  t.link("a.txt", "link_file");
  t.link("missing", "dangling");
  ::mkfifo(t.at("pipe").c_str(), 0644);
  // Names compare bytewise within each directory, with a name that is a prefix first, so a and its
  // contents precede a.txt, and uppercase sorts before '_' and lowercase. Skipped names match
  // exactly: node_modules, .git and the file sub/dist go, but Node_Modules, .github and Build
  // stay.
  EXPECT_EQ(walk_lines(t.path(), t.path()),
            ".\n"
            ".env\n"
            ".github/\n"
            ".github/ci.yml\n"
            ".gitignore\n"
            "B.txt\n"
            "Node_Modules/\n"
            "Node_Modules/f\n"
            "Zeta\n"
            "_x\n"
            "a/\n"
            "a/z.txt\n"
            "a.txt\n"
            "a0\n"
            "alpha\n"
            "dangling@\n"
            "link_dir@\n"
            "link_file@\n"
            "pipe?\n"
            "sub/\n"
            "sub/$RECYCLE.BIN/\n"
            "sub/$RECYCLE.BIN/r\n"
            "sub/Build/\n"
            "sub/Build/f\n"
            "sub/System Volume Information/\n"
            "sub/System Volume Information/s\n"
            "sub/builds\n"
            "sub/dist-old\n"
            "\xC3\xA9t\xC3\xA9\n");
}

TEST(Walk, StartIsAlwaysProducedAndWalked) {
  TempTree t;
  t.file("dist/a.js");
  t.file("dist/dist/b.js");
  t.file("dist/build");
  t.file("one.txt");
  // The start keeps its own name even though it is a skipped one, while dist/dist and dist/build
  // inside it are left out; a file start yields just that file.
  EXPECT_EQ(walk_lines(t.at("dist"), t.path()), "dist/\ndist/a.js\n");
  EXPECT_EQ(walk_lines(t.at("one.txt"), t.path()), "one.txt\n");
  // A start that vanished yields one error item.
  EXPECT_EQ(walk_lines(t.at("gone"), t.path()), "!error\n");
}

TEST(Walk, SkippedNameTable) {
  const std::pair<const char*, bool> cases[] = {
      {".git", true}, {".qor", true}, {"dist", true}, {"build", true}, {".next", true},
      {".cache", true}, {"vendor", true}, {"node_modules", true}, {"$recycle.bin", true},
      {"system volume information", true}, {"/w/a/node_modules", true},
      {"Build", false}, {".github", false}, {".gitignore", false}, {"dist-old", false},
      {"builds", false}, {"Node_Modules", false}, {"$RECYCLE.BIN", false}, {"", false},
      {".", false}, {"..", false}, {"node_modules/x", false},
  };
  // Only the last component counts and the match is case-sensitive: "/w/a/node_modules" is
  // skipped, "node_modules/x", "", "." and ".." are not.
  for (const auto& [path, skipped] : cases) EXPECT_EQ(is_skipped_name(path), skipped) << path;

  TempTree t;
  t.file("dist/x");
  t.file("dist2");
  // The start itself is walked even when its name is one the walk leaves out.
  EXPECT_EQ(walk_lines(t.at("dist"), t.at("dist")), ".\nx\n");
  // Below the start, the skipped name is left out and a longer name is not.
  EXPECT_EQ(walk_lines(t.path(), t.path()), ".\ndist2\n");
}

TEST(Walk, UnreadableDirectoryIsAnErrorItemAndTheWalkGoesOn) {
  TempTree t;
  t.file("a/secret.txt");
  t.file("b.txt");
  t.file("c/d.txt");
  t.mode("a", 0000);
  const std::string root = t.path();
  // Run through run_unprivileged because a privileged process would read the mode-0000 directory
  // anyway; a/ is listed, its listing fails as one error item, and the siblings follow.
  const std::string out = run_unprivileged([&] { return walk_lines(root, root); });
  EXPECT_EQ(out, ".\na/\n!error\nb.txt\nc/\nc/d.txt\n");
}

TEST(Walk, EntryMetadataAndOpenDoNotFollowLinks) {
  TempTree t;
  t.file("f.txt", "hello");
  t.link("f.txt", "l");
  Walker w(t.path());
  int seen = 0;
  while (w.next()) {
    ASSERT_FALSE(w.is_error());
    if (w.path() == t.at("f.txt")) {
      struct stat st;
      // w.stat on the link reports the link itself (S_ISLNK below), and open_listed_file opens by
      // name relative to the parent descriptor, refusing the link.
      ASSERT_EQ(w.stat(st), 0);
      EXPECT_EQ(st.st_size, 5);
      Fd fd = open_listed_file(w.parent_fd(), w.name_at_parent());
      ASSERT_TRUE(fd.valid());
      char buf[8];
      EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 5);
      ++seen;
    } else if (w.path() == t.at("l")) {
      struct stat st;
      ASSERT_EQ(w.stat(st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_FALSE(open_listed_file(w.parent_fd(), w.name_at_parent()).valid());
      ++seen;
    }
  }
  // Both entries must have been seen, so neither check can pass by being skipped.
  EXPECT_EQ(seen, 2);
}

// ---- ignore rules ----

TEST(WalkIgnore, GitignoreCountsOnlyInsideARepository) {
  TempTree t;
  t.file("plain/.gitignore", "*.log\n");
  t.file("plain/.ignore", "*.tmp\n");
  t.file("plain/a.log");
  t.file("plain/a.tmp");
  t.file("plain/a.txt");
  // Without a repository only .ignore applies: a.tmp is gone, a.log stays; creating .git makes the
  // .gitignore hide a.log as well.
  EXPECT_EQ(walk_lines(t.at("plain"), t.path()),
            "plain/\nplain/.gitignore\nplain/.ignore\nplain/a.log\nplain/a.txt\n");
  t.dir("plain/.git");
  EXPECT_EQ(walk_lines(t.at("plain"), t.path()), "plain/\nplain/.gitignore\nplain/.ignore\nplain/a.txt\n");
}

TEST(WalkIgnore, AncestorsOfTheStartCount) {
  TempTree t;
  t.dir("repo/.git");
  t.file("repo/.gitignore", "secret.txt\n/top-only\n");
  t.file("repo/ws/src/secret.txt");
  t.file("repo/ws/src/top-only");
  t.file("repo/ws/src/keep.txt");
  t.file("repo/ws/secret.txt");
  // Anchored rules of an ancestor are matched against the path below it.
  EXPECT_EQ(walk_lines(t.at("repo/ws"), t.at("repo/ws")), ".\nsrc/\nsrc/keep.txt\nsrc/top-only\n");
  // A .gitignore above the repository's top does not apply.
  TempTree u;
  u.file(".gitignore", "*.txt\n");
  u.dir("inner/.git");
  u.file("inner/a.txt");
  u.file("outer.txt");
  EXPECT_EQ(walk_lines(u.at("inner"), u.path()), "inner/\ninner/a.txt\n");
  // ...nor does an outer repository's .gitignore inside a nested one.
  u.dir(".git");
  // Once u is a repository its *.txt hides outer.txt, but inner/a.txt stays because inner is a
  // repository of its own.
  EXPECT_EQ(walk_lines(u.path(), u.path()), ".\n.gitignore\ninner/\ninner/a.txt\n");
}

TEST(WalkIgnore, KindsNearestDirectoryAndNegation) {
  TempTree t;
  t.dir(".git");
  t.file(".ignore", "!keep.log\n");
  t.file("d/.gitignore", "*.log\n");
  t.file("d/keep.log");
  t.file("d/drop.log");
  t.file("d/e/.gitignore", "!again.log\n");
  t.file("d/e/again.log");
  t.file("d/e/other.log");
  t.file("UP/.ignore", "README\n");
  t.file("UP/readme");
  t.file("UP/README");
  t.file(".env");
  // keep.log survives although the nearer d/.gitignore ignores *.log, so the root .ignore's
  // negation wins; in d/e the nearer "!again.log" brings back only again.log, and README in
  // UP/.ignore does not match readme.
  EXPECT_EQ(walk_lines(t.path(), t.path()),
            ".\n.env\n.ignore\nUP/\nUP/.ignore\nUP/readme\n"
            "d/\nd/.gitignore\nd/e/\nd/e/.gitignore\nd/e/again.log\nd/keep.log\n");
}

TEST(WalkIgnore, ExcludeFileAndGitFile) {
  TempTree t;
  t.file("main/.git/info/exclude", "*.o\n");
  t.file("main/x.o");
  t.file("main/x.c");
  t.file("main/.gitignore", "!keep.o\n");
  t.file("main/keep.o");
  // info/exclude hides x.o, the .gitignore negation brings back keep.o, and the .git directory
  // itself is skipped.
  EXPECT_EQ(walk_lines(t.at("main"), t.at("main")), ".\n.gitignore\nkeep.o\nx.c\n");
  // A worktree-style .git file naming the git directory elsewhere.
  t.file("gitdirs/wt/info/exclude", "*.tmp\n");
  t.file("wt/.git", "gitdir: ../gitdirs/wt\n");
  t.file("wt/a.tmp");
  t.file("wt/a.txt");
  // The .git file's gitdir path is taken relative to wt, so gitdirs/wt/info/exclude hides a.tmp.
  EXPECT_EQ(walk_lines(t.at("wt"), t.at("wt")), ".\na.txt\n");
}

TEST(WalkIgnore, IgnoredDirectoriesAreNotEntered) {
  TempTree t;
  t.file(".ignore", "gen/\nout\n");
  t.file("gen/.ignore", "!*\n");
  t.file("gen/a.c");
  t.file("src/gen");  // a file: "gen/" is for directories only
  t.file("src/out");
  // gen is never entered, so its own "!*" is never read; src/gen is a file and stays, while out,
  // without a slash, hides the file src/out too.
  EXPECT_EQ(walk_lines(t.path(), t.path()), ".\n.ignore\nsrc/\nsrc/gen\n");
}

TEST(WalkIgnore, UnreadableAncestorIgnoreFileIsOneErrorItemFirst) {
  TempTree t;
  t.file(".ignore", "*.log\n");
  t.file("ws/a.log");
  t.file("ws/a.txt");
  t.file("ws/sub/.ignore", "*.txt\n");
  t.file("ws/sub/b.txt");
  t.file("ws/sub/c.md");
  t.mode(".ignore", 0000);
  t.mode("ws/sub/.ignore", 0000);
  const std::string start = t.at("ws");
  const std::string base = t.path();
  // Above the start: one error item, then the walk without those rules;
  // inside the tree: silently without the unreadable file's rules.
  EXPECT_EQ(run_unprivileged([&] { return walk_lines(start, base); }),
            "!error\nws/\nws/a.log\nws/a.txt\nws/sub/\nws/sub/.ignore\nws/sub/b.txt\nws/sub/c.md\n");
  // A line that cannot be parsed above the start is reported too; the
  // other lines apply.
  t.mode(".ignore", 0644);
  t.mode("ws/sub/.ignore", 0644);
  t.file(".ignore", "a[.txt\n*.log\n");
  // With the bad line reported, *.log still applies and a.log is gone; ws/sub/.ignore, readable
  // again, now hides b.txt.
  EXPECT_EQ(walk_lines(start, base), "!error\nws/\nws/a.txt\nws/sub/\nws/sub/.ignore\nws/sub/c.md\n");
}

// ---- scope resolution ----

TEST(ResolveScope, Table) {
  TempTree t;
  t.file("src/lib/a.c");
  t.file("f");
  t.file("my dir/~x");
  t.dir("dist");
  t.link("src", "lnk");
  t.link(t.at("src"), "src/abs");
  t.link(t.path(), "rootlink");
  const std::string R = t.path();
  const std::string trav = "scope harus berupa path relatif tanpa traversal";
  const std::string link = "scope mengandung symbolic link";
  struct Case {
    std::string root, scope;
    std::string want_scope;  // on success
    std::string want_error;  // prefix of the message on failure
  } cases[] = {
      {R, "", R, ""},
      {R, ".", R, ""},
      {R, "./", R, ""},
      {R, "src/", R + "/src", ""},
      {R, "src//lib", R + "/src/lib", ""},
      {R, "src/./lib/", R + "/src/lib", ""},
      {R, "f", R + "/f", ""},
      {R, "my dir/~x", R + "/my dir/~x", ""},
      {R + "/rootlink", "src", R + "/src", ""},
      {R + "/./src/..", "dist", R + "/dist", ""},
      {"/", "tmp", "/tmp", ""},
      {R, "/etc", "", trav},
      {R, R + "/src", "", trav},
      {R, "../x", "", trav},
      {R, "src/../src", "", trav},
      {R, "missing/../x", "", "scope tidak dapat dibuka: No such file or directory (os error 2)"},
      {R, "lnk", "", link},
      {R, "lnk/lib", "", link},
      {R, "src/abs/lib", "", link},
      {R, "f/x", "", "scope tidak dapat dibuka: Not a directory (os error 20)"},
      {R, "nope", "", "scope tidak dapat dibuka: No such file or directory (os error 2)"},
      {R, std::string("sr\0c", 4), "", "scope tidak dapat dibuka: file name contained an unexpected NUL byte"},
      {R + "/f", ".", "", "root bukan direktori"},
      {R + "/none", ".", "", "root tidak dapat dibuka: No such file or directory (os error 2)"},
      {R + std::string("\0x", 2), ".", "", "root tidak dapat dibuka: file name contained an unexpected NUL byte"},
      {"", ".", "", "root tidak dapat dibuka: No such file or directory (os error 2)"},
      {R + "/none", "/etc", "", "root tidak dapat dibuka: "},
  };
  // Root links and dot segments resolve to R in the result, so "/" is the only root expected back
  // unchanged.
  for (const auto& c : cases) {
    auto r = resolve_scope(c.root, c.scope);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.root << " | " << c.scope << ": " << r.error();
      EXPECT_EQ(r->root, c.root == "/" ? "/" : R);
      EXPECT_EQ(r->scope, c.want_scope);
    } else {
      ASSERT_FALSE(r.ok()) << c.root << " | " << c.scope;
      // rfind at position 0 is a prefix test; a message ending in a space is only a prefix, since
      // the operating system's text after it is not pinned.
      EXPECT_EQ(r.error().rfind(c.want_error, 0), 0u) << c.scope << ": " << r.error();
      if (c.want_error.back() != ' ') {
        EXPECT_EQ(r.error(), c.want_error);
      }
    }
  }
}

TEST(ResolveScope, PathsCompareByComponent) {
  EXPECT_TRUE(path_within("/w/a", "/w/a"));
  EXPECT_TRUE(path_within("/w/a", "/w/a/b"));
  // Comparison is by whole component, so /w/ab is not within /w/a.
  EXPECT_FALSE(path_within("/w/a", "/w/ab"));
  EXPECT_TRUE(path_within("/", "/x"));
  // With "/" as base, the relative path has no leading slash.
  EXPECT_EQ(path_below("/", "/x/y"), "x/y");
  EXPECT_EQ(path_below("/w", "/w/x"), "x");
}

}  // namespace
}  // namespace qn
