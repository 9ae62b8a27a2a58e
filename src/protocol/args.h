// Decoding a request's `args` value into the argument record of a command.
// A failure message names the first mismatch: a value of the wrong type or
// not allowed, an array of the wrong length, or a missing required field.
#pragma once

#include <cstdint>
#include <string>

#include "glob/glob_command.h"
#include "json/value.h"
#include "search/search.h"
#include "snapshot/snapshot.h"
#include "support/result.h"

namespace qn {

// The longest deadline a request may set, in milliseconds.
inline constexpr std::uint32_t MAX_TIMEOUT_MS = 2147483647;

// `args` may be an object (members by key, visited in ascending key order,
// unknown keys ignored) or an array (fields by position).
//
// The object form may also hold `timeoutMs` (1..MAX_TIMEOUT_MS), checked in
// its key's turn like any member; it goes to `*timeout_ms` when that is
// given, 0 when absent. The array form has no place for it, so its lengths
// and their messages stay what they were.
Result<GlobArgs, std::string> decode_glob_args(const JsonValue& args, std::uint32_t* timeout_ms = nullptr);
Result<SearchArgs, std::string> decode_search_args(const JsonValue& args, std::uint32_t* timeout_ms = nullptr);
Result<SnapshotArgs, std::string> decode_snapshot_args(const JsonValue& args, std::uint32_t* timeout_ms = nullptr);

// The `cancel` command's one field `id` (any JSON value, null included):
// {"id": ...} or [id].
Result<JsonValue, std::string> decode_cancel_args(const JsonValue& args);

}  // namespace qn
