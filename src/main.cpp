// The worker process: answers JSON request lines on stdin with JSON response
// lines on stdout until stdin ends.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "protocol/request_loop.h"
#include "snapshot/digest_cache.h"

namespace {

// A standard descriptor that the parent left closed is opened on the null
// device, so that no file the worker opens later can take its number and
// receive responses or diagnostics meant for the host.
void open_missing_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

// An exception that nothing caught, in any thread (running out of memory is
// the one to expect), ends the process the way every other fatal failure
// does: one "Error: " line on standard error and status 1, instead of the
// runtime's own message and an abort. Nothing here allocates, since memory
// may be what ran out.
[[noreturn]] void on_terminate() {
  const char* what = "unexpected failure";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      what = "out of memory";
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  const char* parts[] = {"Error: ", what, "\n"};
  for (const char* part : parts) {
    std::size_t n = std::strlen(part);
    while (n > 0) {
      const ssize_t w = ::write(STDERR_FILENO, part, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      part += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  ::_exit(1);
}

// Writes all of text to a descriptor; a failure is not worth reporting
// here, the exit status already says what happened.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(w));
  }
}

constexpr std::string_view USAGE =
    "Pemakaian: qorvane-native [--version | --help]\n"
    "Tanpa argumen: membaca satu permintaan JSON per baris dari stdin dan\n"
    "menulis satu jawaban JSON per baris ke stdout, sampai stdin berakhir.\n";

// The worker proper takes no arguments; these two exist for people and
// package managers that run the binary by hand. Anything else is a mistake
// of the caller, reported on standard error with status 2 (the usual status
// of a usage error) so that it never looks like a worker that answered.
int run_arguments(int argc, char** argv) {
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    write_all(STDOUT_FILENO, "qorvane-native " QN_WORKER_VERSION "\n");
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    write_all(STDOUT_FILENO, USAGE);
    return 0;
  }
  write_all(STDERR_FILENO, USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return run_arguments(argc, argv);
  // One malloc arena for every thread. The worker's other threads (the
  // request reader, the task pool) allocate little; an arena of their own
  // would each reserve 64 MiB of address space, and would let an allocation
  // that the address-space limit refuses in one arena succeed in another,
  // so running out of memory would depend on which thread had allocated
  // before.
  mallopt(M_ARENA_MAX, 1);
  std::set_terminate(on_terminate);
  open_missing_standard_fds();
  // A host that stops reading must make writes fail with EPIPE, which ends
  // the loop with a diagnostic, instead of killing the worker silently.
  signal(SIGPIPE, SIG_IGN);
  // The task pool starts its threads on first use (the first snapshot or
  // search that needs them), not here: a host that only pings, or waits
  // before its first request, pays nothing for them.
  qn::DigestCache cache;
  return qn::run_request_loop(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, cache);
}
