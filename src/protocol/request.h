// A request line decoded into its three parts.
#pragma once

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "support/result.h"

namespace qn {

struct Request {
  JsonValue id;         // any value; echoed in the response
  std::string command;  // selects the handler
  JsonValue args;       // null when absent
};

// Decodes one line (terminator removed): an object with members "id",
// "command" and optional "args" (other members are checked and ignored), or
// an array [id, command] / [id, command, args]. The error's message() is the
// text of an INVALID_JSON response.
Result<Request, JsonError> decode_request(std::string_view line);

}  // namespace qn
