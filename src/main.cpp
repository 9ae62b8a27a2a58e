// The worker process: answers JSON request lines on stdin with JSON response
// lines on stdout until stdin ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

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

}  // namespace

int main() {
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
