/*
 * The real FileIo: each method hands its arguments unchanged to one system call, or to
 * qn::open_beneath, and returns its result; real_file_io gives every caller one shared instance.
 */
#include "support/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/dir.h"

namespace qn {

// Flags pass as given: O_CLOEXEC is not added here.
Fd FileIo::open_at(int dir_fd, const char* name, int flags) const { return Fd(::openat(dir_fd, name, flags)); }

Fd FileIo::open_beneath(int dir_fd, std::string_view rel, int flags) const {
  return qn::open_beneath(dir_fd, rel, flags);
}

ssize_t FileIo::read(int fd, void* buf, std::size_t count) const { return ::read(fd, buf, count); }

int FileIo::stat_fd(int fd, struct stat& st) const { return ::fstat(fd, &st); }

int FileIo::stat_at(int dir_fd, const char* name, struct stat& st, int flags) const {
  return ::fstatat(dir_fd, name, &st, flags);
}

const FileIo& real_file_io() {
  static const FileIo io;
  return io;
}

}  // namespace qn
