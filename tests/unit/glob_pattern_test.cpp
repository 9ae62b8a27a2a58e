#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pattern/glob.h"

namespace qn {
namespace {

struct MatchCase {
  const char* glob;
  const char* path;
  bool match;
};

// A generated host pattern in a dialect: ignore files have no braces, so
// there the pieces of a group stand in a row.
std::string in_dialect(std::string pat, bool ignore) {
  if (ignore) {
    for (char& c : pat) c = c == '{' || c == '}' || c == ',' ? '*' : c;
  }
  return pat;
}

TEST(GlobPattern, HostSyntaxTable) {
  const MatchCase cases[] = {
      // `*` and `?` cross "/".
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", true},
      {"*.rs", "src/main.rsx", false},
      {"*.RS", "a.rs", false},
      {"src/*", "src/a/b.rs", true},
      {"src/*.rs", "src/a/b.rs", true},
      {"a?c", "a/c", true},
      {"a?c", "abbc", false},
      {"?", "\xC3\xA9", true},  // one scalar value, two bytes
      {"??", "\xC3\xA9", false},
      // Whole-path matching.
      {"main.rs", "main.rs", true},
      {"main.rs", "src/main.rs", false},
      {"ain.rs", "main.rs", false},
      {"", "", true},
      {"", "a", false},
      // `**` as whole components.
      {"**/main.rs", "main.rs", true},
      {"**/main.rs", "src/main.rs", true},
      {"**/main.rs", "a/b/c/main.rs", true},
      {"**/main.rs", "xmain.rs", false},
      {"**/*", "a", true},
      {"**/*", "a/b/c", true},
      {"**", "a/b", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "b/x", false},
      {"a**/b", "ax/y/b", true},
      {"**/a/**/*.h", "x/a/b/c.h", true},
      {"**/a/**/*.h", "a/c.h", true},
      {"**/a/**/*.h", "xa/c.h", false},
      // Classes.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[!abc].txt", "d.txt", true},
      {"[!abc].txt", "a.txt", false},
      {"[^abc].txt", "d.txt", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[*?]", "?", true},
      {"[*?]", "a", false},
      {"[/]", "/", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"[\\]]", "]", true},
      // Alternatives; empty branches are no choice.
      {"*.{rs,toml}", "Cargo.toml", true},
      {"*.{rs,toml}", "a/b.rs", true},
      {"*.{rs,toml}", "a.md", false},
      {"x{,y}z", "xyz", true},
      {"x{,y}z", "xz", false},
      {"x{}z", "xz", false},
      {"{**/,}main.c", "src/main.c", true},
      {"{a,b}{c,d}", "bd", true},
      {"a,b", "a,b", true},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\{a\\}", "{a}", true},
      // Paths with bytes that are not UTF-8.
      {"*", "a\xFF" "b", true},
      {"a?b", "a\xFF" "b", true},
      {"a\xFF" "b", "a\xFF" "b", true},  // the same ill-formed byte
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_TRUE(g.ok()) << c.glob << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.match) << "glob " << c.glob << " path " << c.path;
    EXPECT_EQ(g->matches_slow(c.path), c.match) << "slow: glob " << c.glob << " path " << c.path;
  }
}

TEST(GlobPattern, ErrorsNameTheGlobAndTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {"[", "unclosed character class"},
      {"a[bc", "unclosed character class"},
      {"[]", "unclosed character class"},
      {"[!]", "unclosed character class"},
      {"[z-a]", "invalid range"},
      {"{a,b", "unclosed alternatives"},
      {"a}", "'}' without an opening '{'"},
      {"{a,{b}}", "nested alternatives"},
      {"abc\\", "dangling '\\'"},
  };
  for (const auto& [glob, kind] : cases) {
    auto g = Glob::compile(glob);
    ASSERT_FALSE(g.ok()) << glob;
    const std::string prefix = std::string("error parsing glob '") + glob + "': ";
    EXPECT_EQ(g.error().rfind(prefix, 0), 0u) << g.error();
    EXPECT_NE(g.error().find(kind), std::string::npos) << g.error();
  }
}

TEST(GlobPattern, IgnoreDialectTable) {
  const MatchCase cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "d/a.log", false},  // `*` stays inside one component
      {"a?c", "a/c", false},
      {"a[/]c", "a/c", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a**b", "axb", true},
      {"a**b", "a/b", false},
      {"**", "a/b", true},
      {"[[:digit:]]x", "7x", true},
      {"[[:digit:]]x", "ax", false},
      {"[[:alpha:][:digit:]]", "Q", true},
      {"[z-a]b", "b", false},  // a reversed range holds only its first end
      {"[z-a]", "z", true},
      {"[z-ab]", "b", true},
      {"\\#x", "#x", true},
      {"\xFF", "\xFF", true},  // bytes, not scalar values
      {"?", "\xC3\xA9", false},
      // "[" and ":" are plain members unless "[:" ends in ":]" (git's reading).
      {"[[:a]", "a", true},
      {"[[:a]", "[", true},
      {"[[:a]", ":", true},
      {"[[:a]", "b", false},
      {"[[:]]", "[]", true},
      {"[[:]]", ":]", true},
      {"[[:]]", "[", false},
      {"[[:-z]", "a", true},
      {"[[:-z]", "-", false},
      {"**\\/x", "a/x", true},  // before an escaped "/" a whole-component `**` crosses "/"
      {"**\\/x", "a/b/x", true},
      {"**\\/x", "x", false},
      {"x[[:space:]]", "x\t", true},
      {"x[[:space:]]", "x\r", true},
      {"x[[:space:]]", "x\v", false},
      {"x[[:space:]]", "x\f", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile_ignore(c.glob);
    ASSERT_TRUE(g.ok()) << c.glob << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.match) << "glob " << c.glob << " path " << c.path;
    EXPECT_EQ(g->matches_slow(c.path), c.match) << "slow: glob " << c.glob << " path " << c.path;
  }
  // In an anchored pattern a `**` right after the literal head is taken as
  // a whole component, as git does.
  auto head = Glob::compile_ignore("a**/b", true);
  ASSERT_TRUE(head.ok());
  for (const char* p : {"ab", "a/b", "ax/y/b"}) EXPECT_TRUE(head->matches(p)) << p;
  EXPECT_FALSE(head->matches("ac"));
  auto plain = Glob::compile_ignore("a**/b");
  EXPECT_FALSE(plain->matches("ab"));
  EXPECT_TRUE(plain->matches("ax/b"));
  EXPECT_FALSE(plain->matches("ax/y/b"));
  EXPECT_FALSE(Glob::compile_ignore("a[b").ok());
  EXPECT_FALSE(Glob::compile_ignore("[[:nope:]]").ok());
  EXPECT_FALSE(Glob::compile_ignore("[[:digit:]").ok());
  EXPECT_FALSE(Glob::compile_ignore("x\\").ok());
}

// The fast strategies, the bit-parallel simulation and the set simulation
// must agree on every pattern and path over a small alphabet.
TEST(GlobPattern, StrategiesAgreeOnGeneratedInputs) {
  std::mt19937 rng(1234);
  const std::string pattern_atoms[] = {"a", "b", "/", "*", "**/", "/**", "?", "[ab]", "[!a]", "{a,b/}", "{,a}"};
  const char path_chars[] = {'a', 'b', '/', 'c'};
  for (int round = 0; round < 3000; ++round) {
    std::string pat;
    const int atoms = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < atoms; ++k) pat += pattern_atoms[rng() % std::size(pattern_atoms)];
    for (bool ignore : {false, true}) {
      if (ignore && pat.find('{') != std::string::npos) continue;
      auto g = ignore ? Glob::compile_ignore(pat) : Glob::compile(pat);
      ASSERT_TRUE(g.ok()) << pat;
      for (int p = 0; p < 20; ++p) {
        std::string path;
        const int len = static_cast<int>(rng() % 7);
        for (int k = 0; k < len; ++k) path.push_back(path_chars[rng() % 4]);
        ASSERT_EQ(g->matches(path), g->matches_slow(path)) << (ignore ? "ignore " : "host ") << pat << " on " << path;
      }
    }
  }
}

// Larger generated patterns: alternatives that share heads and tails, many
// literal continuations of one node, runs of stars, `?` and `**/`. The
// compiler rewrites all of these; the pattern taken literally must agree.
TEST(GlobPattern, RewrittenPatternsAgreeWithPlainSimulation) {
  std::mt19937 rng(4321);
  const std::string atoms[] = {"a", "b", "c", "d", "e", "/", "*", "**", "**/", "?", "[a-c]", "[!b]", "\\*", "\xC3\xA9"};
  const char path_chars[] = {'a', 'b', 'c', 'd', 'e', '/', '*'};
  auto seq = [&](int max_atoms) {
    std::string s;
    for (int k = 0, n = static_cast<int>(rng() % max_atoms); k < n; ++k) s += atoms[rng() % std::size(atoms)];
    return s;
  };
  for (int round = 0; round < 1500; ++round) {
    // Branches built from a shared head and tail and a varying middle; every
    // other round large enough for the set simulation (over 63 positions).
    const int w = round % 2 ? 3 : 9;
    const std::string head = rng() % 2 ? seq(w) : "", tail = rng() % 2 ? seq(w) : "";
    std::string pat = seq(w) + "{";
    for (int b = 0, n = 1 + static_cast<int>(rng() % (3 * w)); b < n; ++b) pat += (b ? "," : "") + head + seq(w) + tail;
    pat += '}';
    pat += seq(4);
    for (bool ignore : {false, true}) {
      const std::string p = in_dialect(pat, ignore);
      auto g = ignore ? Glob::compile_ignore(p, rng() % 2 == 0) : Glob::compile(p);
      ASSERT_TRUE(g.ok()) << p;
      for (int k = 0; k < 25; ++k) {
        std::string path;
        for (int n = static_cast<int>(rng() % (3 * w + 4)); n > 0; --n) path.push_back(path_chars[rng() % std::size(path_chars)]);
        ASSERT_EQ(g->matches(path), g->matches_slow(path)) << (ignore ? "ignore " : "host ") << p << " on " << path;
      }
    }
  }
}

// Steps are dropped once the rest of the path lacks a unit they need. Paths
// drawn from part of the pattern's alphabet make that happen at every
// point: at the start, after a held star, inside tables and alternatives,
// behind classes and `?`, and for units written with an escape or as UTF-8.
TEST(GlobPattern, DroppingHopelessStepsKeepsEveryMatch) {
  std::mt19937 rng(777);
  const std::string atoms[] = {"a", "b", "c", "d", "e", "f", "/", "*", "*", "**/", "?", "[a-c]", "[!d]", "\\e",
                               "\xC3\xA9"};
  const std::string path_units[] = {"a", "b", "c", "d", "e", "f", "/", "\xC3\xA9", "\xFF"};
  for (int round = 0; round < 500; ++round) {
    // Many branches over few units: large enough for the set simulation,
    // with tables of literal continuations and held stars. Every other
    // round the branches open with one of many letters, so that a node has
    // more continuations than are filed one by one.
    const bool wide = round % 2;
    auto letter = [&] { return std::string(1, static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 26)); };
    std::string pat = rng() % 2 ? "*" : "";
    pat += '{';
    for (int b = 0, n = 4 + static_cast<int>(rng() % 40); b < n; ++b) {
      if (b) pat += ',';
      if (wide) pat += letter();
      for (int k = 0, len = 1 + static_cast<int>(rng() % 6); k < len; ++k) pat += atoms[rng() % std::size(atoms)];
    }
    pat += '}';
    if (rng() % 2) pat += atoms[rng() % 7];
    for (bool ignore : {false, true}) {
      const std::string p = in_dialect(pat, ignore);
      auto g = ignore ? Glob::compile_ignore(p, rng() % 2 == 0) : Glob::compile(p);
      ASSERT_TRUE(g.ok()) << p;
      for (int k = 0; k < 30; ++k) {
        const unsigned allowed = static_cast<unsigned>(rng()) | 1u;  // which units this path may use
        std::string path;
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
          const std::size_t u = rng() % std::size(path_units);
          path += wide && rng() % 2 ? letter() : allowed >> u & 1 ? path_units[u] : path_units[0];
        }
        ASSERT_EQ(g->matches(path), g->matches_slow(path)) << (ignore ? "ignore " : "host ") << p << " on " << path;
      }
    }
  }
}

// Alternatives made of single units between stars, with what stands before
// and after the group: a head and a tail anchored at the path's ends, units
// that must occur in order in between. Forty branches that need a "Q" make
// each pattern large enough for that form and match none of the paths.
TEST(GlobPattern, OrderedAlternativesTable) {
  auto many = [](std::string before, const char* branches, const char* after) {
    before += '{';
    before += branches;
    for (int k = 0; k < 40; ++k) before += ",*Q*Q*";
    return before + "}" + after;
  };
  const struct {
    std::string glob;
    std::vector<std::pair<const char*, bool>> paths;
  } cases[] = {
      {many("", "*a*b*", ""), {{"xaxb", true}, {"ab", true}, {"a/b", true}, {"ba", false}, {"", false}}},
      // Files of one directory after another: each directory is its own.
      {many("", "*a*b*", ""),
       {{"ab/x", true}, {"ab/y", true}, {"ba/x", false}, {"ba/y", false}, {"a/xb", true}, {"a/xc", false}, {"b/a", false},
        {"x/ab", true}, {"x/ba", false}, {"x/bab", true}}},
      // Shared heads: the first alternative that carries through decides.
      {many("", "*a*b*c*,*a*b*d*,*a*c*", ""), {{"acb", true}, {"abd", true}, {"adb", false}, {"bca", false}}},
      {many("s", "*a*b*", ""), {{"sab", true}, {"s/a/b", true}, {"xsab", false}, {"sba", false}, {"s", false}}},
      {many("s*x", "*a*", ""), {{"sxa", true}, {"s/x/a", true}, {"sax", false}}},
      {many("*p*", "*a*", ""), {{"pa", true}, {"ap", false}}},
      {many("", "*a*b", "*.c"), {{"ab.c", true}, {"a/b/x.c", true}, {"a.cb", false}, {"ab.cx", false}, {"b.c", false}}},
      {many("", "*a*", "x*y*"), {{"axy", true}, {"ayx", false}, {"xay", false}}},
      // Head and tail never share a unit.
      {many("aba*", "*", "*aba"), {{"abaaba", true}, {"abaxaba", true}, {"aba", false}, {"ababa", false}}},
      {many("ab", "*x*", "*ba"), {{"abxba", true}, {"abxa", false}, {"abba", false}}},
      {many("", "*?*z*", ""), {{"az", true}, {"z", false}}},
      // A branch without a star of its own at the start is anchored there.
      {many("", "a*b*,*c*", ""), {{"ab", true}, {"xc", true}, {"xab", false}}},
      {many("", "*[a-c]*[!a]*", ""), {{"ab", true}, {"a/", true}, {"aa", false}, {"ca", false}}},
      {many("", "*\xC3\xA9*[\xC3\xA9-\xC3\xAA]*", ""),
       {{"\xC3\xA9\xC3\xAA", true}, {"\xC3\xA9" "e", false}, {"\xC3\xA9", false}}},
      {many("", "*?*\xC3\xA9*", ""), {{"\xFF\xC3\xA9", true}, {"\xC3\xA9", false}}},
      {many("", "*\\**\\?*", ""), {{"x*y?", true}, {"x?y*", false}}},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_TRUE(g.ok()) << c.glob;
    for (const auto& [path, match] : c.paths) {
      EXPECT_EQ(g->matches(path), match) << c.glob.substr(0, 40) << " on " << path;
      EXPECT_EQ(g->matches_slow(path), match) << c.glob.substr(0, 40) << " on " << path;
    }
  }
  // Paths of 64K units and more find units without the per-path rows.
  const std::string far(70000, 'x');
  const struct {
    std::string glob, path;
    bool match;
  } long_paths[] = {
      {many("", "*a*[b-c]*?*", ""), far + "a" + far + "c" + far + "\xC3\xA9", true},
      {many("", "*a*[b-c]*?*", ""), far + "c" + far + "a", false},
      {many("", "*a*b", "*x"), far + "ab" + far, true},
      {many("", "*a*b", "*y"), far + "ab" + far, false},
      {many("", "*a*b", "*xb"), far + "a" + far + "xb", false},
      {many("", "*a*b", "*xb"), far + "ab" + far + "xb", true},
  };
  for (const auto& c : long_paths) {
    auto g = Glob::compile(c.glob);
    ASSERT_TRUE(g.ok()) << c.glob;
    EXPECT_EQ(g->matches(c.path), c.match) << c.glob.substr(0, 40) << " on " << c.path.size() << " units";
  }
}

// Random alternatives of units between stars around a group with a head,
// middles and a tail of its own (a branch without a star of its own where
// the stars around the group allow it); some rounds break the form
// somewhere (two units in a row, `**/`, a branch anchored at an end), which
// leaves it. Every other round the units are mostly wider literals and
// classes. The ignore dialect reads the same pieces in a row. Every answer
// must be the pattern's taken literally.
TEST(GlobPattern, OrderedAlternativesAgreeWithPlainSimulation) {
  std::mt19937 rng(31337);
  const std::string units[] = {"a", "b", "c", "/", "?", "[a-c]", "[!b]", "\xC3\xA9", "[\xC3\xA9-\xC3\xAA]", "\\*"};
  const std::string path_units[] = {"a", "b", "c", "/", "\xC3\xA9", "\xC3\xAA", "*", "\xFF", "x", "\xC4\x80", "\xC4\x85"};
  // Every other round also draws from hundreds of wider literals and
  // classes (from U+0100), more than fit one byte each in the tree.
  bool wide = false;
  auto wide_unit = [&](std::uint32_t k) {
    std::string s;
    s += static_cast<char>(0xC4 + k / 64);
    s += static_cast<char>(0x80 + k % 64);
    return s;
  };
  auto unit = [&] {
    if (!wide || rng() % 3 == 0) return units[rng() % std::size(units)];
    const std::uint32_t k = rng() % 150;
    if (rng() % 2) return wide_unit(k);
    std::string cls = "[";
    cls += wide_unit(k / 8);
    cls += '-';
    cls += wide_unit(k / 8 + rng() % 8);
    return cls + "c]";
  };
  auto some = [&](int most) {
    std::string s;
    for (int n = static_cast<int>(rng() % (most + 1)); n > 0; --n) s += unit();
    return s;
  };
  for (int round = 0; round < 600; ++round) {
    // Broken: the form is broken somewhere; loose: branches may lack the
    // star at either end where the group has none next to it.
    const bool broken = round % 5 == 4, loose = round % 7 == 3;
    wide = round % 2;
    // Before the group: a head, then maybe a star, middles and a unit that
    // the branches' first piece joins; after it the same the other way.
    const std::string head = some(2), tail = some(2);
    const bool star_before = rng() % 2, star_after = rng() % 2;
    const std::string joins_before = star_before && rng() % 2 ? unit() : "";
    const std::string joins_after = star_after && rng() % 2 ? unit() : "";
    std::string pat = head;
    if (star_before) {
      pat += '*';
      for (int n = static_cast<int>(rng() % 3); n > 0; --n) pat += unit() + "*";
      pat += joins_before;
    }
    pat += '{';
    // Some rounds of single-byte units hold more alternatives than the walk
    // keeps waiting before it reads them in groups, longer ones so that not
    // every path matches.
    const bool many = !wide && round % 4 == 2;
    const int least = wide ? 80 : many ? 150 : 20;
    for (int b = 0, n = least + static_cast<int>(rng() % 30); b < n; ++b) {
      if (b) pat += ',';
      if (star_before && star_after && joins_before.empty() && joins_after.empty() && rng() % 8 == 0) {
        pat += rng() % 2 ? unit() : "";  // no star of its own
        continue;
      }
      if (!joins_before.empty() || (!star_before && !loose) || rng() % 4) pat += '*';
      for (int k = 0, len = (many ? 4 : 1) + static_cast<int>(rng() % 4); k < len; ++k) {
        if (k) pat += '*';
        pat += unit();
      }
      if (!joins_after.empty() || (!star_after && !loose) || rng() % 4) pat += '*';
    }
    pat += '}';
    if (star_after) {
      pat += joins_after + "*";
      for (int n = static_cast<int>(rng() % 3); n > 0; --n) pat += unit() + "*";
    }
    pat += tail;
    if (broken) {
      const std::size_t at = rng() % (pat.size() + 1);
      if (at == pat.size() || pat[at] == '*') pat.insert(at, rng() % 2 ? "**/" : "ab");
    }
    // The same alternatives but the first.
    auto other = Glob::compile(pat.substr(0, pat.find('{') + 1) + pat.substr(pat.find(',') + 1));
    for (bool ignore : {false, true}) {
      const std::string p = in_dialect(pat, ignore);
      auto g = ignore ? Glob::compile_ignore(p, rng() % 2 == 0) : Glob::compile(p);
      ASSERT_TRUE(g.ok()) << p;
      auto piece = [&](int most) {
        std::string s;
        for (int n = static_cast<int>(rng() % (most + 1)); n > 0; --n) s += path_units[rng() % std::size(path_units)];
        return s;
      };
      // Files of a few directories in a row (a directory is read once for
      // the files below it), with stray paths and the files of the same
      // directory for another pattern in between; every other directory
      // holds the units of the one before in another order.
      std::vector<std::string> dir_units;
      for (int d = 0; d < 6; ++d) {
        if (d % 2 == 0) {
          dir_units.clear();
          for (int n = static_cast<int>(rng() % 9); n > 0; --n) dir_units.push_back(path_units[rng() % std::size(path_units)]);
        } else {
          std::shuffle(dir_units.begin(), dir_units.end(), rng);
        }
        std::string dir;
        for (const std::string& u : dir_units) dir += u;
        dir += '/';
        for (int f = 0; f < 8; ++f) {
          const std::string path = rng() % 8 ? dir + piece(5) : piece(12);
          ASSERT_EQ(g->matches(path), g->matches_slow(path)) << (ignore ? "ignore " : "host ") << p << " on " << path;
          if (other.ok() && rng() % 6 == 0) (void)other->matches(dir + piece(5));
        }
      }
    }
  }
}

// The files of a directory start from the steps that were live after it in
// the file before. Directories of several files each, whose own units are
// drawn from part of the alphabet (so that the steps kept for the directory
// meet files that lack units they need), with the matches of an ignore rule,
// of a second glob and of the same glob elsewhere in between: every answer
// must be the answer of the pattern taken literally.
TEST(GlobPattern, FilesOfOneDirectoryAgreeWithPlainSimulation) {
  std::mt19937 rng(2024);
  const std::string atoms[] = {"a", "b", "c", "d", "e", "/", "*", "*", "*", "**/", "?", "[a-c]", "[!d]", "\\e",
                               "\xC3\xA9"};
  const std::string units[] = {"a", "b", "c", "d", "e", "f", "/", "\xC3\xA9", "\xFF"};
  auto piece = [&](unsigned allowed, int most) {
    std::string s;
    for (int n = static_cast<int>(rng() % most); n > 0; --n) {
      const std::size_t u = rng() % std::size(units);
      s += allowed >> u & 1 ? units[u] : units[0];
    }
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    // Over 63 positions or with tables: the set simulation.
    std::string pat = rng() % 2 ? "*{" : "{";
    for (int b = 0, n = 8 + static_cast<int>(rng() % 40); b < n; ++b) {
      if (b) pat += ',';
      for (int k = 0, len = 1 + static_cast<int>(rng() % 7); k < len; ++k) pat += atoms[rng() % std::size(atoms)];
    }
    pat += '}';
    if (rng() % 2) pat += atoms[rng() % std::size(atoms)];
    auto g = Glob::compile(pat);
    auto other = Glob::compile(pat.substr(0, pat.size() / 2) + "}");
    auto rule = Glob::compile_ignore("*" + atoms[rng() % 5] + "*[a-c]?" + atoms[rng() % 5], rng() % 2 == 0);
    ASSERT_TRUE(g.ok() && rule.ok()) << pat;
    for (int d = 0; d < 4; ++d) {
      const unsigned dir_units = static_cast<unsigned>(rng()) | 1u;
      const std::string dir = piece(dir_units, 14) + "/";
      for (int f = 0; f < 8; ++f) {
        const std::string path = dir + "f" + piece(static_cast<unsigned>(rng()) | 1u, 8);
        ASSERT_EQ(g->matches(path), g->matches_slow(path)) << pat << " on " << path << " (file " << f << ")";
        if (rng() % 4 == 0) (void)rule->matches(path);
        if (other.ok() && rng() % 8 == 0) (void)other->matches(path);
        if (rng() % 8 == 0) {  // a path elsewhere between two files of the directory
          const std::string stray = piece(static_cast<unsigned>(rng()), 10);
          ASSERT_EQ(g->matches(stray), g->matches_slow(stray)) << pat << " on " << stray;
        }
      }
    }
  }
}

// Arbitrary pattern text, syntax characters over-represented: compiling
// never misbehaves, a failure always names the glob, and the matchers agree.
TEST(GlobPattern, ArbitraryPatternTextIsHandled) {
  std::mt19937 rng(99);
  const char alphabet[] = {'*', '?', '[', ']', '{', '}', ',', '!', '^', '-', '\\', '/', ':', 'a', 'b',
                           '\xC3', '\xA9', '\xFF'};
  const char* paths[] = {"", "a", "ab/b", "a-b", "[a]", "{a}", "a\xC3\xA9" "b", "\xFF/a"};
  for (int round = 0; round < 20000; ++round) {
    std::string pat;
    const int len = static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) pat.push_back(alphabet[rng() % std::size(alphabet)]);
    for (bool ignore : {false, true}) {
      auto g = ignore ? Glob::compile_ignore(pat, rng() % 2 == 0) : Glob::compile(pat);
      if (!g.ok()) {
        if (!ignore) {
          ASSERT_EQ(g.error().rfind("error parsing glob '" + pat + "': ", 0), 0u) << g.error();
        }
        continue;
      }
      for (const char* p : paths) ASSERT_EQ(g->matches(p), g->matches_slow(p)) << pat << " on " << p;
    }
  }
}

// Patterns that make a backtracking matcher explode finish at once here; a
// regression to backtracking would hang this test.
TEST(GlobPattern, ManyStarsStayLinear) {
  std::string pat;
  for (int i = 0; i < 40; ++i) pat += "*a";
  pat += "*b";
  const std::string path(5000, 'a');
  auto g = Glob::compile(pat);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->matches(path));
  EXPECT_TRUE(g->matches(path + "b"));
  std::string big;  // more than 63 positions: the set simulation
  for (int i = 0; i < 200; ++i) big += "*a";
  auto g2 = Glob::compile(big);
  ASSERT_TRUE(g2.ok());
  EXPECT_TRUE(g2->matches(path));
  EXPECT_FALSE(g2->matches(path + "b"));
  auto g3 = Glob::compile_ignore(big + "*b");
  ASSERT_TRUE(g3.ok());
  EXPECT_FALSE(g3->matches(path));
}

// Request-sized patterns: thousands of alternatives with stars, 100,000
// literal alternatives, `**/` stacked 2,000 times. Each must give the
// answers of the pattern as written.
TEST(GlobPattern, HugePatternsMatchAsWritten) {
  auto alternatives = [](const char* head, const char* tail, int n) {
    std::string s = "{";
    for (int k = 0; k < n; ++k) {
      if (k) s += ',';
      s += head;
      s += std::to_string(k);
      s += tail;
    }
    return s + "}";
  };
  const std::string stars = alternatives("*w", "*", 4000), literals = alternatives("p", "", 100000);
  std::string dirs;
  for (int k = 0; k < 2000; ++k) dirs += "**/";
  auto s = Glob::compile(stars);
  auto l = Glob::compile(literals);
  auto d = Glob::compile(dirs + "*.txt");
  auto i = Glob::compile_ignore(dirs + "x");
  ASSERT_TRUE(s.ok() && l.ok() && d.ok() && i.ok());
  const struct {
    const Glob& glob;
    const char* path;
    bool match;
  } cases[] = {
      {*s, "src/w3999.c", true}, {*s, "aw17", true},     {*s, "src/wx.c", false},
      {*l, "p99999", true},      {*l, "p100000", false}, {*l, "q1", false},
      {*d, "a.txt", true},       {*d, "a/b/c.txt", true}, {*d, "a/b/c.rs", false},
      {*i, "x", true},           {*i, "a/b/x", true},    {*i, "a/bx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.glob.matches(c.path), c.match) << c.glob.pattern().substr(0, 20) << " on " << c.path;
  for (const char* p : {"w12", "a/w12/b", "wx"}) EXPECT_EQ(s->matches(p), s->matches_slow(p)) << p;
}

}  // namespace
}  // namespace qn
