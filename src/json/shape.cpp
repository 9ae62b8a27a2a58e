/*
 * Builds the fixed texts that describe well-formed JSON of the wrong shape. describe_found names a
 * value by its kind. It prints a scalar through the compact writer, so a number or string reads as
 * it would in the output. The *_text functions splice a found name, a count or a field name into a
 * fixed frame.
 */
#include "json/shape.h"

#include "json/writer.h"

namespace qn {

std::string describe_found(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number: {
      const JsonNumber& n = v.as_number();
      // The number's kind alone picks the word, so a Double holding a whole number still reads as
      // floating point: 2.0 gives "floating point `2.0`", since the writer always gives a double a
      // fraction or an exponent.
      const char* kind = n.kind() == JsonNumber::Kind::Double ? "floating point `" : "integer `";
      return kind + to_json(v) + "`";
    }
    case JsonValue::Kind::String:
      // Quoted and escaped as a JSON string, so the message stays one line.
      return "string " + to_json(v);
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
    case JsonValue::Kind::Raw:
      return "raw value";
  }
  return "value";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return s;
}

// The count is printed in decimal: n = 3 with expected "an array of 2" gives "invalid length 3,
// expected an array of 2".
std::string invalid_length_text(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s.append(std::to_string(n)).append(", expected ").append(expected);
  return s;
}

std::string missing_field_text(std::string_view name) {
  std::string s = "missing field `";
  s.append(name).append("`");
  return s;
}

std::string duplicate_field_text(std::string_view name) {
  std::string s = "duplicate field `";
  s.append(name).append("`");
  return s;
}

}  // namespace qn
