// JsonValue: the dynamic JSON document used for request ids, arguments and
// every result. Objects keep their keys unique and in ascending unsigned byte
// order, so whatever order a command inserts keys in, the output is sorted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qn {

class ByteSink;

// A fragment of compact JSON text made only when it is written: a result of
// hundreds of thousands of records is written straight from the records
// instead of being held a second time as text. `write` must put one
// well-formed value, as the writer would write it, and may be called more
// than once.
class RawSource {
 public:
  virtual ~RawSource() = default;
  virtual void write(ByteSink& out) const = 0;
};

// A JSON number as it was read or built: a non-negative integer that fits in
// 64 bits, a negative one that fits, or a double for everything else.
class JsonNumber {
 public:
  enum class Kind { Unsigned, Negative, Double };

  static JsonNumber from_unsigned(std::uint64_t v) { return JsonNumber(Kind::Unsigned, v, 0, 0); }
  // Non-negative values are stored as Unsigned so equal numbers compare equal.
  static JsonNumber from_signed(std::int64_t v) {
    return v >= 0 ? from_unsigned(static_cast<std::uint64_t>(v)) : JsonNumber(Kind::Negative, 0, v, 0);
  }
  static JsonNumber from_double(double v) { return JsonNumber(Kind::Double, 0, 0, v); }

  Kind kind() const { return kind_; }
  std::uint64_t as_unsigned() const { return u_; }
  std::int64_t as_negative() const { return i_; }
  double as_double() const { return d_; }

  bool operator==(const JsonNumber& o) const;

 private:
  JsonNumber(Kind k, std::uint64_t u, std::int64_t i, double d) : kind_(k), u_(u), i_(i), d_(d) {}
  Kind kind_;
  std::uint64_t u_;  // valid when Unsigned
  std::int64_t i_;   // valid when Negative
  double d_;         // valid when Double
};

class JsonValue {
 public:
  // Raw is a fragment already in compact JSON text form, written verbatim:
  // it lets a command keep a huge result (hundreds of thousands of records)
  // as one string per record instead of a tree of small allocations.
  enum class Kind { Null, Bool, Number, String, Array, Object, Raw };
  using Array = std::vector<JsonValue>;
  // Sorted by key (unsigned byte order), keys unique.
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;  // null
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Storage(std::in_place_index<1>, b)); }
  static JsonValue number(JsonNumber n) { return JsonValue(Storage(std::in_place_index<2>, n)); }
  static JsonValue number(std::uint64_t v) { return number(JsonNumber::from_unsigned(v)); }
  static JsonValue number(std::int64_t v) { return number(JsonNumber::from_signed(v)); }
  static JsonValue number(double v) { return number(JsonNumber::from_double(v)); }
  static JsonValue string(std::string s) { return JsonValue(Storage(std::in_place_index<3>, std::move(s))); }
  static JsonValue array() { return JsonValue(Storage(std::in_place_index<4>, Array{})); }
  static JsonValue array(Array items) { return JsonValue(Storage(std::in_place_index<4>, std::move(items))); }
  static JsonValue object() { return JsonValue(Storage(std::in_place_index<5>, Object{})); }
  // `compact_json` must be one well-formed JSON value as the writer would
  // write it (compact, keys sorted); it is not checked.
  static JsonValue raw(std::string compact_json) {
    return JsonValue(Storage(std::in_place_index<6>, RawText{std::move(compact_json), nullptr}));
  }
  // A Raw value whose text `source` writes when the value is written.
  static JsonValue raw(std::shared_ptr<const RawSource> source) {
    return JsonValue(Storage(std::in_place_index<6>, RawText{std::string(), std::move(source)}));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling one for the wrong kind is a programming error.
  bool as_bool() const { return std::get<1>(v_); }
  const JsonNumber& as_number() const { return std::get<2>(v_); }
  const std::string& as_string() const { return std::get<3>(v_); }
  std::string& as_string() { return std::get<3>(v_); }
  const Array& as_array() const { return std::get<4>(v_); }
  Array& as_array() { return std::get<4>(v_); }
  const Object& as_object() const { return std::get<5>(v_); }
  Object& as_object() { return std::get<5>(v_); }
  bool is_raw() const { return kind() == Kind::Raw; }
  // The text of a Raw value made from text ("" for one made by a source).
  const std::string& as_raw() const { return std::get<6>(v_).text; }
  // The source of a Raw value made by one, else nullptr.
  const RawSource* raw_source() const { return std::get<6>(v_).source.get(); }

  // Array: appends an element.
  void push(JsonValue v) { as_array().push_back(std::move(v)); }

  // Object: inserts `key`, or replaces the value of an existing `key` in place.
  void set(std::string key, JsonValue v);
  // Object: the value of `key`, or nullptr.
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue& o) const { return v_ == o.v_; }

 private:
  struct RawText {
    std::string text;
    std::shared_ptr<const RawSource> source;  // when set, writes the text instead
    bool operator==(const RawText&) const = default;
  };
  using Storage = std::variant<std::monostate, bool, JsonNumber, std::string, Array, Object, RawText>;
  explicit JsonValue(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

}  // namespace qn
