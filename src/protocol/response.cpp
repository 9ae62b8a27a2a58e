/*
 * Builds failure responses and writes one compact JSON line per response. write_response writes
 * the envelope, adds the line feed and flushes. A flush failure comes back as an IoFailure holding
 * the sink's error number.
 */
#include "protocol/response.h"

#include "json/writer.h"

namespace qn {

Response failure_response(JsonValue id, const char* code, std::string message, unsigned __int128 duration_ms) {
  Response r;
  r.id = std::move(id);
  r.ok = false;
  r.error = CommandError{code, std::move(message)};
  r.metrics.duration_ms = duration_ms;
  return r;
}

void write_envelope(ByteSink& out, const Response& r) {
  // Each length is the literal's byte count ("{\"id\":" is 6), so a renamed key needs its count
  // changed too.
  out.append("{\"id\":", 6);
  write_json(out, r.id);
  if (r.ok) {
    out.append(",\"ok\":true", 10);
  } else {
    out.append(",\"ok\":false", 11);
  }
  // Builders keep exactly one of data and error present, so only one of these two members is
  // written.
  if (r.data) {
    out.append(",\"data\":", 8);
    write_json(out, *r.data);
  }
  if (r.error) {
    out.append(",\"error\":{\"code\":", 17);
    write_json_string(out, r.error->code);
    out.append(",\"message\":", 11);
    write_json_string(out, r.error->message);
    out.put('}');
  }
  out.append(",\"metrics\":{\"durationMs\":", 25);
  write_json_unsigned128(out, r.metrics.duration_ms);
  out.append(",\"filesScanned\":", 16);
  write_json_unsigned(out, r.metrics.files_scanned);
  out.append(",\"bytesScanned\":", 16);
  write_json_unsigned(out, r.metrics.bytes_scanned);
  out.append("}}", 2);
}

Result<Unit, IoFailure> write_response(const Response& response, ByteSink& out) {
  write_envelope(out, response);
  out.put('\n');
  // The flush is where a failed write shows; appends before it report nothing.
  if (!out.flush()) return fail(IoFailure{out.error()});
  return Unit{};
}

}  // namespace qn
