// The five descriptions of a value that is well-formed JSON but does not have
// the shape a record expects. The request decoder adds a position to them;
// argument decoding uses them as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"

namespace qn {

// How a value found in the input is named: "null", "sequence", "map",
// "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"abc\"".
std::string describe_found(const JsonValue& v);

// "invalid type: <found>, expected <expected>"
std::string invalid_type_text(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value_text(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length_text(std::size_t n, std::string_view expected);
// "missing field `<name>`"
std::string missing_field_text(std::string_view name);
// "duplicate field `<name>`"
std::string duplicate_field_text(std::string_view name);

}  // namespace qn
