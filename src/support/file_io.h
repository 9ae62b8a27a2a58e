// The system calls through which the search scan and hash_file open, read
// and examine files. The real calls are the default; a test hands in an
// object whose overrides fail, interrupt or shorten chosen calls, so the
// error paths of the file-reading code run without a broken disk.
//
// One virtual call per system call and nothing per byte: the real
// implementation goes straight to the kernel. The methods are called from
// the task pool's threads, many at once: an override guards what it keeps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "support/fd.h"

namespace qn {

class FileIo {
 public:
  FileIo() = default;
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;
  virtual ~FileIo() = default;

  // openat(2): `name` relative to `dir_fd` (AT_FDCWD: to the working
  // directory; an absolute name: as it stands). Invalid with errno set on
  // failure.
  virtual Fd open_at(int dir_fd, const char* name, int flags) const;

  // open_beneath (support/dir.h): `rel` below `dir_fd`, following no link.
  virtual Fd open_beneath(int dir_fd, std::string_view rel, int flags) const;

  // read(2): the count read, 0 at the end of the file, -1 with errno set.
  virtual ssize_t read(int fd, void* buf, std::size_t count) const;

  // fstat(2) and fstatat(2): 0, or -1 with errno set.
  virtual int stat_fd(int fd, struct stat& st) const;
  virtual int stat_at(int dir_fd, const char* name, struct stat& st, int flags) const;
};

// The real calls, shared by every thread.
const FileIo& real_file_io();

}  // namespace qn
