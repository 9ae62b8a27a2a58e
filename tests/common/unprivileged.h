// Running a check in a child process: without root's privileges (the suite
// runs as root in CI, where no permission bit would stop anything), or under
// limits that must not touch the test process itself.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

namespace qn::testing_support {

struct ChildRun {
  std::string out;  // what the child's function returned
  int status = 0;   // the child's wait status
};

// Runs `fn` in a forked child and returns what it wrote into its string,
// with the child's wait status (a crash or a signal shows there).
inline ChildRun run_in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Nothing may leave the child but its answer: an exception would
    // otherwise go on to run the rest of the suite in here.
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("<exception: ") + e.what() + ">";
    } catch (...) {
      out = "<exception>";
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
  ChildRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// Runs `fn` in a child process as user and group 65534 and returns what it
// wrote into its string; "<privileges not dropped>" when that failed.
// `as_root`, when given, runs in the child first, before privileges are
// dropped; a non-empty string from it is returned instead of running `fn`.
inline std::string run_unprivileged(const std::function<std::string()>& fn,
                                    const std::function<std::string()>& as_root = {}) {
  return run_in_child([&]() -> std::string {
           if (as_root) {
             // A non-empty answer means as_root failed; it is the answer.
             if (std::string out = as_root(); !out.empty()) return out;
           }
           if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() == 0) {
             return "<privileges not dropped>";
           }
           return fn();
         })
      .out;
}

}  // namespace qn::testing_support
