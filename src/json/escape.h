// The string form used in every JSON text the worker writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {

namespace json_detail {

// 0: written as is; otherwise the letter of a short escape, or 'u' for \u00xx.
struct EscapeTable {
  char v[256] = {};
};
constexpr EscapeTable make_escape_table() {
  EscapeTable t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  t.v[0x08] = 'b';
  t.v[0x09] = 't';
  t.v[0x0A] = 'n';
  t.v[0x0C] = 'f';
  t.v[0x0D] = 'r';
  t.v[static_cast<unsigned char>('"')] = '"';
  t.v[static_cast<unsigned char>('\\')] = '\\';
  return t;
}
inline constexpr EscapeTable ESCAPE = make_escape_table();

}  // namespace json_detail

// Writes `s` as a JSON string, quotes included, through `append(const char*,
// std::size_t)`: `"` and `\` escaped, the control bytes 0x08 0x09 0x0A 0x0C
// 0x0D as \b \t \n \f \r, every other byte below 0x20 as \u00xx (lower-case
// hex), all other bytes unchanged (UTF-8 is never turned into \u escapes, the
// slash and 0x7F are left alone). Runs of plain bytes go out in one call.
template <typename Append>
void escape_json_string(std::string_view s, Append&& append) {
  static constexpr char HEX[] = "0123456789abcdef";
  append("\"", 1);
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of the bytes not yet written
  for (; p != end; ++p) {
    const char e = json_detail::ESCAPE.v[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      const auto b = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', HEX[b >> 4], HEX[b & 0xF]};
      append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      append(esc, 2);
    }
  }
  append(run, static_cast<std::size_t>(end - run));
  append("\"", 1);
}

// escape_json_string appending to a string.
inline void append_json_string(std::string& out, std::string_view s) {
  escape_json_string(s, [&out](const char* p, std::size_t n) { out.append(p, n); });
}

}  // namespace qn
