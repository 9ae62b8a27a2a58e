// The search request against ripgrep on the same files. For each pattern it
// times run_search in this process (the request's own time, as durationMs
// reports it) and `rg -j1 --no-config -n` given exactly the files the
// request reads (the walk's regular files up to 4000 files and 32 MiB, as
// the scan admits them), both from the page cache. Medians of alternating
// runs. The request stops at 80 records; the table shows how many lines each
// side reported, so the patterns where both did the same work are visible.
//
//   bench_search_bench <scope> [runs]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "search/search.h"
#include "workspace/walk.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The files a search of `scope` reads.
std::vector<std::string> files_read(const std::string& scope, std::uint64_t& bytes) {
  std::vector<std::string> out;
  bytes = 0;
  qn::Walker w(scope);
  while (w.next()) {
    if (w.is_error() || w.type() != qn::EntryType::File) continue;
    struct stat st;
    if (w.stat(st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > qn::MAX_SEARCH_FILE_BYTES) continue;
    if (out.size() >= qn::MAX_SEARCH_FILES || bytes + size > qn::MAX_SEARCH_TOTAL_BYTES) break;
    out.emplace_back(w.path());
    bytes += size;
  }
  return out;
}

std::size_t run_rg(const std::vector<std::string>& files, const std::string& pattern, bool case_sensitive) {
  std::vector<std::string> args = {"rg", "-j1", "--no-config", "-n"};
  if (!case_sensitive) args.push_back("-i");
  args.push_back("-e");
  args.push_back(pattern);
  args.push_back("--");
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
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
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <scope> [runs]\n", argv[0]);
    return 2;
  }
  char* real = realpath(argv[1], nullptr);
  if (!real) return 2;
  const std::string scope = real;
  std::free(real);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  std::uint64_t bytes = 0;
  const std::vector<std::string> files = files_read(scope, bytes);
  std::printf("scope %s: the request reads %zu files, %.1f MiB; median of %d runs\n\n", scope.c_str(),
              files.size(), static_cast<double>(bytes) / (1 << 20), runs);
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
      // Fewer than 80 matching lines: the request reads every file, as rg does.
      {"class-heavy, rare", "[A-Z][a-z]+Bufferz", true},
      {"Unicode class, rare", "\\w+_tz\\b", true},
      {"case-insensitive, rare", "sigpipe", false},
      {"no literal, rare", "\\d{20,}", true},
  };
  std::printf("| pattern | request ms | rg -j1 ms | ratio | records / rg lines | files / bytes read |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const Pattern& p : patterns) {
    std::vector<double> ours, rg;
    std::size_t records = 0, rg_lines = 0;
    std::uint64_t files_scanned = 0, bytes_scanned = 0;
    for (int r = 0; r < runs; ++r) {
      qn::SearchArgs a;
      a.root = scope;
      a.pattern = p.pattern;
      a.case_sensitive = p.case_sensitive;
      double t0 = now_ms();
      auto out = qn::run_search(a);
      ours.push_back(now_ms() - t0);
      if (!out.ok()) {
        std::fprintf(stderr, "search failed: %s\n", out.error().c_str());
        return 1;
      }
      records = out->data.find("matches")->as_array().size();
      files_scanned = out->files_scanned;
      bytes_scanned = out->bytes_scanned;
      t0 = now_ms();
      rg_lines = run_rg(files, p.pattern, p.case_sensitive);
      rg.push_back(now_ms() - t0);
    }
    const double mo = median(ours), mr = median(rg);
    std::printf("| `%s`%s (%s) | %.1f | %.1f | %.2f | %zu / %zu | %llu / %llu |\n", p.pattern,
                p.case_sensitive ? "" : " -i", p.label, mo, mr, mo / mr, records, rg_lines,
                static_cast<unsigned long long>(files_scanned), static_cast<unsigned long long>(bytes_scanned));
  }
  return 0;
}
