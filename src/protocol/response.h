// The response envelope written for every request line, and the system's
// fixed error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/sink.h"
#include "json/value.h"
#include "support/result.h"

namespace qn {

// Error codes: fixed texts, never built at run time.
inline constexpr const char* INVALID_JSON = "INVALID_JSON";
inline constexpr const char* REQUEST_TOO_LARGE = "REQUEST_TOO_LARGE";
inline constexpr const char* UNKNOWN_COMMAND = "UNKNOWN_COMMAND";
inline constexpr const char* INVALID_ARGS = "INVALID_ARGS";
inline constexpr const char* GLOB_FAILED = "GLOB_FAILED";
inline constexpr const char* SEARCH_FAILED = "SEARCH_FAILED";
inline constexpr const char* SNAPSHOT_FAILED = "SNAPSHOT_FAILED";
inline constexpr const char* FAULT_TEST = "FAULT_TEST";

// The message of a working command that ran out of memory; it carries the
// command's own code.
inline constexpr const char* OUT_OF_MEMORY_MESSAGE = "memori tidak cukup";

struct CommandError {
  const char* code;     // one of the codes above
  std::string message;  // text for the host
};

struct Metrics {
  unsigned __int128 duration_ms = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t bytes_scanned = 0;
};

// Written in field order: id, ok, data (when present), error (when present),
// metrics. Builders keep ok == data.has_value() == !error.has_value().
struct Response {
  JsonValue id;
  bool ok = false;
  std::optional<JsonValue> data;
  std::optional<CommandError> error;
  Metrics metrics;
};

// A failure response with zero counters.
Response failure_response(JsonValue id, const char* code, std::string message, unsigned __int128 duration_ms);

// The envelope as one line of compact JSON, without the line feed.
void write_envelope(ByteSink& out, const Response& response);

// An I/O failure of the output stream.
struct IoFailure {
  int errnum = 0;
};

// Writes the envelope and a line feed, then flushes: one response line.
Result<Unit, IoFailure> write_response(const Response& response, ByteSink& out);

}  // namespace qn
