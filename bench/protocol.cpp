// Protocol benchmark driver: starts a worker, pipelines request lines into it
// and measures throughput and per-request latency; or sends one oversized line
// and reports the worker's peak resident memory.
//
//   bench_protocol [options] [-- COMMAND ARGS...]
//     --worker PATH      the worker to start (default: qorvane-native next to
//                        this driver); "-- COMMAND ..." starts any command
//                        instead, e.g. "-- cat" as an echo peer
//     --request LINE     the request line to send (default: a ping)
//     --requests FILE    request lines to send in turn (one per line)
//     -n N               requests to send (default 1000000)
//     --window W         requests in flight at most (default 0: unlimited,
//                        fully pipelined; 1 measures one request at a time)
//     --env NAME=VALUE   extra environment for the worker (repeatable)
//     --oversized BYTES  send one line of BYTES spaces and then a ping; report
//                        the worker's peak RSS against a ping-only run
//
// Output: one line per figure, "name: value".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Declared here so spawn can copy the driver's own environment into the worker's envp.
extern char** environ;

namespace {

// Only differences between two readings mean anything: CLOCK_MONOTONIC counts from an arbitrary
// start and does not jump with wall-clock changes.
std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// This also runs on the writer thread, and std::exit ends the whole process with status 2 from
// there.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_protocol: %s\n", what.c_str());
  std::exit(2);
}

// Both descriptors are the driver's ends of the pipes. They stay -1 until spawn fills them.
struct Child {
  pid_t pid = -1;
  int in = -1;   // worker's stdin (we write)
  int out = -1;  // worker's stdout (we read)
};

// Both pipes are O_CLOEXEC, so the extra pipe descriptors close at exec. dup2 gives the copies on
// 0 and 1 no close-on-exec flag, so only stdin and stdout reach the worker.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe failed");
  std::vector<std::string> env_store;
  // All strings go into env_store before any data() pointer is taken, so no later push_back can
  // reallocate and leave envp pointing into moved strings.
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A mutable copy is needed because execve takes char* arguments, and the caller's strings are
  // const.
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // execve runs the name as a path, which fits the default worker next to the driver. If that
    // fails, execvpe searches PATH, so a bare "-- cat" works. If both fail, _exit(127) leaves
    // without flushing the parent's copied stdio buffers.
    execve(args[0], args.data(), envp.data());
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Closing our copy of the worker's stdout write end is what lets reads on c.out return 0 once
  // the worker exits.
  close(to_child[0]);
  close(from_child[1]);
  return Child{pid, to_child[1], from_child[0]};
}

// Short writes resume where they stopped and EINTR retries. Any other error, or a write of zero
// bytes, returns false.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Finished {
  int status = 0;
  long max_rss_kib = 0;
  double user_seconds = 0;
  double system_seconds = 0;
};

// wait4 blocks until this child ends and retries on EINTR. It returns the exit status together
// with the child's own resource usage; on Linux ru_maxrss is in KiB.
Finished reap(pid_t pid) {
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return Finished{status, ru.ru_maxrss, secs(ru.ru_utime), secs(ru.ru_stime)};
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "unknown";
}

// requests defaults to a single ping line. A window of 0 means no limit. An oversized value of -1
// selects throughput mode.
struct Options {
  std::vector<std::string> command;
  std::vector<std::string> env;
  std::vector<std::string> requests{"{\"id\":1,\"command\":\"ping\"}"};
  std::size_t n = 1'000'000;
  std::size_t window = 0;
  long long oversized = -1;
};

// Sends `n` requests, cycling through the lines, at most `window` in flight.
void run_throughput(const Options& o) {
  // Requests are only ever written to the worker in order. The latency of request k is received[k]
  // - sent[k], so the figures hold only if the worker answers in request order.
  Child c = spawn(o.command, o.env);
  std::vector<std::uint64_t> sent(o.n), received(o.n);
  // Counts the response lines read so far. The reader thread stores it and the writer thread waits
  // on it when a window is set.
  std::atomic<std::size_t> done{0};
  const std::uint64_t t0 = now_ns();
  std::thread writer([&] {
    std::string batch;
    batch.reserve(1 << 16);
    std::size_t batch_first = 0;
    // Every request in the batch gets the time just before the write. Time spent waiting in the
    // batch therefore does not count as latency.
    auto flush = [&](std::size_t upto) {
      const std::uint64_t t = now_ns();
      for (std::size_t k = batch_first; k < upto; ++k) sent[k] = t;
      if (!write_all(c.in, batch.data(), batch.size())) die("write to worker failed");
      batch.clear();
      batch_first = upto;
    };
    for (std::size_t i = 0; i < o.n; ++i) {
      if (o.window != 0) {
        std::size_t d = done.load(std::memory_order_acquire);
        // i - d is the number of requests already sent or batched but not yet answered. The
        // pending batch must be flushed before waiting; otherwise the worker never sees those
        // requests, done never moves, and the writer waits forever. With a window of 1, i=1 and
        // d=0 flush request 0 and wait until done reaches 1.
        if (i - d >= o.window) {
          if (!batch.empty()) flush(i);
          while ((d = done.load(std::memory_order_acquire)) + o.window <= i) done.wait(d);
        }
      }
      const std::string& line = o.requests[i % o.requests.size()];
      batch.append(line);
      batch.push_back('\n');
      // The threshold is 65536 - 4096 = 61440 bytes, so most batches fit the reserved 64 KiB. A
      // single longer line is still appended whole.
      if (batch.size() >= (1 << 16) - 4096) flush(i + 1);
    }
    if (!batch.empty()) flush(o.n);
    // Closing stdin after the last request gives the worker end of input.
    close(c.in);
  });
  std::vector<char> buf(1 << 16);
  std::size_t got = 0, failures = 0;
  // Keeps only the start of each response line, even across reads. Appending stops once it holds
  // 512 bytes, which is enough to spot "ok":false near the front.
  std::string head;  // the start of the current response line
  while (got < o.n) {
    const ssize_t r = read(c.out, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop early. got < n is then reported after the worker
    // is reaped.
    if (r <= 0) break;
    // One timestamp per read: every line completed by the same read gets the same receive time.
    const std::uint64_t t = now_ns();
    const char* p = buf.data();
    const char* end = p + r;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (head.size() < 512) head.append(p, std::min<std::size_t>(static_cast<std::size_t>(stop - p), 512));
      if (!nl) break;
      if (head.find("\"ok\":false") != std::string::npos) ++failures;
      head.clear();
      received[got++] = t;
      // This release store pairs with the writer's acquire loads. notify_one wakes a writer
      // blocked in done.wait.
      done.store(got, std::memory_order_release);
      done.notify_one();
      p = nl + 1;
    }
  }
  const std::uint64_t t1 = now_ns();
  writer.join();
  close(c.out);
  const Finished f = reap(c.pid);
  // The message carries the worker's exit status or signal, which shows why answers stopped.
  if (got < o.n) die("worker answered " + std::to_string(got) + " of " + std::to_string(o.n) + " requests (" + describe_status(f.status) + ")");
  std::vector<std::uint64_t> lat(o.n);
  for (std::size_t i = 0; i < o.n; ++i) lat[i] = received[i] - sent[i];
  std::sort(lat.begin(), lat.end());
  // The index is q*n, capped at n-1. For n=1000 and q=0.99 it is 990. Dividing by 1000 turns ns
  // into µs.
  auto pct = [&](double q) { return static_cast<double>(lat[std::min(o.n - 1, static_cast<std::size_t>(q * static_cast<double>(o.n)))]) / 1000.0; };
  // The span starts after the worker is spawned and ends at the last response read. It excludes
  // the writer join and the reap.
  const double secs = static_cast<double>(t1 - t0) / 1e9;
  std::printf("requests: %zu\n", o.n);
  std::printf("window: %s\n", o.window == 0 ? "unlimited" : std::to_string(o.window).c_str());
  std::printf("seconds: %.3f\n", secs);
  std::printf("requests_per_second: %.0f\n", static_cast<double>(o.n) / secs);
  std::printf("latency_us_p50: %.1f\n", pct(0.50));
  std::printf("latency_us_p90: %.1f\n", pct(0.90));
  std::printf("latency_us_p99: %.1f\n", pct(0.99));
  std::printf("latency_us_max: %.1f\n", static_cast<double>(lat.back()) / 1000.0);
  const double cpu = f.user_seconds + f.system_seconds;
  std::printf("worker_cpu_seconds_user: %.3f\n", f.user_seconds);
  std::printf("worker_cpu_seconds_system: %.3f\n", f.system_seconds);
  // The guard keeps a worker that reports zero CPU time from dividing by zero.
  std::printf("requests_per_worker_cpu_second: %.0f\n", cpu > 0 ? static_cast<double>(o.n) / cpu : 0.0);
  std::printf("failed_responses: %zu\n", failures);
  std::printf("worker_peak_rss_kib: %ld\n", f.max_rss_kib);
  std::printf("worker_status: %s\n", describe_status(f.status).c_str());
}

// Sends `prefix_bytes` spaces as one line (none when negative), then a ping.
// Returns the worker's peak RSS and checks both answers.
long oversized_run(const Options& o, long long prefix_bytes) {
  // The line is written on its own thread while this thread drains the worker's stdout, so neither
  // side can stall on a full pipe.
  Child c = spawn(o.command, o.env);
  std::thread writer([&] {
    if (prefix_bytes >= 0) {
      // One 1 MiB chunk of spaces is reused. For example, 3.5 MiB goes out as 1, 1, 1 and 0.5 MiB.
      // A prefix of 0 sends only the newline, an empty line.
      const std::string chunk(1 << 20, ' ');
      long long left = prefix_bytes;
      while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
        if (!write_all(c.in, chunk.data(), n)) die("write to worker failed");
        left -= static_cast<long long>(n);
      }
      write_all(c.in, "\n", 1);
    }
    const std::string ping = o.requests.front() + "\n";
    write_all(c.in, ping.data(), ping.size());
    close(c.in);
  });
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(c.out, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  writer.join();
  close(c.out);
  const Finished f = reap(c.pid);
  // A ping-only run must give exactly one answer line, a run with the prefix exactly two. In the
  // second case REQUEST_TOO_LARGE must appear somewhere in the output.
  const std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  const std::size_t want = prefix_bytes >= 0 ? 2 : 1;
  if (lines != want || (prefix_bytes >= 0 && out.find("REQUEST_TOO_LARGE") == std::string::npos)) {
    die("unexpected answers (" + describe_status(f.status) + "): " + out.substr(0, 400));
  }
  return f.max_rss_kib;
}

void run_oversized(const Options& o) {
  // The ping-only run is the untimed baseline the RSS increase is measured against.
  const long base = oversized_run(o, -1);
  const std::uint64_t t0 = now_ns();
  // The timed span covers spawning, writing, reading and reaping the oversized run only. For
  // example, 1 GiB in 2 s prints 512 MiB/s.
  const long big = oversized_run(o, o.oversized);
  const double secs = static_cast<double>(now_ns() - t0) / 1e9;
  std::printf("oversized_line_bytes: %lld\n", o.oversized);
  std::printf("seconds: %.3f\n", secs);
  std::printf("line_mib_per_second: %.0f\n", static_cast<double>(o.oversized) / (1 << 20) / secs);
  std::printf("worker_peak_rss_kib_ping_only: %ld\n", base);
  std::printf("worker_peak_rss_kib_with_oversized_line: %ld\n", big);
  std::printf("worker_peak_rss_increase_kib: %ld\n", big - base);
}

// Takes the directory part of argv[0], or "." when there is no slash. "build/bench_protocol" gives
// "build/qorvane-native"; a bare name gives "./qorvane-native", relative to the current directory.
std::string default_worker(const char* argv0) {
  std::string self = argv0;
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/qorvane-native";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string worker = default_worker(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, and dies when the option is the last argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    // Everything after "--", options included, becomes the command line.
    if (a == "--") {
      for (++i; i < argc; ++i) o.command.emplace_back(argv[i]);
    } else if (a == "--worker") {
      worker = value();
    } else if (a == "--request") {
      // --request and --requests both replace the list, so the last one given wins.
      o.requests = {value()};
    } else if (a == "--requests") {
      std::ifstream in(value());
      if (!in) die("cannot read the request file");
      o.requests.clear();
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) o.requests.push_back(line);
      }
      if (o.requests.empty()) die("the request file holds no lines");
    } else if (a == "-n") {
      // std::stoull throws on a non-numeric value, and the uncaught exception ends the program.
      o.n = std::stoull(value());
    } else if (a == "--window") {
      o.window = std::stoull(value());
    } else if (a == "--env") {
      o.env.push_back(value());
    } else if (a == "--oversized") {
      o.oversized = std::stoll(value());
    } else {
      die("unknown option " + a);
    }
  }
  // --worker is used only when no "--" command was given.
  if (o.command.empty()) o.command = {worker};
  // The latency code reads lat.back() and index n-1, so at least one request is needed. The check
  // applies in oversized mode too.
  if (o.n == 0) die("-n must be at least 1");
  if (o.oversized >= 0) {
    run_oversized(o);
  } else {
    run_throughput(o);
  }
  return 0;
}
