/*
 * Decodes the argument records of glob, search, snapshot and cancel requests from JSON, given
 * either as an object keyed by field name or as a positional array. Each record is a constant
 * table of fields; locate_fields checks every value it finds against its field's type and returns,
 * per field, a pointer into args or nullptr when absent. The decode functions then read those
 * values through the typed accessors without checking again, relying on that earlier check, and
 * they index the pointers in the order of their field table. Failures come back as message text
 * built by the json/shape helpers.
 */
#include "protocol/args.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "json/shape.h"

namespace qn {

namespace {

// Any skips the type check altogether; the cancel id uses it.
enum class FieldType { String, NullableString, Boolean, Usize, TimeoutMs, Any };

struct Field {
  std::string_view key;
  FieldType type;
  // An absent required field fails the object form by name; in the array form it fails with a
  // length message.
  bool required;
  // False for members that only the object form carries: the array form,
  // and its length messages, stay what they were before those members came.
  bool positional = true;
};

// The same wording serves both the out-of-range and the wrong-type timeout messages.
constexpr const char* TIMEOUT_EXPECTED = "an integer from 1 to 2147483647";

// Checks one value against its field's type; "" when it fits.
std::string type_failure(const JsonValue& v, FieldType type) {
  switch (type) {
    case FieldType::String:
      if (v.is_string()) return {};
      return invalid_type_text(describe_found(v), "a string");
    case FieldType::NullableString:
      if (v.is_string() || v.is_null()) return {};
      return invalid_type_text(describe_found(v), "a string");
    case FieldType::Boolean:
      if (v.is_bool()) return {};
      return invalid_type_text(describe_found(v), "a boolean");
    // A negative integer is the right kind with a bad value, so it gets the value message;
    // fractions and non-numbers get the type message.
    case FieldType::Usize:
      if (v.is_number()) {
        const JsonNumber& n = v.as_number();
        if (n.kind() == JsonNumber::Kind::Unsigned) return {};
        if (n.kind() == JsonNumber::Kind::Negative) return invalid_value_text(describe_found(v), "usize");
      }
      return invalid_type_text(describe_found(v), "usize");
    case FieldType::TimeoutMs:
      if (v.is_number()) {
        const JsonNumber& n = v.as_number();
        // Timeouts must be integers 1..MAX_TIMEOUT_MS: 0 and numbers past the limit get the value
        // message, while a Double such as 1.5 gets the type message.
        if (n.kind() == JsonNumber::Kind::Unsigned && n.as_unsigned() >= 1 && n.as_unsigned() <= MAX_TIMEOUT_MS) {
          return {};
        }
        if (n.kind() != JsonNumber::Kind::Double) return invalid_value_text(describe_found(v), TIMEOUT_EXPECTED);
      }
      return invalid_type_text(describe_found(v), TIMEOUT_EXPECTED);
    case FieldType::Any:
      return {};
  }
  return {};
}

// Finds the value of each field (nullptr when absent) under the decoding
// rules shared by all argument records.
template <std::size_t N>
Result<std::array<const JsonValue*, N>, std::string> locate_fields(const JsonValue& args,
                                                                   const std::array<Field, N>& fields,
                                                                   std::string_view record) {
  // Zero-initialized, so each field that is never seen stays nullptr.
  std::array<const JsonValue*, N> found{};
  const std::string record_name = "struct " + std::string(record);
  if (args.is_object()) {
    // Members come in ascending key order; the first badly typed one stops.
    for (const auto& [key, value] : args.as_object()) {
      // A member whose key matches no field is passed over without error.
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        std::string why = type_failure(value, fields[i].type);
        if (!why.empty()) return fail(std::move(why));
        found[i] = &value;
      }
    }
    // Required fields are checked only after every member, so a badly typed member is reported
    // before a missing one.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && found[i] == nullptr) return fail(missing_field_text(fields[i].key));
    }
    return found;
  }
  if (args.is_array()) {
    // Positional fields come first in every table.
    std::size_t P = 0;
    while (P < N && fields[P].positional) ++P;
    const JsonValue::Array& items = args.as_array();
    for (std::size_t i = 0; i < P; ++i) {
      if (i >= items.size()) {
        // Missing trailing fields take defaults unless one is required.
        for (std::size_t j = i; j < P; ++j) {
          // A search array of just ["/r"] lacks the required pattern and fails as expecting
          // "struct SearchArgs with 5 elements".
          if (fields[j].required) {
            return fail(invalid_length_text(items.size(), record_name + " with " + std::to_string(P) + " elements"));
          }
        }
        break;
      }
      std::string why = type_failure(items[i], fields[i].type);
      if (!why.empty()) return fail(std::move(why));
      found[i] = &items[i];
    }
    // Surplus items fail even when all earlier ones fit, such as a fourth item in a glob array.
    if (items.size() > P) return fail(invalid_length_text(items.size(), "fewer elements in array"));
    return found;
  }
  return fail(invalid_type_text(describe_found(args), record_name));
}

// Optional and not positional, so only the object form can carry a timeout.
constexpr Field TIMEOUT_FIELD{"timeoutMs", FieldType::TimeoutMs, false, false};

constexpr std::array<Field, 4> GLOB_FIELDS{{
    {"root", FieldType::String, true},
    {"path", FieldType::String, false},
    {"pattern", FieldType::String, false},
    TIMEOUT_FIELD,
}};

constexpr std::array<Field, 6> SEARCH_FIELDS{{
    {"root", FieldType::String, true},
    {"path", FieldType::String, false},
    {"pattern", FieldType::String, true},
    {"case_sensitive", FieldType::Boolean, false},
    {"include", FieldType::NullableString, false},
    TIMEOUT_FIELD,
}};

constexpr std::array<Field, 4> SNAPSHOT_FIELDS{{
    {"root", FieldType::String, true},
    {"mode", FieldType::String, false},
    {"max_entries", FieldType::Usize, false},
    TIMEOUT_FIELD,
}};

constexpr std::array<Field, 1> CANCEL_FIELDS{{
    {"id", FieldType::Any, true},
}};

void take_timeout(const JsonValue* v, std::uint32_t* timeout_ms) {
  // The value was already held to 1..MAX_TIMEOUT_MS, so the cast keeps it whole and 0 marks
  // absence; a null timeout_ms means the caller does not want it.
  if (timeout_ms != nullptr) *timeout_ms = v ? static_cast<std::uint32_t>(v->as_number().as_unsigned()) : 0;
}

}  // namespace

Result<GlobArgs, std::string> decode_glob_args(const JsonValue& args, std::uint32_t* timeout_ms) {
  auto located = locate_fields(args, GLOB_FIELDS, "GlobArgs");
  if (!located) return fail(std::move(located).error());
  const auto& f = *located;
  GlobArgs out;
  // root is required, so f[0] is non-null once locate_fields succeeded.
  out.root = f[0]->as_string();
  if (f[1]) out.path = f[1]->as_string();
  if (f[2]) out.pattern = f[2]->as_string();
  take_timeout(f[3], timeout_ms);
  return out;
}

Result<SearchArgs, std::string> decode_search_args(const JsonValue& args, std::uint32_t* timeout_ms) {
  auto located = locate_fields(args, SEARCH_FIELDS, "SearchArgs");
  if (!located) return fail(std::move(located).error());
  const auto& f = *located;
  SearchArgs out;
  out.root = f[0]->as_string();
  if (f[1]) out.path = f[1]->as_string();
  out.pattern = f[2]->as_string();
  if (f[3]) out.case_sensitive = f[3]->as_bool();
  // A null include leaves the default in place.
  if (f[4] && f[4]->is_string()) out.include = f[4]->as_string();
  take_timeout(f[5], timeout_ms);
  return out;
}

Result<SnapshotArgs, std::string> decode_snapshot_args(const JsonValue& args, std::uint32_t* timeout_ms) {
  auto located = locate_fields(args, SNAPSHOT_FIELDS, "SnapshotArgs");
  if (!located) return fail(std::move(located).error());
  const auto& f = *located;
  SnapshotArgs out;
  out.root = f[0]->as_string();
  if (f[1]) out.mode = f[1]->as_string();
  if (f[2]) out.max_entries = static_cast<std::size_t>(f[2]->as_number().as_unsigned());
  take_timeout(f[3], timeout_ms);
  return out;
}

Result<JsonValue, std::string> decode_cancel_args(const JsonValue& args) {
  auto located = locate_fields(args, CANCEL_FIELDS, "CancelArgs");
  if (!located) return fail(std::move(located).error());
  // cancel only needs the id, and its type is not checked here.
  return *(*located)[0];
}

}  // namespace qn
