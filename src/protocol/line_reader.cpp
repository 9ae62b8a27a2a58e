#include "protocol/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qn {

LineReader::LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit), buf_(new char[CHUNK]), cap_(CHUNK) {}

long LineReader::fill() {
  if (begin_ > 0) {
    // Keep the partial line at the front so the buffer grows only with it.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == cap_) {
    // Room for a line at the limit plus its terminator and one more read.
    const std::size_t max_cap = limit_ + 2 + CHUNK;
    const std::size_t new_cap = std::min(std::max(cap_ * 2, end_ + CHUNK), max_cap);
    std::unique_ptr<char[]> bigger(new char[new_cap]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = new_cap;
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (r >= 0) {
      end_ += static_cast<std::size_t>(r);
      if (r == 0) eof_ = true;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    break;
  }
  errno_ = errno;
  return -1;
}

void LineReader::shrink() {
  // Give back what a long line made the buffer grow to.
  if (cap_ == CHUNK || end_ - begin_ > CHUNK) return;
  std::unique_ptr<char[]> small(new char[CHUNK]);
  std::memcpy(small.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(small);
  cap_ = CHUNK;
}

LineReader::Status LineReader::discard_rest() {
  // The pending bytes are already beyond the limit: check them, drop them,
  // and stream the rest of the line through a buffer of one chunk.
  validator_ = Utf8Validator();
  for (;;) {
    const char* p = buf_.get() + begin_;
    const std::size_t n = end_ - begin_;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - p) : n;
    if (!validator_.feed(std::string_view(p, take))) return Status::InvalidUtf8;
    if (nl) {
      begin_ += take + 1;
      shrink();
      return validator_.finish() ? Status::TooLarge : Status::InvalidUtf8;
    }
    begin_ = end_ = 0;
    if (cap_ != CHUNK) {
      buf_.reset(new char[CHUNK]);
      cap_ = CHUNK;
    }
    const long r = fill();
    if (r < 0) return Status::ReadError;
    if (r == 0) return validator_.finish() ? Status::TooLarge : Status::InvalidUtf8;
  }
}

LineReader::Status LineReader::next(std::string_view& line) {
  shrink();
  std::size_t scan = begin_;  // bytes before this hold no line feed
  for (;;) {
    const char* base = buf_.get();
    const char* nl = static_cast<const char*>(std::memchr(base + scan, '\n', end_ - scan));
    if (nl != nullptr || (eof_ && end_ > begin_)) {
      const char* start = base + begin_;
      const char* stop = nl ? nl + 1 : base + end_;
      // Every byte of the line, line feed included, must be UTF-8.
      if (!utf8_valid(std::string_view(start, static_cast<std::size_t>(stop - start)))) return Status::InvalidUtf8;
      begin_ = static_cast<std::size_t>(stop - base);
      std::size_t len = static_cast<std::size_t>(stop - start);
      if (nl) {
        --len;
        if (len > 0 && start[len - 1] == '\r') --len;
      }
      if (len > limit_) return Status::TooLarge;
      line = std::string_view(start, len);
      return Status::Line;
    }
    if (eof_) return Status::End;
    // No line feed yet. Beyond the limit plus a carriage return the line is
    // too large whatever follows: stop keeping it.
    if (end_ - begin_ > limit_ + 1) return discard_rest();
    scan = end_ - begin_;  // offsets shift when fill() compacts
    const long r = fill();
    if (r < 0) return Status::ReadError;
    scan += begin_;
  }
}

}  // namespace qn
