#include "support/dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/syscall.h>

#include <atomic>
#include <string>

namespace qn {

namespace {

// Set once the kernel has shown it lacks openat2: from then on every path is
// walked a name at a time.
std::atomic<bool> g_no_openat2{false};

}  // namespace

Fd open_beneath_by_names(int dir_fd, std::string_view rel, int flags) {
  Fd held;
  int at = dir_fd;
  std::string name;
  for (;;) {
    const std::size_t slash = rel.find('/');
    const std::string_view comp = rel.substr(0, slash);
    const std::size_t rest = slash == std::string_view::npos ? slash : rel.find_first_not_of('/', slash);
    const bool last = rest == std::string_view::npos;
    rel = last ? std::string_view() : rel.substr(rest);
    if (comp == "..") {
      errno = EXDEV;
      return Fd();
    }
    name.assign(comp.empty() ? std::string_view(".") : comp);
    const int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Fd next(::openat(at, name.c_str(), f));
    if (!next.valid() || last) return next;
    held = std::move(next);
    at = held.get();
  }
}

namespace {

Fd open_once(int dir_fd, const std::string& path, int flags) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
      const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // EAGAIN: the kernel saw a rename race it could not rule out; asking
      // again is its advice, and after a few tries the names are walked.
      if (errno == EAGAIN && tries < 3) continue;
      if (errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
      // EPERM: a system-call filter may refuse openat2 itself.
      if (errno != EAGAIN && errno != ENOSYS && errno != EPERM) return Fd();
      break;
    }
  }
  return open_beneath_by_names(dir_fd, path, flags);
}

}  // namespace

Fd open_beneath(int dir_fd, std::string_view rel, int flags) {
  if (rel.empty()) {
    // A root that may be read but not searched (another user's 0744
    // directory) is still listed: its own descriptor serves, where a lookup
    // of "." would be refused.
    const int held = ::fcntl(dir_fd, F_GETFL);
    if (held != -1 && (held & O_PATH) == 0) {
      Fd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
      if (dup.valid() && (flags & O_PATH) == 0) ::lseek(dup.get(), 0, SEEK_SET);
      return dup;
    }
    return Fd(::openat(dir_fd, ".", flags | O_CLOEXEC));
  }
  if (rel.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return Fd();
  }
  // Plain names only: ".." is refused even where it would stay below.
  for (std::size_t at = rel.find(".."); at != std::string_view::npos; at = rel.find("..", at + 2)) {
    if ((at == 0 || rel[at - 1] == '/') && (at + 2 == rel.size() || rel[at + 2] == '/')) {
      errno = EXDEV;
      return Fd();
    }
  }
  // A path longer than the kernel takes in one call is opened in pieces,
  // each relative to the directory the one before it reached.
  constexpr std::size_t PIECE = PATH_MAX - 256;
  Fd held;
  int at = dir_fd;
  while (rel.size() >= PIECE) {
    const std::size_t cut = rel.rfind('/', PIECE);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return Fd();
    }
    Fd next = open_once(at, std::string(rel.substr(0, cut)), O_PATH | O_DIRECTORY);
    if (!next.valid()) return next;
    held = std::move(next);
    at = held.get();
    rel.remove_prefix(cut + 1);
  }
  return open_once(at, std::string(rel), flags);
}

Fd open_root_dir(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid() && errno == EACCES) fd.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd;
}

}  // namespace qn
