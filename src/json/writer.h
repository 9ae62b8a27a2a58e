// The compact JSON writer: streams a JsonValue into a ByteSink token by token,
// never building the whole text in memory first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/sink.h"
#include "json/value.h"

namespace qn {

// Writes `v` compactly: no whitespace, object keys in their stored (sorted)
// order, Raw fragments verbatim (or as their source writes them).
void write_json(ByteSink& out, const JsonValue& v);

// A string token: quotes plus the escapes \" \\ \b \t \n \f \r and \u00xx
// (lowercase hex) for the other control bytes; every other byte as is.
void write_json_string(ByteSink& out, std::string_view s);

// A double as the shortest decimal that reads back as the same value,
// shaped by its decimal exponent (100.0, 12.5, 0.001, 1e20, 1.5e-7);
// "null" when not finite.
void write_json_double(ByteSink& out, double d);

// Unsigned decimal integers, as the envelope's counters are written.
void write_json_unsigned(ByteSink& out, std::uint64_t v);
void write_json_unsigned128(ByteSink& out, unsigned __int128 v);

// Convenience for small documents, messages and tests.
std::string to_json(const JsonValue& v);
std::string format_double(double d);

}  // namespace qn
