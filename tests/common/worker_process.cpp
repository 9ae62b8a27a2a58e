/*
 * Runs the worker binary at QN_WORKER_PATH as a forked child, with piped standard descriptors and
 * an environment copied from this process with names removed or replaced. A background thread
 * writes queued byte strings to the child's stdin until close_input() is called and the queue has
 * drained, then closes that pipe. The test thread reads stdout lines by polling against a deadline
 * and keeps partial lines in pending_. wait() reaps the child and records its peak RSS, and
 * stderr_text() then reads stderr to its end. run_worker makes these calls in that order for a
 * whole run.
 */
#include "common/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qn::testing {

namespace {

// An entry without '=' gives npos, so the whole entry counts as its name.
std::string name_of(const std::string& assignment) { return assignment.substr(0, assignment.find('=')); }

// Opens `path` on `fd` in the child, or closes `fd`.
void place_fd(int fd, bool close_it, const std::string& path, int pipe_end, int flags) {
  if (close_it) {
    close(fd);
  } else if (!path.empty()) {
    const int f = open(path.c_str(), flags, 0644);
    // Exit code 126 tells a test that a redirect failed, apart from 127 for a failed execve.
    if (f < 0) _exit(126);
    dup2(f, fd);
    if (f != fd) close(f);
  } else {
    dup2(pipe_end, fd);
  }
}

}  // namespace

WorkerProcess::WorkerProcess(const WorkerOptions& o) {
  // Writes to a worker that exited must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC closes every original pipe end at execve. Only the dup2 copies on 0 to 2 stay in the
  // worker, so this process sees end of stdout once the worker closes its own copy.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");

  // Only the worker's ends change; the test's ends stay blocking, which the writer and readers
  // rely on.
  if (o.nonblocking_pipes) {
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    fcntl(out[1], F_SETFL, O_NONBLOCK);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool drop = false;
    // An inherited variable that set_env also names is dropped here and appended below, so it
    // appears once with the new value.
    for (const auto& u : o.unset_env) drop |= name_of(entry) == u;
    for (const auto& s : o.set_env) drop |= name_of(entry) == name_of(s);
    if (!drop) env.push_back(entry);
  }
  for (const auto& s : o.set_env) env.push_back(s);
  // envp points into env's strings, so env must not change before execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = QN_WORKER_PATH;
  char* argv[] = {path.data(), nullptr};

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    place_fd(0, o.close_stdin, o.stdin_path, in[0], O_RDONLY);
    place_fd(1, o.close_stdout, o.stdout_path, out[1], O_WRONLY | O_CREAT | O_TRUNC);
    place_fd(2, o.close_stderr, "", err[1], 0);
    signal(SIGPIPE, SIG_DFL);  // the worker must change this itself
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  writer_ = std::thread([this] { writer_loop(); });
}

WorkerProcess::~WorkerProcess() {
  // status_ of -1 means the child is not reaped yet. Killing it first keeps wait() from hanging,
  // and later stdin writes fail with EPIPE, since SIGPIPE is ignored, so the writer can finish and
  // join.
  if (status_ == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  close_input();
  if (writer_.joinable()) writer_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void WorkerProcess::writer_loop() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // closing_ alone does not end the loop: queued chunks are still written, and the thread
      // stops only when the queue is empty.
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    const char* p = chunk.data();
    std::size_t n = chunk.size();
    while (n > 0) {
      const ssize_t w = write(in_fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      // The rest of this chunk is dropped; later chunks fail the same way.
      if (w <= 0) break;  // the worker stopped reading
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  close(in_fd_);
  in_fd_ = -1;
}

void WorkerProcess::send(std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(bytes));
  cv_.notify_one();
}

void WorkerProcess::close_input() {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = true;
  cv_.notify_one();
}

std::optional<std::string> WorkerProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A complete line already buffered is returned without polling, and the deadline is fixed
    // once, so EINTR retries do not extend the timeout.
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    const int p = poll(&pfd, 1, static_cast<int>(left.count()));
    if (p < 0 && errno == EINTR) continue;
    if (p <= 0) return std::nullopt;
    char buf[1 << 16];
    const ssize_t r = read(out_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // After end of output, the loop runs once more so a buffered line is still returned; an
    // unterminated tail stays in pending_.
    if (r <= 0) {
      out_eof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(r));
  }
}

void WorkerProcess::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  out_eof_ = true;
}

std::vector<std::string> WorkerProcess::read_remaining_lines() {
  std::vector<std::string> lines;
  while (auto line = read_line()) lines.push_back(std::move(*line));
  // A timeout in read_line also ends the loop above, and any partial line is still collected here.
  if (!pending_.empty()) {
    lines.push_back(pending_);  // a last line without a line feed
    pending_.clear();
  }
  return lines;
}

int WorkerProcess::wait() {
  if (status_ != -1) return status_;
  int status = 0;
  rusage ru{};
  while (wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  status_ = status;
  // On Linux, ru_maxrss is reported in KiB.
  peak_rss_kib_ = ru.ru_maxrss;
  return status_;
}

std::string WorkerProcess::stderr_text() {
  std::string text;
  char buf[4096];
  for (;;) {
    // Reads until every holder of the stderr pipe has closed it, so before the worker exits this
    // would block.
    const ssize_t r = read(err_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, static_cast<std::size_t>(r));
  }
  return text;
}

WorkerRun run_worker(const std::string& input, const WorkerOptions& options) {
  WorkerProcess w(options);
  w.send(input);
  w.close_input();
  WorkerRun run;
  run.lines = w.read_remaining_lines();
  run.status = w.wait();
  run.err = w.stderr_text();
  return run;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string mask_duration(const std::string& line) {
  static const std::string key = "\"durationMs\":";
  std::string out = line;
  // For example, "durationMs":125, becomes "durationMs":D,. The search resumes after the key, so a
  // key with no digits stays unchanged.
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size())) {
    const std::size_t digits = at + key.size();
    std::size_t end = digits;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end > digits) out.replace(digits, end - digits, "D");
  }
  return out;
}

}  // namespace qn::testing
