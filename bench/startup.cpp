// Start-up and first-request cost of the worker in a fresh process: starts
// the binary, writes one request line, waits for its answer, then ends it.
// Reports the wall time from the start to the answer (minimum and median),
// the worker's CPU time (user + system, median) and its resident memory once
// the answer is in (median), over many fresh processes.
// Usage: bench_startup RUNS WORKER REQUEST_LINE [WORKER REQUEST_LINE ...]
// Pairs are run interleaved, so load from other work hits each alike.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/proc_status.h"

namespace {

struct Sample {
  double wall_ms;
  double cpu_ms;
  long rss_kib;
};

Sample run_once(const std::string& worker, const std::string& request) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    execl(worker.c_str(), worker.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const std::string line = request + "\n";
  if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
  std::string answer;
  char buf[4096];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "%s gave no answer\n", worker.c_str());
      std::exit(1);
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (answer.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "%s failed: %s", worker.c_str(), answer.c_str());
    std::exit(1);
  }
  const long rss = qn::testing::resident_kib(pid);
  close(in[1]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  close(out[0]);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), ms(ru.ru_utime) + ms(ru.ru_stime), rss};
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: bench_startup RUNS WORKER REQUEST_LINE [WORKER REQUEST_LINE ...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<std::vector<Sample>> samples((argc - 2) / 2);
  for (int r = 0; r < runs; ++r) {
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i].push_back(run_once(argv[2 + 2 * i], argv[3 + 2 * i]));
  }
  std::printf("| worker | request | wall ms min | wall ms median | CPU ms median | RSS KiB median |\n|---|---|---:|---:|---:|---:|\n");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::vector<double> wall, cpu;
    std::vector<long> rss;
    for (const Sample& s : samples[i]) wall.push_back(s.wall_ms), cpu.push_back(s.cpu_ms), rss.push_back(s.rss_kib);
    std::printf("| %s | `%s` | %.2f | %.2f | %.2f | %ld |\n", argv[2 + 2 * i], argv[3 + 2 * i],
                *std::min_element(wall.begin(), wall.end()), median(wall), median(cpu), median(rss));
  }
  return 0;
}
