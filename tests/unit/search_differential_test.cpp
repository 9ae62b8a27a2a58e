// The batched search scan against a plain file-by-file scan written from the
// documented rule, on generated trees around every limit: the byte budget,
// the file limit, the 80th match at the edges of the pool's batches, and
// files that cannot be read or read shorter than their listed size. The two
// must give the same result document and the same counters.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "json/writer.h"
#include "pattern/regex.h"
#include "search/search.h"
#include "search/text.h"
#include "support/utf8.h"
#include "common/temp_tree.h"
#include "workspace/scope.h"
#include "workspace/walk.h"

namespace qn {
namespace {

using testing_support::run_unprivileged;
using testing_support::TempTree;

// The result document and both counters as one text.
std::string render(const JsonValue& doc, std::uint64_t files, std::uint64_t bytes) {
  return to_json(doc) + " files=" + std::to_string(files) + " bytes=" + std::to_string(bytes);
}

// The scan as documented, one file after another.
std::string reference_scan(const std::string& root, const std::string& pattern) {
  auto matcher = SearchMatcher::compile(pattern, true);
  if (!matcher) return "<bad pattern>";
  bool incomplete = false;
  std::uint64_t files = 0, bytes = 0;
  JsonValue::Array matches;
  Walker walk(root);
  while (walk.next() && matches.size() < MAX_SEARCH_MATCHES) {
    if (walk.is_error()) incomplete = true;
    if (walk.is_error() || walk.type() != EntryType::File) continue;
    const std::string abs(walk.path());
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) {
      incomplete = true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > MAX_SEARCH_FILE_BYTES) continue;
    if (files >= MAX_SEARCH_FILES || bytes + size > MAX_SEARCH_TOTAL_BYTES) {
      incomplete = true;
      break;
    }
    std::string data;
    const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = -1;
    char buf[65536];
    if (fd >= 0) {
      while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    if (n < 0) {
      incomplete = true;
      continue;
    }
    ++files;
    bytes += data.size();
    if (std::memchr(data.data(), 0, std::min<std::size_t>(data.size(), 8192)) != nullptr) continue;
    const std::string text = utf8_lossy(data);
    std::uint64_t number = 0;
    for (std::size_t start = 0; start < text.size() && matches.size() < MAX_SEARCH_MATCHES;) {
      std::size_t end = text.find('\n', start);
      const std::size_t next = end == std::string::npos ? text.size() : end + 1;
      if (end != std::string::npos && end > start && text[end - 1] == '\r') --end;
      const std::string_view line = std::string_view(text).substr(start, std::min(end, text.size()) - start);
      ++number;
      start = next;
      if (!matcher->is_match_line(line)) continue;
      JsonValue rec = JsonValue::object();
      rec.set("line", JsonValue::number(number));
      rec.set("path", JsonValue::string(reported_path(root, abs)));
      rec.set("text", JsonValue::string(std::string(cut_chars(trim_white_space(line), MATCH_TEXT_MAX_CHARS))));
      matches.push_back(std::move(rec));
    }
  }
  if (matches.size() >= MAX_SEARCH_MATCHES) incomplete = true;
  JsonValue doc = JsonValue::object();
  doc.set("complete", JsonValue::boolean(!incomplete));
  doc.set("matches", JsonValue::array(std::move(matches)));
  return render(doc, files, bytes);
}

std::string batched_scan(const std::string& root, const std::string& pattern) {
  SearchArgs a;
  a.root = root;
  a.pattern = pattern;
  auto out = run_search(a);
  if (!out) return "<failed: " + out.error() + ">";
  return render(out->data, out->files_scanned, out->bytes_scanned);
}

// A file of a generated tree.
enum class Kind { Plain, Unreadable, Short };
struct TreeFile {
  std::string name;
  std::string content;
  Kind kind = Kind::Plain;
};

// Listed at 4096 bytes, reads as a few: a kernel attribute file mounted over
// the tree's file, in the child's own mount namespace.
constexpr const char* SHORT_SOURCE = "/sys/devices/system/cpu/online";

// Builds the tree, then runs both scans in a child that mounts the short
// files and drops root's privileges (so that mode 0 means unreadable).
void expect_same_scan(const std::vector<TreeFile>& tree_files, const std::string& pattern, const std::string& what) {
  TempTree t;
  std::vector<std::string> shorts;
  for (const TreeFile& s : tree_files) {
    t.file(s.name, s.content);
    if (s.kind == Kind::Unreadable) t.mode(s.name, 0);
    if (s.kind == Kind::Short) shorts.push_back(t.at(s.name));
  }
  const std::string root = t.path();
  // Set in the child, before `fn` runs there.
  bool mounted = false;
  const std::string out = run_unprivileged(
      [&] {
        const std::string note = shorts.empty() || mounted ? "" : "\n<short files not mounted>";
        return reference_scan(root, pattern) + "\n" + batched_scan(root, pattern) + note;
      },
      [&] {
        // Without a mount namespace the short files stay plain ones: the
        // scans are still compared, on less.
        mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        for (const std::string& p : shorts) {
          mounted = mounted && ::mount(SHORT_SOURCE, p.c_str(), nullptr, MS_BIND, nullptr) == 0;
        }
        return std::string();
      });
  const std::size_t cut = out.find('\n');
  ASSERT_NE(cut, std::string::npos) << what << ": " << out;
  std::string batched = out.substr(cut + 1);
  const std::size_t note = batched.find("\n<short files not mounted>");
  if (note != std::string::npos) {
    std::cerr << what << ": files that read short need a mount namespace; compared as plain files\n";
    batched.resize(note);
  }
  EXPECT_EQ(batched, out.substr(0, cut)) << what << " (batched, then file by file)";
}

std::string name_of(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%02zu/f%05zu", i / 150, i);
  return buf;
}

// `count` lines, one in `every` of them "hit".
std::string lines(std::size_t count, std::size_t every = 1, const std::string& filler = "miss") {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += i % every == 0 ? "hit\n" : filler + "\n";
  return s;
}

// A file of exactly `size` bytes of filler with a matching line at its start.
std::string sized(std::size_t size) {
  std::string s = size >= 4 ? "hit\n" : "";
  s.resize(size, 'a');
  return s;
}

TEST(SearchDifferential, ByteBudget) {
  const std::size_t MIB2 = MAX_SEARCH_FILE_BYTES;
  // Fifteen full files, then what is left of the budget, give or take a byte.
  for (const long delta : {-1L, 0L, 1L}) {
    std::vector<TreeFile> tree_files;
    for (std::size_t i = 0; i < 15; ++i) tree_files.push_back({name_of(i), sized(MIB2)});
    tree_files.push_back({name_of(15), sized(static_cast<std::size_t>(static_cast<long>(MIB2) + delta - 10))});
    tree_files.push_back({name_of(16), "hit\nhi"});
    tree_files.push_back({name_of(17), "hit\n"});  // never tried once the budget is out
    expect_same_scan(tree_files, "hit", "budget delta " + std::to_string(delta));
  }
  // Listed sizes pass the budget while the bytes read stay under it: files
  // that read short or cannot be read must be counted by what they read.
  // 300 KiB are left when they come, less than two batches of them list.
  for (const Kind kind : {Kind::Short, Kind::Unreadable}) {
    std::vector<TreeFile> tree_files;
    for (std::size_t i = 0; i < 15; ++i) tree_files.push_back({name_of(i), sized(MIB2)});
    tree_files.push_back({name_of(15), sized(MIB2 - 300 * 1024)});
    std::size_t i = 16;
    for (; i < 16 + 520; ++i) tree_files.push_back({name_of(i), std::string(4096, 'x'), kind});
    for (std::size_t k = 0; k < 40; ++k, ++i) tree_files.push_back({name_of(i), sized(40000)});
    expect_same_scan(tree_files, "hit", kind == Kind::Short ? "budget, short files" : "budget, unreadable files");
  }
}

TEST(SearchDifferential, FileLimit) {
  for (const std::size_t count : {3999u, 4000u, 4001u}) {
    for (const bool trouble : {false, true}) {
      std::vector<TreeFile> tree_files;
      for (std::size_t i = 0; i < count; ++i) {
        // Files that cannot be read or read short among the last ones queued
        // before the limit.
        Kind kind = Kind::Plain;
        if (trouble && i > 3900 && i % 7 == 3) kind = i % 2 == 0 ? Kind::Unreadable : Kind::Short;
        tree_files.push_back({name_of(i), i % 500 == 0 ? "hit\n" : "z\n", kind});
      }
      expect_same_scan(tree_files, "hit", "files " + std::to_string(count) + (trouble ? " with trouble" : ""));
    }
  }
}

TEST(SearchDifferential, MatchLimitAtBatchEdges) {
  // Batches hold 1, 2, 4, ... then 64 files; these are the first and last
  // files of the early ones and a few later ones.
  for (const std::size_t at : {0u, 1u, 2u, 3u, 6u, 7u, 14u, 15u, 30u, 31u, 62u, 63u, 126u, 127u, 190u, 191u}) {
    for (const int variant : {0, 1, 2}) {
      // variant 0: the 80th match is the last of file `at`; 1: it is the
      // first of two there; 2: as 0, but some files before it cannot be
      // read or read short, so the 80th comes later.
      std::vector<TreeFile> tree_files;
      const std::size_t first_hit = at >= 79 ? at - 79 : 0;
      for (std::size_t i = 0; i <= at + 3; ++i) {
        std::size_t hits = i < first_hit ? 0 : 1;
        if (i == 0 && at < 79) hits = 80 - at;
        if (i == at && variant == 1) ++hits;
        Kind kind = Kind::Plain;
        if (variant == 2 && i > 0 && i < at && i % 5 == 0) kind = i % 10 == 0 ? Kind::Unreadable : Kind::Short;
        tree_files.push_back({name_of(i), hits == 0 ? "miss\n" : lines(hits), kind});
      }
      expect_same_scan(tree_files, "hit", "80th at " + std::to_string(at) + " variant " + std::to_string(variant));
    }
  }
}

TEST(SearchDifferential, RandomTrees) {
  // Mixed sizes (around the 2 MiB cap and the 8 MiB batch size), binary and
  // invalid UTF-8 files, CRLF lines, non-ASCII words for the exact matcher
  // behind \b, unreadable and short files.
  const char* const patterns[] = {"hit", "\\bhit\\b", "^hit$|é"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<TreeFile> tree_files;
    const std::size_t count = 50 + pick(250);
    for (std::size_t i = 0; i < count; ++i) {
      TreeFile s{name_of(i), "", Kind::Plain};
      switch (pick(20)) {
        case 0: s.content = sized(MAX_SEARCH_FILE_BYTES - 1 + pick(3)); break;
        case 1: s.content = sized(1 << 20); break;
        case 2: s.content = std::string(100, 'x') + '\0' + "hit\n"; break;
        case 3: s.content = "hit \xff\xfe café\r\nhit\r\n"; break;
        case 4: s.kind = Kind::Unreadable; s.content = "hit\n"; break;
        case 5: s.kind = Kind::Short; s.content = "hit\n"; break;
        case 6: s.content = "héhit hit_é ahit\n" + lines(3, 2, "é hit"); break;
        default: s.content = lines(1 + pick(6), 1 + pick(4)); break;
      }
      tree_files.push_back(std::move(s));
    }
    const std::string pattern = patterns[seed % 3];
    expect_same_scan(tree_files, pattern, "seed " + std::to_string(seed) + " pattern " + pattern);
  }
}

}  // namespace
}  // namespace qn
