#include "protocol/request_loop.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "json/sink.h"
#include "protocol/dispatch.h"
#include "protocol/line_reader.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/clock.h"
#include "support/os_error.h"

namespace qn {

namespace {

int report_failure(int err_fd, const std::string& what) {
  std::string line = "Error: " + what + "\n";
  const char* p = line.data();
  std::size_t n = line.size();
  while (n > 0) {
    const ssize_t w = ::write(err_fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // nowhere left to report to
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 1;
}

}  // namespace

int run_request_loop(int in_fd, int out_fd, int err_fd, DigestCache& cache) {
  LineReader reader(in_fd, MAX_REQUEST_BYTES);
  FdSink out(out_fd);
  std::string_view line;
  for (;;) {
    Response response;
    switch (reader.next(line)) {
      case LineReader::Status::End:
        return 0;
      case LineReader::Status::InvalidUtf8:
        return report_failure(err_fd, "invalid data: stream did not contain valid UTF-8");
      case LineReader::Status::ReadError:
        return report_failure(err_fd, "reading standard input failed: " + os_error_text(reader.read_errno()));
      case LineReader::Status::TooLarge: {
        const MonoTime start = monotonic_now();
        std::string message = REQUEST_TOO_LARGE_MESSAGE;
        response = failure_response(JsonValue(), REQUEST_TOO_LARGE, std::move(message),
                                    elapsed_ms(start, monotonic_now()));
        break;
      }
      case LineReader::Status::Line: {
        auto request = decode_request(line);
        if (request) {
          response = dispatch(std::move(request).value(), cache);
        } else {
          const MonoTime start = monotonic_now();
          std::string message = request.error().message();
          response = failure_response(JsonValue(), INVALID_JSON, std::move(message), elapsed_ms(start, monotonic_now()));
        }
        break;
      }
    }
    auto written = write_response(response, out);
    if (!written) {
      return report_failure(err_fd, "writing standard output failed: " + os_error_text(written.error().errnum));
    }
  }
}

}  // namespace qn
