// Snapshot benchmark driver.
//
//   bench_snapshot cold ROOT            one evidence snapshot with an empty cache
//   bench_snapshot warm ROOT [ROUNDS]   fills the cache, then alternates a warm
//                                       evidence snapshot with the find peer
//   bench_snapshot rss ROOT             one evidence snapshot of up to 500,000
//                                       entries, then the process's peak RSS
//
// Every snapshot's document is serialised as compact JSON to /dev/null, so
// the output cost is part of each time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "json/escape.h"
#include "json/sink.h"
#include "snapshot/snapshot.h"
#include "support/task_pool.h"

// Passed to posix_spawnp so find inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A small streaming writer: enough JSON for the snapshot document.
class Sink {
 public:
  explicit Sink(const char* path) : f_(std::fopen(path, "wb")) {}
  ~Sink() { std::fclose(f_); }
  // Writes compact JSON with no whitespace, recursing into arrays and objects in their stored
  // order.
  void write(const qn::JsonValue& v) {
    using K = qn::JsonValue::Kind;
    switch (v.kind()) {
      case K::Null: put("null"); break;
      case K::Bool: put(v.as_bool() ? "true" : "false"); break;
      case K::Number: {
        const auto& n = v.as_number();
        char b[32];
        // A number holds either an unsigned or a negative value, and each is printed with its
        // matching format.
        if (n.kind() == qn::JsonNumber::Kind::Unsigned) std::snprintf(b, sizeof b, "%" PRIu64, n.as_unsigned());
        else std::snprintf(b, sizeof b, "%" PRId64, n.as_negative());
        put(b);
        break;
      }
      // buf_ is reused as scratch for every escaped string and key.
      case K::String: buf_.clear(); qn::append_json_string(buf_, v.as_string()); put(buf_); break;
      case K::Raw:
        if (const qn::RawSource* src = v.raw_source()) {
          // Text made from the records as it is written (the entries).
          std::fflush(f_);
          // The stdio buffer was flushed first so earlier output lands before the source's bytes,
          // which go straight to the descriptor. The FdSink is flushed before stdio writes resume.
          qn::FdSink out(fileno(f_));
          src->write(out);
          out.flush();
        } else {
          put(v.as_raw());
        }
        break;
      case K::Array: {
        put("[");
        bool first = true;
        for (const auto& e : v.as_array()) {
          if (!first) put(",");
          first = false;
          write(e);
        }
        put("]");
        break;
      }
      case K::Object: {
        put("{");
        bool first = true;
        for (const auto& [k, e] : v.as_object()) {
          if (!first) put(",");
          first = false;
          buf_.clear();
          qn::append_json_string(buf_, k);
          put(buf_);
          put(":");
          write(e);
        }
        put("}");
        break;
      }
    }
  }
  // Without this final flush the tail of the document could stay in the FILE buffer until fclose.
  void end() {
    put("\n");
    std::fflush(f_);
  }

 private:
  void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), f_); }
  void put(const char* s) { std::fputs(s, f_); }
  std::FILE* f_;
  std::string buf_;
};

// Per-snapshot figures: the entry and byte counts as scanned, digest-cache hits and misses, and
// the number of reported errors.
struct Run {
  double secs = 0;
  std::uint64_t entries = 0, bytes = 0, hits = 0, misses = 0, errors = 0;
};

Run snapshot_once(const std::string& root, qn::DigestCache& cache, const char* mode = "evidence") {
  const auto t0 = Clock::now();
  auto r = qn::run_snapshot(qn::SnapshotArgs{root, mode, qn::MAX_SNAPSHOT_ENTRIES}, cache);
  if (!r.ok()) {
    std::fprintf(stderr, "snapshot failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  {
    // The Sink lives in its own block, so fclose runs inside the timed span.
    Sink sink("/dev/null");
    sink.write(r->data);
    sink.end();
  }
  Run run;
  run.entries = r->files_scanned;
  run.bytes = r->bytes_scanned;
  // These lookups expect the document to hold cache.hits, cache.misses and an errors array.
  run.hits = r->data.find("cache")->find("hits")->as_number().as_unsigned();
  run.misses = r->data.find("cache")->find("misses")->as_number().as_unsigned();
  run.errors = r->data.find("errors")->as_array().size();
  { auto drop = std::move(r); }
  // The block above moves the result into a local that is destroyed at its closing brace. Freeing
  // the document therefore counts in the time, along with the snapshot and its serialisation.
  run.secs = seconds_since(t0);
  return run;
}

double find_once(const std::string& root) {
  // find prints per-entry metadata (path, mode, owner, group, size, timestamps) to /dev/null, so
  // it does comparable output work.
  const char* argv[] = {"find", root.c_str(), "-printf", "%p %m %U %G %s %T@ %C@\n", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  // posix_spawnp searches PATH for find. The time includes spawning and waiting for it to exit.
  if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = seconds_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// RUSAGE_SELF counts every thread of the process, task-pool workers included.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The peak covers the whole life of the process so far, not just the last snapshot.
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s cold|warm|rss ROOT [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1], root = argv[2];
  // The pool starts before any snapshot. The one cache is shared by every snapshot in this run, so
  // later snapshots can hit entries filled by earlier ones.
  qn::start_task_pool();
  qn::DigestCache cache;
  // cold and rss run the same single snapshot on a freshly made cache and differ only in the
  // printed label.
  if (what == "cold" || what == "rss") {
    const double cpu0 = cpu_seconds();
    Run r = snapshot_once(root, cache);
    const double cpu = cpu_seconds() - cpu0;
    // Wall-clock throughput depends on how much of the machine is free;
    // bytes per CPU-second is what compares with a per-core hashing figure.
    std::printf("%s entries=%" PRIu64 " misses=%" PRIu64 " errors=%" PRIu64 " bytes=%" PRIu64
                " time=%.3fs cpu=%.3fs wall_throughput=%.1fMB/s per_cpu_second=%.1fMB/s peak_rss=%.1fMiB"
                " threads=%zu\n",
                what.c_str(), r.entries, r.misses, r.errors, r.bytes, r.secs, cpu, r.bytes / r.secs / 1e6,
                r.bytes / cpu / 1e6, peak_rss_kib() / 1024.0, qn::task_pool_threads());
    return 0;
  }
  if (what == "warm") {
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    // The first snapshot fills the cache, and its time is reported as cold.
    Run cold = snapshot_once(root, cache);
    std::vector<double> snap_t, find_t, integ_t;
    Run last;
    find_once(root);  // equal footing: both start with warm dentries
    // Each round runs a warm evidence snapshot, then find, then an integrity snapshot. Medians are
    // taken per kind.
    for (int i = 0; i < rounds; ++i) {
      last = snapshot_once(root, cache);
      snap_t.push_back(last.secs);
      find_t.push_back(find_once(root));
      integ_t.push_back(snapshot_once(root, cache, "integrity").secs);
    }
    // The per-entry figures divide by the last warm run's entry count: 0.05 s over 100,000 entries
    // prints 500 ns.
    const double s = median(snap_t), f = median(find_t);
    std::printf("warm entries=%" PRIu64 " hits=%" PRIu64 " misses=%" PRIu64 " cold=%.3fs warm_median=%.3fs "
                "find_median=%.3fs ratio=%.2f integrity_median=%.3fs per_entry_snapshot=%.0fns per_entry_find=%.0fns\n",
                last.entries, last.hits, last.misses, cold.secs, s, f, s / f, median(integ_t), s / last.entries * 1e9,
                f / last.entries * 1e9);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", what.c_str());
  return 2;
}
