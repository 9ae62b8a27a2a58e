// The request loop: one response line for every request line, in order,
// each written and flushed before the next request is started.
//
// A reader thread reads and frames the lines while the main thread answers
// them, so that a `cancel` line is seen while the request it names runs or
// waits; the lines wait in a bounded queue. An output watch ends the loop as
// soon as the reader of `out_fd` has gone, stopping the running request.
#pragma once

#include <cstddef>

#include "snapshot/digest_cache.h"

namespace qn {

// The longest request line decoded, not counting its terminator.
inline constexpr std::size_t MAX_REQUEST_BYTES = 1024 * 1024;
inline constexpr const char* REQUEST_TOO_LARGE_MESSAGE = "request melebihi 1 MiB";

// Serves requests from `in_fd` to `out_fd` until input ends (returns 0) or an
// I/O failure ends it: a read error, a line that is not UTF-8, a failed
// write, or the output's reader gone. Then one "Error: " line goes to
// `err_fd` and the result is 1. Every line read before the end is answered
// first, in order. Called once per process.
int run_request_loop(int in_fd, int out_fd, int err_fd, DigestCache& cache);

}  // namespace qn
