// The request loop: one response line for every request line, in order,
// each written and flushed before the next line is read.
#pragma once

#include <cstddef>

#include "snapshot/digest_cache.h"

namespace qn {

// The longest request line decoded, not counting its terminator.
inline constexpr std::size_t MAX_REQUEST_BYTES = 1024 * 1024;
inline constexpr const char* REQUEST_TOO_LARGE_MESSAGE = "request melebihi 1 MiB";

// Serves requests from `in_fd` to `out_fd` until input ends (returns 0) or an
// I/O failure ends it: a read error, a line that is not UTF-8 or a failed
// write. Then one "Error: " line goes to `err_fd` and the result is 1.
int run_request_loop(int in_fd, int out_fd, int err_fd, DigestCache& cache);

}  // namespace qn
