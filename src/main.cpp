// The worker process: answers JSON request lines on stdin with JSON response
// lines on stdout until stdin ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/request_loop.h"
#include "snapshot/digest_cache.h"
#include "support/task_pool.h"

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

}  // namespace

int main() {
  open_missing_standard_fds();
  // A host that stops reading must make writes fail with EPIPE, which ends
  // the loop with a diagnostic, instead of killing the worker silently.
  signal(SIGPIPE, SIG_IGN);
  qn::start_task_pool();
  qn::DigestCache cache;
  return qn::run_request_loop(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, cache);
}
