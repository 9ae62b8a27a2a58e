#include "json/sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qn {

ByteSink::ByteSink(std::size_t capacity) : buf_(new char[capacity]), cap_(capacity) {}

ByteSink::~ByteSink() = default;

bool ByteSink::flush() {
  if (error_ == 0 && len_ > 0) error_ = drain(buf_.get(), len_);
  len_ = 0;
  return error_ == 0;
}

void ByteSink::spill() { flush(); }

void ByteSink::append_slow(const char* p, std::size_t n) {
  // Fill the buffer up, drain it, and send what is left of a large run
  // straight through instead of copying it piece by piece.
  const std::size_t room = cap_ - len_;
  std::memcpy(buf_.get() + len_, p, room);
  len_ += room;
  p += room;
  n -= room;
  flush();
  if (n >= cap_) {
    if (error_ == 0) error_ = drain(p, n);
    return;
  }
  std::memcpy(buf_.get(), p, n);
  len_ = n;
}

FdSink::~FdSink() = default;

int FdSink::drain(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    return w < 0 ? errno : EIO;
  }
  return 0;
}

StringSink::~StringSink() = default;

}  // namespace qn
