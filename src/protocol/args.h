// Decoding a request's `args` value into the argument record of a command.
// A failure message names the first mismatch: a value of the wrong type or
// not allowed, an array of the wrong length, or a missing required field.
#pragma once

#include <string>

#include "glob/glob_command.h"
#include "json/value.h"
#include "search/search.h"
#include "snapshot/snapshot.h"
#include "support/result.h"

namespace qn {

// `args` may be an object (members by key, visited in ascending key order,
// unknown keys ignored) or an array (fields by position).
Result<GlobArgs, std::string> decode_glob_args(const JsonValue& args);
Result<SearchArgs, std::string> decode_search_args(const JsonValue& args);
Result<SnapshotArgs, std::string> decode_snapshot_args(const JsonValue& args);

}  // namespace qn
