// Frames standard input into request lines. A line within the size limit is
// handed out whole; a longer one is checked and thrown away as it streams
// past, so its size never shows in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "support/utf8.h"

namespace qn {

class LineReader {
 public:
  enum class Status {
    Line,         // `line` holds the line without its terminator
    TooLarge,     // a line longer than the limit was consumed
    End,          // input ended before any byte of a new line
    InvalidUtf8,  // the line is not valid UTF-8; reading must stop
    ReadError,    // read(2) failed; read_errno() says why
  };

  // `limit`: the longest line handed out, not counting "\n" or "\r\n".
  LineReader(int fd, std::size_t limit);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line. A line feed ends a line and is removed, and then
  // one carriage return before it; a last line without a line feed is kept
  // as it is. `line` stays valid until the next call.
  Status next(std::string_view& line);

  int read_errno() const { return errno_; }

 private:
  static constexpr std::size_t CHUNK = 64 * 1024;

  // Reads more input after the pending bytes; 0 at end of input, -1 on error.
  long fill();
  Status discard_rest();
  void shrink();

  int fd_;
  std::size_t limit_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t begin_ = 0;  // first byte of the current line
  std::size_t end_ = 0;    // end of the bytes read so far
  bool eof_ = false;
  int errno_ = 0;
  Utf8Validator validator_;  // for a line that is being discarded
};

}  // namespace qn
