// Starts the built worker as a child process and talks to it over pipes, the
// way a host does. Input is written by a background thread, so a test can
// queue megabytes of requests while it reads the answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qn::testing {

struct WorkerOptions {
  std::vector<std::string> set_env;    // "NAME=VALUE" added to (or replacing in) the environment
  std::vector<std::string> unset_env;  // names removed from the environment
  // What the worker's standard descriptors are: a pipe to this process
  // (default), closed, or a file opened by path ("" keeps the default).
  bool close_stdin = false, close_stdout = false, close_stderr = false;
  std::string stdin_path, stdout_path;
  // Hands the worker pipes in non-blocking mode, as some hosts do.
  bool nonblocking_pipes = false;
};

class WorkerProcess {
 public:
  explicit WorkerProcess(const WorkerOptions& options = {});
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Queues bytes for the worker's stdin.
  void send(std::string bytes);
  // Closes stdin once everything queued has been written.
  void close_input();
  // The next stdout line without its line feed; nullopt at end of output or
  // when nothing arrives within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Stops reading stdout, as a host that went away.
  void close_output();
  // Every remaining stdout line, until the worker closes its output.
  std::vector<std::string> read_remaining_lines();
  // Waits for the worker to end; the wait status. Also records peak RSS.
  int wait();
  // Everything written on stderr (call after wait()).
  std::string stderr_text();
  long peak_rss_kib() const { return peak_rss_kib_; }
  pid_t pid() const { return pid_; }

 private:
  void writer_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string pending_;  // stdout bytes read but not yet returned
  bool out_eof_ = false;
  int status_ = -1;
  long peak_rss_kib_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  std::thread writer_;
};

struct WorkerRun {
  std::vector<std::string> lines;  // stdout, split at line feeds
  std::string err;                 // stderr
  int status = -1;                 // wait status
};

// Runs the worker on `input` (stdin closed after it) to completion.
WorkerRun run_worker(const std::string& input, const WorkerOptions& options = {});

// The exit code of a normal exit, or -1 for a death by signal.
int exit_code(int status);

// `line` with the durationMs value replaced by "D", for exact comparisons.
std::string mask_duration(const std::string& line);

}  // namespace qn::testing
