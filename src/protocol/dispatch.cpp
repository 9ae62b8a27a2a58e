#include "protocol/dispatch.h"

#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include "glob/glob_command.h"
#include "protocol/args.h"
#include "protocol/deadline.h"
#include "protocol/fault.h"
#include "protocol/info.h"
#include "search/search.h"
#include "snapshot/snapshot.h"
#include "support/clock.h"
#include "support/stop.h"

namespace qn {

namespace {

struct Outcome {
  bool ok = false;
  JsonValue data;
  const char* code = nullptr;
  std::string message;
  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_scanned = 0;
};

Outcome success(JsonValue data) {
  Outcome o;
  o.ok = true;
  o.data = std::move(data);
  return o;
}

Outcome failure(const char* code, std::string message) {
  Outcome o;
  o.code = code;
  o.message = std::move(message);
  return o;
}

Outcome from_command(CommandOutcome&& r, const char* code) {
  if (!r.ok()) return failure(code, std::move(r).error());
  CommandSuccess& s = r.value();
  Outcome o = success(std::move(s.data));
  o.files_scanned = s.files_scanned;
  o.bytes_scanned = s.bytes_scanned;
  return o;
}

Outcome unknown_command(const std::string& command) {
  return failure(UNKNOWN_COMMAND, "command tidak dikenal: " + command);
}

// A working command that stopped before it was done says so: the reason
// joins its result, next to "complete": false. A command that finished all
// its work before it looked at the flag is left as it is, so "interrupted"
// never stands beside a whole answer.
void mark_interrupted(Outcome& o) {
  if (!o.ok || !o.data.is_object()) return;
  const StopReason why = stop_reason();
  const char* text = why == StopReason::Deadline ? "deadline" : why == StopReason::Cancelled ? "cancelled" : nullptr;
  if (text == nullptr) return;
  const JsonValue* complete = o.data.find("complete");
  if (complete == nullptr || !complete->is_bool() || complete->as_bool()) return;
  o.data.set("interrupted", JsonValue::string(text));
}

// Runs a working command under its deadline, if it set one.
template <typename Run>
Outcome run_stoppable(MonoTime start, std::uint32_t timeout_ms, const char* code, Run&& handler) {
  Outcome o;
  {
    DeadlineScope deadline(start, timeout_ms);
    o = from_command(handler(), code);
  }
  mark_interrupted(o);
  return o;
}

JsonValue cancel_document(bool found) {
  JsonValue d = JsonValue::object();
  d.set("found", JsonValue::boolean(found));
  return d;
}

Outcome run(const Request& req, DigestCache& cache, MonoTime start, bool cancel_found) {
  const std::string_view cmd = req.command;
  if (cmd == "ping") return success(ping_document());
  if (cmd == "capabilities") return success(capabilities_document());
  if (cmd == "version") return success(version_document());
  if (cmd == "cancel") {
    auto id = decode_cancel_args(req.args);
    if (!id) return failure(INVALID_ARGS, std::move(id).error());
    return success(cancel_document(cancel_found));
  }
  std::uint32_t timeout_ms = 0;
  if (cmd == "glob") {
    auto args = decode_glob_args(req.args, &timeout_ms);
    if (!args) return failure(INVALID_ARGS, std::move(args).error());
    return run_stoppable(start, timeout_ms, GLOB_FAILED, [&] { return run_glob(*args); });
  }
  if (cmd == "search") {
    auto args = decode_search_args(req.args, &timeout_ms);
    if (!args) return failure(INVALID_ARGS, std::move(args).error());
    return run_stoppable(start, timeout_ms, SEARCH_FAILED, [&] { return run_search(*args); });
  }
  if (cmd == "snapshot") {
    auto args = decode_snapshot_args(req.args, &timeout_ms);
    if (!args) return failure(INVALID_ARGS, std::move(args).error());
    return run_stoppable(start, timeout_ms, SNAPSHOT_FAILED, [&] { return run_snapshot(*args, cache); });
  }
  if (cmd == "__test_hang" || cmd == "__test_crash" || cmd == "__test_oversized") {
    if (!fault_test_enabled()) return unknown_command(req.command);
    if (cmd == "__test_hang") {
      test_hang_sleep();
      return failure(FAULT_TEST, TEST_HANG_MESSAGE);
    }
    if (cmd == "__test_crash") std::exit(TEST_CRASH_EXIT_STATUS);
    return success(test_oversized_document());
  }
  return unknown_command(req.command);
}

// The code a working command's failures carry; null for the others.
const char* command_code(std::string_view cmd) {
  if (cmd == "glob") return GLOB_FAILED;
  if (cmd == "search") return SEARCH_FAILED;
  if (cmd == "snapshot") return SNAPSHOT_FAILED;
  return nullptr;
}

}  // namespace

Response dispatch(Request request, DigestCache& cache, bool cancel_found) {
  const MonoTime start = monotonic_now();
  Outcome o;
  try {
    o = run(request, cache, start, cancel_found);
  } catch (const std::bad_alloc&) {
    // A request that needs more memory than the process may have (a
    // stranger's ignore files, a huge tree) fails alone: unwinding has given
    // back what it held, the pool's tasks included, and the worker goes on
    // serving. The other commands allocate next to nothing; there the
    // failure is the process's own.
    const char* code = command_code(request.command);
    if (code == nullptr) throw;
    o = failure(code, OUT_OF_MEMORY_MESSAGE);
    // Freed memory goes back to the system, not only to the allocator.
    ::malloc_trim(0);
  }
  Response r;
  r.id = std::move(request.id);
  r.ok = o.ok;
  if (o.ok) {
    r.data = std::move(o.data);
    r.metrics.files_scanned = o.files_scanned;
    r.metrics.bytes_scanned = o.bytes_scanned;
  } else {
    r.error = CommandError{o.code, std::move(o.message)};
  }
  r.metrics.duration_ms = elapsed_ms(start, monotonic_now());
  return r;
}

}  // namespace qn
