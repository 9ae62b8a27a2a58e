// The search command end to end on scratch trees: the order of the checks
// that fail it, what a line is and how it is shown, the include filter, walk
// order, the limits at and just past their values, binary files, and
// unreadable files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/search.h"
#include "common/faulty_file_io.h"
#include "common/concat.h"
#include "common/temp_tree.h"

namespace qn {
namespace {

using testing_support::FaultyFileIo;
using testing_support::FileFault;
using testing_support::concat;
using testing_support::run_unprivileged;
using testing_support::TempTree;

// One match as read back from the result document: the reported path, the 1-based line number and
// the shown text. The defaulted equality lets whole vectors of hits be compared in one
// expectation.
struct Hit {
  std::string path;
  std::uint64_t line;
  std::string text;
  bool operator==(const Hit&) const = default;
};

// Failure messages show each hit as path:line:[text]; the brackets make empty text or kept control
// characters visible.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << h.path << ":" << h.line << ":[" << h.text << "]";
}

// `complete` starts false, so a run that fails reads as incomplete with no hits and zero counters.
struct Found {
  bool complete = false;
  std::vector<Hit> hits;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Only root and pattern are set; the cases below change path, include or case_sensitive where they
// need to.
SearchArgs args(const std::string& root, const std::string& pattern) {
  SearchArgs a;
  a.root = root;
  a.pattern = pattern;
  return a;
}

// Runs through the given file layer: the real one by default, a faulty one in the fault cases. The
// document must hold exactly two keys and each match exactly three, so any extra field fails the
// expectation. On failure a failure is recorded and the empty Found is returned.
Found search(const SearchArgs& a, const FileIo& io = real_file_io()) {
  auto out = run_search(a, io);
  EXPECT_TRUE(out.ok()) << out.error();
  Found f;
  if (!out.ok()) return f;
  const JsonValue& d = out->data;
  EXPECT_EQ(d.as_object().size(), 2u);
  f.complete = d.find("complete")->as_bool();
  for (const JsonValue& m : d.find("matches")->as_array()) {
    EXPECT_EQ(m.as_object().size(), 3u);
    f.hits.push_back({m.find("path")->as_string(), m.find("line")->as_number().as_unsigned(),
                      m.find("text")->as_string()});
  }
  f.files = out->files_scanned;
  f.bytes = out->bytes_scanned;
  return f;
}

// "<succeeded>" keeps a run that should have failed readable in the mismatch message.
std::string error_of(const SearchArgs& a) {
  auto out = run_search(a);
  return out.ok() ? "<succeeded>" : out.error();
}

// Each request below has more than one fault, and the expected message names the fault checked
// first: empty pattern before a missing root, scope before the regex, regex before the include
// glob.
TEST(SearchScan, ChecksFailInOrder) {
  TempTree t;
  t.file("a.txt", "x\n");
  const std::string R = t.path();
  SearchArgs empty_and_no_root = args(R + "/missing", "");
  EXPECT_EQ(error_of(empty_and_no_root), "pattern kosong");
  SearchArgs bad_scope = args(R, "(");
  bad_scope.path = "../x";
  EXPECT_EQ(error_of(bad_scope), "scope harus berupa path relatif tanpa traversal");
  // Both the regex and the glob are bad; only the regex is reported.
  SearchArgs bad_both = args(R, "(");
  bad_both.include = "[";
  EXPECT_EQ(error_of(bad_both), "regex tidak valid: regex parse error:\n    (\n    ^\nerror: unclosed group");
  SearchArgs bad_include = args(R, "x");
  bad_include.include = "[";
  // Only the prefix is compared, since the rest of the text comes from the glob parser; rfind at
  // position 0 returning 0 means "starts with".
  EXPECT_EQ(error_of(bad_include).rfind("include glob tidak valid: error parsing glob '[': ", 0), 0u)
      << error_of(bad_include);
  bad_include.include = "a{b";
  EXPECT_EQ(error_of(bad_include).rfind("include glob tidak valid: error parsing glob 'a{b': ", 0), 0u)
      << error_of(bad_include);
  // Look-around, backreferences and oversized programs are all refused at compile time, and the
  // parser's message is passed on after the prefix.
  EXPECT_EQ(error_of(args(R, "a(?<=b)")),
            "regex tidak valid: regex parse error:\n    a(?<=b)\n     ^^^^\nerror: look-around is not supported");
  EXPECT_EQ(error_of(args(R, "(x)\\1")),
            "regex tidak valid: regex parse error:\n    (x)\\1\n       ^^\nerror: backreferences are not supported");
  EXPECT_EQ(error_of(args(R, "a{1000000}")),
            "regex tidak valid: Compiled regex exceeds size limit of 10485760 bytes.");
  // A pattern of spaces is a pattern.
  EXPECT_TRUE(run_search(args(R, "  ")).ok());
}

// Eight files, all scanned by every pattern, the empty one included. CR before LF is stripped, so
// "o$" and "^one$" match. The 300 q's match but are shown trimmed and cut to 240. A lone CR stays
// inside a line. An invalid byte becomes U+FFFD before matching, and case folding covers é/É. No
// pattern spans two lines.
TEST(SearchScan, LinesAndTheirText) {
  TempTree t;
  t.file("crlf.txt", "one\r\ntwo\r\n");
  t.file("gaps.txt", "x\n\nx");
  t.file("long.txt", "    " + std::string(300, 'q') + "\n");
  t.file("spaces.txt", "   \n");
  t.file("ws.txt", "\t\xC2\xA0 mid\rdle \xE2\x80\x83\r\n");
  t.file("bad.txt", "caf\xC3\xA9 \xFF end\n");
  t.file("empty.txt", "");
  t.file("nl.txt", "\n");
  const std::string R = t.path();
  struct Case {
    const char* pattern;
    bool case_sensitive;
    std::vector<Hit> want;
  } cases[] = {
      {"o$", true, {{"crlf.txt", 2, "two"}}},
      {"^one$", true, {{"crlf.txt", 1, "one"}}},
      {"x", true, {{"gaps.txt", 1, "x"}, {"gaps.txt", 3, "x"}}},
      {"q{300}", true, {{"long.txt", 1, std::string(240, 'q')}}},
      {"^   $", true, {{"spaces.txt", 1, ""}}},
      {"mid\\rdle", true, {{"ws.txt", 1, "mid\rdle"}}},
      {"\xEF\xBF\xBD end", true, {{"bad.txt", 1, "caf\xC3\xA9 \xEF\xBF\xBD end"}}},
      {"CAF\xC3\x89", false, {{"bad.txt", 1, "caf\xC3\xA9 \xEF\xBF\xBD end"}}},
      {"CAF\xC3\x89", true, {}},
      {"^$", true, {{"gaps.txt", 2, ""}, {"nl.txt", 1, ""}}},
      {"e\\nx", true, {}},
      {"o.e", true, {{"crlf.txt", 1, "one"}}},
  };
  for (const auto& c : cases) {
    SearchArgs a = args(R, c.pattern);
    a.case_sensitive = c.case_sensitive;
    const Found f = search(a);
    EXPECT_EQ(f.hits, c.want) << c.pattern;
    EXPECT_TRUE(f.complete) << c.pattern;
    // Every case counts all eight files, whether or not any of them match.
    EXPECT_EQ(f.files, 8u);
  }
}

TEST(SearchScan, IncludeFilterSeesRootRelativePaths) {
  TempTree t;
  t.file("readme.md", "hit\n");
  t.file("docs/readme.md", "hit\n");
  t.file("src/main.rs", "hit\n");
  t.file("src/a/b.rs", "hit\n");
  const std::string R = t.path();
  struct Case {
    const char* scope;
    std::optional<std::string> include;
    std::vector<std::string> paths;
    std::uint64_t files;
  } cases[] = {
      {".", std::nullopt, {"docs/readme.md", "readme.md", "src/a/b.rs", "src/main.rs"}, 4},
      {".", "*.md", {"docs/readme.md", "readme.md"}, 2},
      {".", "src/*.rs", {"src/a/b.rs", "src/main.rs"}, 2},
      {"src", "main.rs", {}, 0},
      {"src", "src/main.rs", {"src/main.rs"}, 1},
      {".", "", {}, 0},
      {"src/main.rs", std::nullopt, {"src/main.rs"}, 1},
      {"src/main.rs", "*.md", {}, 0},
  };
  for (const auto& c : cases) {
    SearchArgs a = args(R, "hit");
    a.path = c.scope;
    a.include = c.include;
    const Found f = search(a);
    std::vector<std::string> paths;
    for (const Hit& h : f.hits) paths.push_back(h.path);
    EXPECT_EQ(paths, c.paths) << c.scope << " " << c.include.value_or("<none>");
    // Only files that pass the filter are counted, so a filter matching nothing gives zero.
    EXPECT_EQ(f.files, c.files) << c.scope << " " << c.include.value_or("<none>");
    EXPECT_TRUE(f.complete);
  }
}

// The root is ws, so paths are relative to it and come in name order. Neither symbolic link
// appears, in the hits or in the count of 4. A backslash in a name is reported as a slash, and an
// invalid byte as U+FFFD.
TEST(SearchScan, WalkOrderLinksAndReportedPaths) {
  TempTree t;
  t.file("ws/b/x.txt", "m\n");
  t.file("ws/a/x.txt", "m\n");
  t.file("ws/back\\slash.txt", "m\n");
  t.file("ws/bad\xFFname.txt", "m\n");
  t.link("a/x.txt", "ws/link.txt");
  t.file("outside.txt", "m\n");
  t.link(t.at("outside.txt"), "ws/outside_link.txt");
  const Found f = search(args(t.at("ws"), "m"));
  const std::vector<Hit> want = {{"a/x.txt", 1, "m"},
                                 {"b/x.txt", 1, "m"},
                                 {"back/slash.txt", 1, "m"},
                                 {"bad\xEF\xBF\xBDname.txt", 1, "m"}};
  EXPECT_EQ(f.hits, want);
  EXPECT_EQ(f.files, 4u);
}

TEST(SearchScan, SizeCapAndBinaryProbe) {
  TempTree t;
  // 2097152 bytes is the per-file cap: exact.txt is at it, over.txt one byte past it.
  t.file("cap/exact.txt", "hit\n" + std::string(2097152 - 4, 'a'));
  t.file("cap/over.txt", "hit\n" + std::string(2097153 - 4, 'a'));
  std::string nul_8191 = "hit\n" + std::string(8200, 'a');
  nul_8191[8191] = '\0';
  std::string nul_8192 = "hit\n" + std::string(8200, 'a');
  nul_8192[8192] = '\0';
  t.file("probe/8191.txt", nul_8191);
  t.file("probe/8192.txt", nul_8192);
  t.file("probe/utf16.txt", std::string("\xFF\xFEh\0i\0t\0\n\0", 10));
  const Found cap = search([&] {
    SearchArgs a = args(t.path(), "^hit");
    a.path = "cap";
    return a;
  }());
  EXPECT_EQ(cap.hits, (std::vector<Hit>{{"cap/exact.txt", 1, "hit"}}));
  EXPECT_TRUE(cap.complete);
  EXPECT_EQ(cap.files, 1u);
  // The oversized file is skipped without being counted and without clearing complete.
  EXPECT_EQ(cap.bytes, 2097152u);
  const Found probe = search([&] {
    SearchArgs a = args(t.path(), "hit");
    a.path = "probe";
    return a;
  }());
  // A NUL at index 8191 lies inside the first 8192 bytes, so that file is treated as binary, and
  // so is the UTF-16 file. A NUL at 8192 is past the probe.
  EXPECT_EQ(probe.hits, (std::vector<Hit>{{"probe/8192.txt", 1, "hit"}}));
  EXPECT_TRUE(probe.complete);
  EXPECT_EQ(probe.files, 3u);
  // Binary files are still read and counted: two files of 4 + 8200 bytes, plus the 10-byte UTF-16
  // one.
  EXPECT_EQ(probe.bytes, 8204u * 2 + 10);
}

// a.txt takes the first 40 "hit" lines and b.txt the rest; with c.txt the totals are 79, 80 and
// 81.
TEST(SearchScan, MatchLimit) {
  // 79, 80 and 81 matching lines in the tree.
  for (int lines : {78, 79, 80}) {
    TempTree t;
    std::string text;
    for (int i = 0; i < lines; ++i) text += "hit\n";
    t.file("a.txt", text.substr(0, 40 * 4));
    t.file("b.txt", text.substr(40 * 4));
    t.file("c.txt", "hit\n");  // after the limit nothing more is read
    const Found f = search(args(t.path(), "hit"));
    // Reaching the limit exactly also clears complete. For 78, the total of 79 stays under 80.
    const std::size_t want = std::min(lines + 1, 80);
    EXPECT_EQ(f.hits.size(), want) << lines;
    EXPECT_EQ(f.complete, lines + 1 < 80) << lines;
    // For 79, the 80th match is c.txt's only line, so three files are read. For 80, it is b.txt's
    // 40th line and c.txt is never read.
    EXPECT_EQ(f.files, lines + 1 <= 80 ? 3u : 2u) << lines;
    EXPECT_EQ(f.hits.back().line, lines + 1 <= 80 ? 1u : 40u) << lines;
  }
}

TEST(SearchScan, MatchLimitReachedAmongManyFiles) {
  // Files are read many at a time: those after the 80th match must still be
  // left out, and only the files up to it counted.
  TempTree t;
  // Names sort as d0/f000 up to d8/f299, 37 files to a directory.
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%03d", i / 37, i);
    t.file(name, i % 3 == 0 ? "hit\nhit\n" : "miss\n");
  }
  const Found f = search(args(t.path(), "hit"));
  ASSERT_EQ(f.hits.size(), 80u);
  EXPECT_FALSE(f.complete);
  // Every third file holds two matches: the 80th is the second line of f117.
  EXPECT_EQ(f.hits.front(), (Hit{"d0/f000", 1, "hit"}));
  EXPECT_EQ(f.hits.back(), (Hit{"d3/f117", 2, "hit"}));
  EXPECT_EQ(f.files, 118u);
  // Files f000 to f117: 40 of "hit\nhit\n" (8 bytes) and 78 of "miss\n" (5 bytes).
  EXPECT_EQ(f.bytes, 40u * 8 + 78u * 5);
}

TEST(SearchScan, FileLimitCountsOnlyFilesRead) {
  // A file that cannot be read is not one of the 4000: the file after the
  // 4000th listed one is still read.
  TempTree t;
  for (int i = 0; i < 4001; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%04d", i / 100, i);
    t.file(name, "z\n");
  }
  // Root could read a mode-0 file, hence the unprivileged run below.
  t.mode("d39/f3995", 0);  // among the last files queued before the limit
  const std::string root = t.path();
  const std::string out = run_unprivileged([&] {
    const Found f = search(args(root, "nothing"));
    return std::to_string(f.files) + " " + std::to_string(f.bytes) + (f.complete ? " complete" : " incomplete");
  });
  // 4000 files of 2 bytes each. The 4001st listed file fills the place of the unreadable one, and
  // complete is still cleared.
  EXPECT_EQ(out, "4000 8000 incomplete");
}

TEST(SearchScan, FileLimit) {
  for (int count : {4000, 4001}) {
    TempTree t;
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d%02d/f%04d", i / 100, i);
      t.file(name, "z\n");
    }
    const Found f = search(args(t.path(), "nothing"));
    EXPECT_EQ(f.files, 4000u) << count;
    EXPECT_EQ(f.bytes, 8000u) << count;
    // Exactly 4000 files is complete; one more leaves the counters at 4000 and clears complete.
    EXPECT_EQ(f.complete, count == 4000) << count;
  }
}

// Sixteen 2 MiB files, f10 to f25, fill the 32 MiB budget exactly. f26 would pass it, so the scan
// stops there, and the smaller f27 after it is never tried.
TEST(SearchScan, ByteBudget) {
  TempTree t;
  const std::string two_mib(2097152, 'a');
  for (int i = 0; i < 16; ++i) t.file(concat({"f", std::to_string(10 + i)}), two_mib);
  t.file("f26", "hit\n" + two_mib.substr(4));  // would pass the budget
  t.file("f27", "hit\n");                        // smaller, but never tried
  const Found f = search(args(t.path(), "hit"));
  EXPECT_TRUE(f.hits.empty());
  EXPECT_FALSE(f.complete);
  EXPECT_EQ(f.files, 16u);
  EXPECT_EQ(f.bytes, 33554432u);
  // With room to spare the same tree is read to the end.
  const Found small = search([&] {
    SearchArgs a = args(t.path(), "hit");
    // Only f26 and f27 pass the filter, so the budget has room and both are read.
    a.include = "f2[67]";
    return a;
  }());
  EXPECT_EQ(small.hits.size(), 2u);
  EXPECT_TRUE(small.complete);
}

TEST(SearchScan, UnreadableFileOnlyClearsComplete) {
  TempTree t;
  t.file("a.txt", "hit\n");
  t.file("b.txt", "hit\n");
  t.file("c.txt", "hit\n");
  t.mode("b.txt", 0);
  const std::string root = t.path();
  const std::string out = run_unprivileged([&] {
    const Found f = search(args(root, "hit"));
    std::string s = f.complete ? "complete" : "incomplete";
    for (const Hit& h : f.hits) s += " " + h.path;
    s += " files=" + std::to_string(f.files) + " bytes=" + std::to_string(f.bytes);
    return s;
  });
  // The mode-0 file is neither reported nor counted, and the other two are still read: 4 + 4
  // bytes.
  EXPECT_EQ(out, "incomplete a.txt c.txt files=2 bytes=8");
}

// Only b.txt is faulted. Errors other than EINTR drop the whole file, even a match found before
// the failure, and clear complete. EINTR is retried, a shorter end truncates, growth is read, and
// a wrong listed size is ignored.
TEST(SearchScan, FileReadingFaults) {
  // Six files read before the victim put it in a batch read on the pool.
  TempTree t;
  for (int i = 0; i < 6; ++i) t.file("a" + std::to_string(i) + ".txt", "plain\n");
  std::string victim = "needle b1\n";
  for (int i = 0; i < 200; ++i) victim += "filler " + std::to_string(100 + i) + "\n";
  victim += "needle b2\n";
  t.file("b.txt", victim);
  t.file("c.txt", "needle c\n");
  const Hit b1{"b.txt", 1, "needle b1"}, b2{"b.txt", 202, "needle b2"}, b3{"b.txt", 203, "needle b3"};
  // Six "plain\n" files of 6 bytes and "needle c\n" of 9 bytes.
  const std::uint64_t others = 6 * 6 + 9;
  const std::uint64_t whole = victim.size();
  // All ones as a marker, since no real byte count can take that value.
  constexpr std::uint64_t LEFT_OUT = ~std::uint64_t{0};
  struct Case {
    const char* what;
    FileFault fault;
    std::vector<Hit> victim_hits;
    std::uint64_t victim_bytes;  // LEFT_OUT: not counted, and the result is incomplete
  } cases[] = {
      {"no fault", {}, {b1, b2}, whole},
      {"EIO on open", {.open_errno = EIO}, {}, LEFT_OUT},
      {"EMFILE on open", {.open_errno = EMFILE}, {}, LEFT_OUT},
      {"ENOENT between listing and opening", {.open_errno = ENOENT}, {}, LEFT_OUT},
      {"EIO reading the metadata", {.stat_errno = EIO}, {}, LEFT_OUT},
      // The match before the failure is not reported either.
      {"EIO on a read mid-file", {.fail_at = 1000, .read_errno = EIO}, {}, LEFT_OUT},
      {"EIO on the first read", {.fail_at = 0, .read_errno = EIO}, {}, LEFT_OUT},
      {"EINTR on a read mid-file", {.fail_at = 1000, .read_errno = EINTR}, {b1, b2}, whole},
      {"EINTR on the first read", {.fail_at = 0, .read_errno = EINTR}, {b1, b2}, whole},
      {"reads of one byte", {.chunk = 1}, {b1, b2}, whole},
      {"reads of one byte, interrupted", {.chunk = 1, .fail_at = 7, .read_errno = EINTR}, {b1, b2}, whole},
      {"shrank after listing", {.end_at = 10}, {b1}, 10},
      {"shrank, read a byte at a time", {.chunk = 1, .end_at = 10}, {b1}, 10},
      {"grew after listing", {.grown = "needle b3\n"}, {b1, b2, b3}, whole + 10},
      {"listed larger than it holds", {.listed_size = 5000}, {b1, b2}, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FaultyFileIo io({{"b.txt", c.fault}});
    const Found f = search(args(t.path(), "needle"), io);
    std::vector<Hit> want = c.victim_hits;
    want.push_back({"c.txt", 1, "needle c"});
    EXPECT_EQ(f.hits, want);
    const bool left_out = c.victim_bytes == LEFT_OUT;
    EXPECT_EQ(f.complete, !left_out);
    // A file that is left out is not counted: 7 files instead of 8.
    EXPECT_EQ(f.files, left_out ? 7u : 8u);
    EXPECT_EQ(f.bytes, others + (left_out ? 0 : c.victim_bytes));
  }
}

}  // namespace
}  // namespace qn
