// A FileIo that misbehaves for chosen files: an open, a metadata read or a
// read fails with a given errno, reads come back short, a file ends early or
// goes on past its real end. Files are named by their last path component;
// every other call is the real one. Safe to use from the task pool's
// threads.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "support/file_io.h"

namespace qn::testing_support {

struct FileFault {
  int open_errno = 0;   // opening it fails with this
  int stat_errno = 0;   // reading its metadata by name fails with this
  int fstat_errno = 0;  // reading its metadata through the open file fails with this
  // The metadata read by name gives this size (-1: the real one).
  std::int64_t listed_size = -1;
  std::size_t chunk = 0;  // no read returns more than this many bytes (0: as asked)
  // Reads stop short of this offset, and a read at it fails with
  // read_errno: every time, or only the first time for EINTR, as a signal
  // interrupts one call. -1: never.
  std::int64_t fail_at = -1;
  int read_errno = 0;
  std::int64_t end_at = -1;  // the reader sees the end of the file here (it shrank)
  std::string_view grown = {};  // the reader gets this after the real end (it grew)
};

class FaultyFileIo : public FileIo {
 public:
  // Faults by last path component.
  explicit FaultyFileIo(std::map<std::string, FileFault> faults) : faults_(std::move(faults)) {}

  Fd open_at(int dir_fd, const char* name, int flags) const override {
    const FileFault* f = fault_for(name);
    if (f && f->open_errno != 0) return refuse(f->open_errno);
    Fd fd = FileIo::open_at(dir_fd, name, flags);
    if (fd.valid()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (f) {
        open_[fd.get()] = Reading{f};
      } else {
        open_.erase(fd.get());
      }
    }
    return fd;
  }

  Fd open_beneath(int dir_fd, std::string_view rel, int flags) const override {
    const FileFault* f = fault_for(rel);
    if (f && f->open_errno != 0) return refuse(f->open_errno);
    return FileIo::open_beneath(dir_fd, rel, flags);
  }

  ssize_t read(int fd, void* buf, std::size_t count) const override {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = open_.find(fd);
    if (it == open_.end()) {
      lock.unlock();
      return FileIo::read(fd, buf, count);
    }
    Reading& r = it->second;
    const FileFault& f = *r.fault;
    if (f.chunk != 0) count = std::min(count, f.chunk);
    if (f.fail_at >= 0 && r.offset >= f.fail_at && !(f.read_errno == EINTR && r.interrupted)) {
      r.interrupted = true;
      errno = f.read_errno;
      return -1;
    }
    if (f.fail_at > r.offset) count = std::min<std::uint64_t>(count, f.fail_at - r.offset);
    if (f.end_at >= 0) count = std::min<std::uint64_t>(count, f.end_at > r.offset ? f.end_at - r.offset : 0);
    if (count == 0) return 0;
    ssize_t n = r.past_end ? 0 : FileIo::read(fd, buf, count);
    if (n < 0) return n;
    // The grown bytes follow the real ones in the same call, as a file
    // that grew hands them out.
    if (static_cast<std::size_t>(n) < count) {
      r.past_end = true;
      const std::size_t more = std::min(count - static_cast<std::size_t>(n), f.grown.size() - r.grown_given);
      f.grown.copy(static_cast<char*>(buf) + n, more, r.grown_given);
      r.grown_given += more;
      n += static_cast<ssize_t>(more);
    }
    r.offset += n;
    return n;
  }

  int stat_fd(int fd, struct stat& st) const override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = open_.find(fd);
      if (it != open_.end() && it->second.fault->fstat_errno != 0) {
        errno = it->second.fault->fstat_errno;
        return -1;
      }
    }
    return FileIo::stat_fd(fd, st);
  }

  int stat_at(int dir_fd, const char* name, struct stat& st, int flags) const override {
    const FileFault* f = fault_for(name);
    if (f && f->stat_errno != 0) {
      errno = f->stat_errno;
      return -1;
    }
    const int rc = FileIo::stat_at(dir_fd, name, st, flags);
    if (rc == 0 && f && f->listed_size >= 0) st.st_size = static_cast<off_t>(f->listed_size);
    return rc;
  }

 private:
  struct Reading {
    const FileFault* fault = nullptr;
    std::int64_t offset = 0;  // bytes handed to the reader so far
    bool interrupted = false;
    bool past_end = false;    // the real file is exhausted
    std::size_t grown_given = 0;
  };

  const FileFault* fault_for(std::string_view path) const {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    auto it = faults_.find(std::string(path));
    return it == faults_.end() ? nullptr : &it->second;
  }

  static Fd refuse(int err) {
    errno = err;
    return Fd();
  }

  const std::map<std::string, FileFault> faults_;
  mutable std::mutex mu_;
  // Descriptors opened for faulty files. Every open through open_at renews
  // or drops the entry of the number it gets, so a number the kernel hands
  // out again after a close is not taken for the file it was.
  mutable std::map<int, Reading> open_;
};

}  // namespace qn::testing_support
