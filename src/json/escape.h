// The string form used in every JSON text the worker writes.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// Appends `s` as a JSON string, quotes included: `"` and `\` escaped, the
// control bytes 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r, every other byte
// below 0x20 as \u00xx (lower-case hex), all other bytes unchanged (UTF-8 is
// never turned into \u escapes, the slash and 0x7F are left alone).
void append_json_string(std::string& out, std::string_view s);

}  // namespace qn
