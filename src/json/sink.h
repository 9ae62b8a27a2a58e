// ByteSink: the buffered output stream the JSON writer streams tokens into.
// Bytes collect in a fixed buffer and leave only when it fills or on flush(),
// so a response goes out in as few system calls as its size allows.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace qn {

class ByteSink {
 public:
  explicit ByteSink(std::size_t capacity = 64 * 1024);
  virtual ~ByteSink();
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  // Appends one byte.
  void put(char c) {
    if (len_ == cap_) spill();
    buf_[len_++] = c;
  }
  // Appends bytes; a run larger than the free space goes out in pieces.
  void append(const char* p, std::size_t n) {
    if (n <= cap_ - len_) {
      std::memcpy(buf_.get() + len_, p, n);
      len_ += n;
    } else {
      append_slow(p, n);
    }
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

  // Drains the buffer. False when this or an earlier drain failed; after a
  // failure every further byte is dropped.
  bool flush();
  // errno of the first failed drain, 0 while none failed.
  int error() const { return error_; }

 protected:
  // Delivers n bytes; returns 0 on success or an errno value.
  virtual int drain(const char* p, std::size_t n) = 0;

 private:
  void spill();
  void append_slow(const char* p, std::size_t n);

  std::unique_ptr<char[]> buf_;  // pending bytes [0, len_)
  std::size_t cap_;
  std::size_t len_ = 0;
  int error_ = 0;  // first drain failure
};

// Writes to a file descriptor; retries interrupted and short writes and waits
// for a non-blocking descriptor to accept more.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd, std::size_t capacity = 64 * 1024) : ByteSink(capacity), fd_(fd) {}
  ~FdSink() override;

 protected:
  int drain(const char* p, std::size_t n) override;

 private:
  int fd_;  // not owned
};

// Collects everything in memory; for building text and for tests.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::size_t capacity = 4096) : ByteSink(capacity) {}
  ~StringSink() override;
  // Everything appended so far (flushes first).
  const std::string& str() {
    flush();
    return out_;
  }

 protected:
  int drain(const char* p, std::size_t n) override {
    out_.append(p, n);
    return 0;
  }

 private:
  std::string out_;
};

}  // namespace qn
