// Text handling of the search scan: binary probe, line splitting, trimming
// and cutting of the reported line text, and reading a file whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/file_io.h"

namespace qn {

inline constexpr std::size_t BINARY_PROBE_BYTES = 8192;
inline constexpr std::size_t MATCH_TEXT_MAX_CHARS = 240;

// A NUL byte among the first BINARY_PROBE_BYTES bytes marks a file as binary.
bool looks_binary(std::string_view data);

// `line` (valid UTF-8) without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view line);

// The first `max_chars` scalar values of `text` (valid UTF-8).
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// A read buffer reused from file to file: it grows to the largest file read
// and is never cleared, so reading costs no allocation or zero-filling.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  // Reads the open file `fd` to its end, but never more than `limit` bytes:
  // a file that grew meanwhile, a pseudo-file that lists no size, or a
  // device that took the listed file's place cannot make it read more.
  // `size_hint` (its size as its metadata gave it) sizes the buffer. Reads
  // through `io`. Returns 0, or an errno.
  int read_from(int fd, std::uint64_t size_hint, std::uint64_t limit, const FileIo& io = real_file_io());

  // What the last successful read_from() read.
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t capacity);  // keeps the first size_ bytes

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qn
