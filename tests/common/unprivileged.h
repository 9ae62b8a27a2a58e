// Running a check without root's privileges: the suite runs as root in CI,
// where no permission bit would stop anything.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace qn::testing_support {

// Runs `fn` in a child process as user and group 65534 and returns what it
// wrote into its string; "<privileges not dropped>" when that failed.
// `as_root`, when given, runs in the child first, before privileges are
// dropped; a non-empty string from it is returned instead of running `fn`.
inline std::string run_unprivileged(const std::function<std::string()>& fn,
                                    const std::function<std::string()>& as_root = {}) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = as_root ? as_root() : std::string();
    if (!out.empty()) {
      // as_root failed; its message is the answer.
    } else if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() == 0) {
      out = "<privileges not dropped>";
    } else {
      out = fn();
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace qn::testing_support
