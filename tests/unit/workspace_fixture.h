// A scratch directory tree for walker and glob tests, and a way to run code
// without root's privileges.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace qn::testing_support {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/qn-walk-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    path_ = d;
    ::chmod(d, 0755);  // reachable after dropping privileges
    char* real = ::realpath(d, nullptr);
    path_ = real;
    std::free(real);
  }
  ~TempTree() {
    // Restore permissions that tests took away so removal succeeds.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

  // Creates a file (and its parent directories) holding `text`.
  void file(const std::string& rel, const std::string& text = "") const {
    const std::string p = at(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
  void link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    if (::symlink(target.c_str(), at(rel).c_str()) != 0) std::abort();
  }
  void mode(const std::string& rel, mode_t m) const { ::chmod(at(rel).c_str(), m); }

 private:
  std::string path_;
};

// Runs `fn` in a child process as user and group 65534 and returns what it
// wrote into its string; "<privileges not dropped>" when that failed.
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() == 0) {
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
