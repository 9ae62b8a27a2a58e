// Whole-buffer search throughput of the compiled matcher against ripgrep
// (`rg -j1 --no-config -n`) on the same files: up to 4000 text files and
// 32 MiB from a directory tree (default /usr/include), read from the page
// cache by both. Each side reads every file, finds every matching line and
// writes "path:number:text" for it (rg to a pipe, we to memory); the
// matching-line counts are printed so the two can be seen to do the same work.
//
//   bench_regex_search [dir] [runs]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pattern/regex.h"
#include "support/utf8.h"

namespace {

// 2 << 20 is 2 MiB per file and 32 << 20 is 32 MiB in total.
constexpr std::size_t MAX_FILE = 2 << 20;
constexpr std::size_t MAX_FILES = 4000;
constexpr std::size_t BUDGET = 32 << 20;

struct Corpus {
  std::vector<std::string> files;
  std::size_t bytes = 0;
};

// Returns true when the file cannot be opened or read, so such files leave the corpus too. Only
// the first 8192 bytes are checked, and an empty read counts as no NUL.
bool has_nul_prefix(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  return n < 0 || std::memchr(buf, 0, static_cast<std::size_t>(n)) != nullptr;
}

// Names are sorted so the same tree always yields the same corpus. lstat means symbolic links are
// neither followed nor collected.
void collect(const std::string& dir, Corpus& c) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (c.files.size() >= MAX_FILES) return;
    const std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(p, c);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= MAX_FILE) {
      // This return ends only the current directory. Enclosing directories keep scanning and may
      // still add smaller files that fit the budget.
      if (c.bytes + static_cast<std::size_t>(st.st_size) > BUDGET) return;
      if (has_nul_prefix(p)) continue;
      c.files.push_back(p);
      c.bytes += static_cast<std::size_t>(st.st_size);
    }
  }
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One search over the corpus with our matcher; returns matching lines.
std::size_t run_ours(const Corpus& c, const std::string& pattern, bool case_sensitive, double& setup_ms) {
  // setup_ms covers compiling only. The caller's timing still includes it in the run.
  const double t0 = now_ms();
  auto m = qn::SearchMatcher::compile(pattern, case_sensitive);
  setup_ms = now_ms() - t0;
  if (!m.ok()) {
    std::fprintf(stderr, "compile failed: %s\n", m.error().c_str());
    std::exit(1);
  }
  std::size_t lines = 0;
  std::string out;
  std::string buf;
  for (const std::string& path : c.files) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    fstat(fd, &st);
    // The buffer is sized from fstat and reading stops at that size or at end of file. The resize
    // to got then handles a file that shrank.
    buf.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(fd);
    buf.resize(got);
    // The first 8192 bytes are checked again, by the same rule as collect, in case the file
    // changed since then.
    if (std::memchr(buf.data(), 0, std::min<std::size_t>(got, 8192))) continue;
    std::string lossy;
    std::string_view text = buf;
    // Matching runs on the lossy copy when the bytes are not valid UTF-8. lm.begin and lm.end
    // index that copy, which is why the line is taken from text rather than buf.
    if (!qn::utf8_valid(text)) {
      lossy = qn::utf8_lossy(text);
      text = lossy;
    }
    m->for_each_matching_line(text, [&](const qn::LineMatch& lm) {
      ++lines;
      // Each line is formatted as rg formats it, so both sides do the output work. The string is
      // then discarded.
      out += path;
      out += ':';
      out += std::to_string(lm.number);
      out += ':';
      out.append(text.data() + lm.begin, lm.end - lm.begin);
      out += '\n';
      return true;
    });
  }
  return lines;
}

// -j1 keeps rg to one thread. "--" stops paths that begin with '-' from being read as options.
std::size_t run_rg(const Corpus& c, const std::string& pattern, bool case_sensitive) {
  std::vector<std::string> args = {"rg", "-j1", "--no-config", "-n"};
  if (!case_sensitive) args.push_back("-i");
  args.push_back("-e");
  args.push_back(pattern);
  args.push_back("--");
  for (const std::string& f : c.files) args.push_back(f);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execvp("rg", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::size_t lines = 0;
  char buf[1 << 16];
  // Each newline is one reported matching line, since -n prints path:number:text per match.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
  close(fds[0]);
  int status = 0;
  // rg's exit status is not checked, so "no match" (exit 1) still counts as a result with zero
  // lines.
  waitpid(pid, &status, 0);
  return lines;
}

// For an even count this takes the upper of the two middle values: {1,2,3,4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/usr/include";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  Corpus c;
  collect(dir, c);
  std::printf("corpus: %zu files, %.1f MiB from %s; median of %d runs\n\n", c.files.size(),
              static_cast<double>(c.bytes) / (1 << 20), dir.c_str(), runs);
  struct Pattern {
    const char* label;
    const char* pattern;
    bool case_sensitive;
  };
  const Pattern patterns[] = {
      {"rare literal", "SIGPIPE", true},
      {"common word", "return", true},
      {"class-heavy", "[A-Z][a-z]+Buffer", true},
      {"Unicode class", "\\w+_t\\b", true},
      {"case-insensitive word", "buffer", false},
      {"no literal", "\\d{3,}", true},
  };
  std::printf("| pattern | ours ms | rg -j1 ms | ratio | ours MB/s | lines ours / rg | first set-up ms |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Pattern& p : patterns) {
    std::vector<double> ours, rg;
    std::size_t lines_ours = 0, lines_rg = 0;
    double setup = 0, first_setup = -1;
    // Each round runs ours and rg back to back, so cache effects fall on both sides alike.
    for (int r = 0; r < runs; ++r) {
      double t0 = now_ms();
      lines_ours = run_ours(c, p.pattern, p.case_sensitive, setup);
      ours.push_back(now_ms() - t0);
      // Only the first round's compile time is kept.
      if (first_setup < 0) first_setup = setup;
      t0 = now_ms();
      lines_rg = run_rg(c, p.pattern, p.case_sensitive);
      rg.push_back(now_ms() - t0);
    }
    // A ratio below 1 means ours was faster. MB/s uses decimal megabytes: 32e6 bytes in a 40 ms
    // median gives 800. The line counts come from the last round.
    const double mo = median(ours), mr = median(rg);
    std::printf("| `%s`%s (%s) | %.1f | %.1f | %.2f | %.0f | %zu / %zu | %.2f |\n", p.pattern,
                p.case_sensitive ? "" : " -i", p.label, mo, mr, mo / mr,
                static_cast<double>(c.bytes) / 1e6 / (mo / 1e3), lines_ours, lines_rg, first_setup);
  }
  return 0;
}
