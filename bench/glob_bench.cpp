// Times glob requests in this process.
//
//   bench_glob_bench <root> [pattern] [--path P] [--repeat N]
//   bench_glob_bench --list <dir>
//
// Runs run_glob once (or N times) on the given workspace and prints what the
// request returned; with --repeat it also prints the per-request time
// (minimum, median and mean over N requests, monotonic clock). --list prints every
// regular file the walk admits below <dir>, to compare with other tools.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "glob/glob_command.h"
#include "workspace/walk.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
    qn::Walker w(argv[2]);
    while (w.next()) {
      if (!w.is_error() && w.type() == qn::EntryType::File) {
        std::fwrite(w.path().data(), 1, w.path().size(), stdout);
        std::fputc('\n', stdout);
      }
    }
    return 0;
  }
  qn::GlobArgs args;
  int repeat = 1;
  bool timed = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
      timed = true;
    } else if (std::strcmp(argv[i], "--path") == 0 && i + 1 < argc) {
      args.path = argv[++i];
    } else if (positional == 0) {
      args.root = argv[i];
      ++positional;
    } else if (positional == 1) {
      args.pattern = argv[i];
      ++positional;
    } else {
      std::fprintf(stderr, "usage: %s <root> [pattern] [--path P] [--repeat N]\n", argv[0]);
      return 2;
    }
  }
  if (positional == 0 || repeat < 1) {
    std::fprintf(stderr, "usage: %s <root> [pattern] [--path P] [--repeat N]\n", argv[0]);
    return 2;
  }
  std::vector<double> times;
  qn::CommandOutcome last = qn::fail(std::string("not run"));
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    last = qn::run_glob(args);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    times.push_back(us);
  }
  if (!last.ok()) {
    std::fprintf(stderr, "glob failed: %s\n", last.error().c_str());
    return 1;
  }
  const qn::JsonValue& d = last->data;
  std::printf("files=%llu matches=%zu complete=%s truncated=%s\n",
              static_cast<unsigned long long>(last->files_scanned), d.find("matches")->as_array().size(),
              d.find("complete")->as_bool() ? "true" : "false", d.find("truncated")->as_bool() ? "true" : "false");
  if (timed) {
    std::sort(times.begin(), times.end());
    double total = 0;
    for (double t : times) total += t;
    std::printf("per request: min %.0f us, median %.0f us, mean %.0f us over %d\n", times.front(),
                times[times.size() / 2], total / repeat, repeat);
  }
  return 0;
}
