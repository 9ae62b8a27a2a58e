#include "protocol/request_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "json/sink.h"
#include "protocol/args.h"
#include "protocol/cancel.h"
#include "protocol/dispatch.h"
#include "protocol/line_reader.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "support/clock.h"
#include "support/os_error.h"
#include "support/stop.h"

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

std::string output_failure_text(int errnum) { return "writing standard output failed: " + os_error_text(errnum); }

// One framed line of input, as the reader thread hands it on.
struct Item {
  LineReader::Status status = LineReader::Status::End;
  std::optional<Result<Request, JsonError>> decoded;  // for a Line
  std::size_t bytes = 0;    // the line's length, for the queue's bound
  int read_errno = 0;       // for a ReadError
  bool cancelled = false;   // a `cancel` named it while it waited its turn
  bool cancel_found = false;  // for a `cancel`: whether it named anything

  bool is_request() const { return decoded.has_value() && decoded->ok(); }
};

// What the reader thread, the output watch and the main thread share.
//
// The queue is bounded: a host that writes far ahead of the answers it
// reads is held back by the pipe once the queue is full, as it was when the
// worker read one line at a time. Until there is room the reader reads no
// further, so a `cancel` behind a full queue takes effect when it is read.
class Shared {
 public:
  // Lines waiting at most; and their bytes, beyond the first line waiting
  // (a line at the size limit is always taken).
  static constexpr std::size_t MAX_ITEMS = 256;
  static constexpr std::size_t MAX_BYTES = 1 << 20;

  // Reader: a `cancel` line takes effect the moment it is read, before it
  // waits for room in the queue. Whether it found anything goes with it.
  void apply_cancel(Item& item) {
    const Request& req = item.decoded->value();
    if (req.command != "cancel") return;
    auto target = decode_cancel_args(req.args);
    if (!target) return;  // answered INVALID_ARGS in its turn
    std::lock_guard<std::mutex> lock(mu_);
    bool found = false;
    if (running_ && same_id(running_id_, *target)) {
      request_stop(StopReason::Cancelled);
      found = true;
    }
    for (Item& waiting : items_) {
      if (waiting.is_request() && same_id(waiting.decoded->value().id, *target)) {
        waiting.cancelled = true;
        found = true;
      }
    }
    item.cancel_found = found;
  }

  // Reader: queues the item once there is room; false once the loop has
  // ended and nobody will take it.
  bool push(Item item) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] {
      return closed_ || items_.empty() || (items_.size() < MAX_ITEMS && bytes_ + item.bytes <= MAX_BYTES);
    });
    if (closed_) return false;
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // Main thread: the next item, or nullopt once the host has gone. A request
  // taken becomes the running one: the stop flag is cleared for it, or
  // raised at once if a `cancel` named it while it waited. Its id moves
  // here, where a `cancel` can compare with it; finish() gives it back.
  std::optional<Item> take() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return host_gone_ || !items_.empty(); });
    if (host_gone_) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.bytes;
    room_.notify_one();
    clear_stop();
    if (item.is_request()) {
      running_ = true;
      running_id_ = std::move(item.decoded->value().id);
      if (item.cancelled) request_stop(StopReason::Cancelled);
    }
    return item;
  }

  // Main thread: the running request is done; its id comes back for the
  // response. A `cancel` read from now on finds nothing to stop.
  JsonValue finish() {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    return std::move(running_id_);
  }

  // Output watch: the reader of standard output has gone. The running
  // request stops, and the main thread takes nothing more.
  void host_gone() {
    std::lock_guard<std::mutex> lock(mu_);
    host_gone_ = true;
    request_stop(StopReason::HostGone);
    ready_.notify_all();
  }

  // Main thread, at the end: the reader gives up waiting for room.
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;  // an item is waiting, or the host has gone
  std::condition_variable room_;   // the queue has room, or the loop ended
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool running_ = false;
  JsonValue running_id_;
  bool host_gone_ = false;
  bool closed_ = false;
};

// The reader thread: frames standard input exactly as the loop did when it
// read the lines itself, decodes each line, and queues it in order. It ends
// after the item that ends the input (its end, a read failure, a line that
// is not UTF-8), or when the loop has ended.
void read_lines(int in_fd, std::shared_ptr<Shared> shared) {
  LineReader reader(in_fd, MAX_REQUEST_BYTES);
  std::string_view line;
  for (;;) {
    Item item;
    item.status = reader.next(line);
    if (item.status == LineReader::Status::Line) {
      item.bytes = line.size();
      item.decoded.emplace(decode_request(line));
      if (item.is_request()) shared->apply_cancel(item);
    } else if (item.status == LineReader::Status::ReadError) {
      item.read_errno = reader.read_errno();
    }
    const bool last = item.status == LineReader::Status::End || item.status == LineReader::Status::InvalidUtf8 ||
                      item.status == LineReader::Status::ReadError;
    if (!shared->push(std::move(item)) || last) return;
  }
}

// The output watch: tells the loop when the reader of standard output has
// gone (a pipe whose read end was closed reports an error, a socket a
// hang-up), without waiting for a write to fail. A file, a terminal or the
// null device never reports either, and is simply watched until the end.
class OutputWatch {
 public:
  OutputWatch(int out_fd, std::shared_ptr<Shared> shared) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;  // no watch: failed writes still end the loop
    thread_ = std::thread([this, out_fd, shared = std::move(shared)] { watch(out_fd, *shared); });
  }
  ~OutputWatch() {
    if (thread_.joinable()) {
      const char byte = 0;
      while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

 private:
  void watch(int out_fd, Shared& shared) {
    pollfd fds[2] = {{out_fd, 0, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        shared.host_gone();
        return;
      }
      if (fds[0].revents & POLLNVAL) return;
    }
  }

  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int run_request_loop(int in_fd, int out_fd, int err_fd, DigestCache& cache) {
  // The reader thread is never joined: it may still sit in a read of
  // standard input when the loop ends on an output failure, or when a
  // request ends the process. It holds the shared state alive itself and
  // touches nothing else of the loop's.
  auto shared = std::make_shared<Shared>();
  std::thread(read_lines, in_fd, shared).detach();
  OutputWatch watch(out_fd, shared);
  FdSink out(out_fd);

  auto finish = [&](int status) {
    shared->close();
    return status;
  };

  for (;;) {
    std::optional<Item> item = shared->take();
    if (!item) return finish(report_failure(err_fd, output_failure_text(EPIPE)));
    Response response;
    switch (item->status) {
      case LineReader::Status::End:
        return finish(0);
      case LineReader::Status::InvalidUtf8:
        return finish(report_failure(err_fd, "invalid data: stream did not contain valid UTF-8"));
      case LineReader::Status::ReadError:
        return finish(
            report_failure(err_fd, "reading standard input failed: " + os_error_text(item->read_errno)));
      case LineReader::Status::TooLarge: {
        const MonoTime start = monotonic_now();
        std::string message = REQUEST_TOO_LARGE_MESSAGE;
        response = failure_response(JsonValue(), REQUEST_TOO_LARGE, std::move(message),
                                    elapsed_ms(start, monotonic_now()));
        break;
      }
      case LineReader::Status::Line: {
        if (item->is_request()) {
          response = dispatch(std::move(item->decoded->value()), cache, item->cancel_found);
          response.id = shared->finish();
        } else {
          const MonoTime start = monotonic_now();
          std::string message = item->decoded->error().message();
          response = failure_response(JsonValue(), INVALID_JSON, std::move(message), elapsed_ms(start, monotonic_now()));
        }
        break;
      }
    }
    item.reset();  // the request's memory goes before the answer is written
    auto written = write_response(response, out);
    if (!written) return finish(report_failure(err_fd, output_failure_text(written.error().errnum)));
  }
}

}  // namespace qn
