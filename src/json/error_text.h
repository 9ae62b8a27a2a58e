// The descriptions of JSON syntax failures, as the host reads them before
// " at line <l> column <c>". The reader and the request decoder fail with
// these and no other texts; the descriptions of well-formed values of the
// wrong shape are made in json/shape.h.
#pragma once

namespace qn {

inline constexpr const char* JSON_EOF_VALUE = "EOF while parsing a value";
inline constexpr const char* JSON_EOF_LIST = "EOF while parsing a list";
inline constexpr const char* JSON_EOF_OBJECT = "EOF while parsing an object";
inline constexpr const char* JSON_EOF_STRING = "EOF while parsing a string";
inline constexpr const char* JSON_EXPECTED_VALUE = "expected value";
inline constexpr const char* JSON_EXPECTED_IDENT = "expected ident";
inline constexpr const char* JSON_EXPECTED_COLON = "expected `:`";
inline constexpr const char* JSON_EXPECTED_LIST_SEPARATOR = "expected `,` or `]`";
inline constexpr const char* JSON_EXPECTED_OBJECT_SEPARATOR = "expected `,` or `}`";
inline constexpr const char* JSON_KEY_MUST_BE_STRING = "key must be a string";
inline constexpr const char* JSON_TRAILING_COMMA = "trailing comma";
inline constexpr const char* JSON_TRAILING_CHARACTERS = "trailing characters";
inline constexpr const char* JSON_RECURSION_LIMIT = "recursion limit exceeded";
inline constexpr const char* JSON_INVALID_NUMBER = "invalid number";
inline constexpr const char* JSON_NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr const char* JSON_INVALID_ESCAPE = "invalid escape";
inline constexpr const char* JSON_HEX_ESCAPE_END = "unexpected end of hex escape";
inline constexpr const char* JSON_INVALID_CODE_POINT = "invalid unicode code point";
inline constexpr const char* JSON_LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr const char* JSON_CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace qn
