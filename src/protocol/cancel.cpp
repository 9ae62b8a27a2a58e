#include "protocol/cancel.h"

#include <cmath>
#include <cstdint>

namespace qn {

namespace {

// A double that holds exactly the integer `u`.
bool double_is_unsigned(double d, std::uint64_t u) {
  // 2^64 itself is out of range; every double below it converts exactly.
  if (!(d >= 0.0) || d >= 18446744073709551616.0 || std::trunc(d) != d) return false;
  return static_cast<std::uint64_t>(d) == u;
}

// A double that holds exactly the negative integer `i`.
bool double_is_negative(double d, std::int64_t i) {
  if (!(d < 0.0) || d < -9223372036854775808.0 || std::trunc(d) != d) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool same_number(const JsonNumber& a, const JsonNumber& b) {
  using K = JsonNumber::Kind;
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case K::Unsigned: return a.as_unsigned() == b.as_unsigned();
      case K::Negative: return a.as_negative() == b.as_negative();
      case K::Double: return a.as_double() == b.as_double();
    }
    return false;
  }
  // Integers of the two integer kinds never overlap: only a double can
  // equal an integer of either kind.
  if (a.kind() == K::Double) return same_number(b, a);
  if (b.kind() != K::Double) return false;
  return a.kind() == K::Unsigned ? double_is_unsigned(b.as_double(), a.as_unsigned())
                                 : double_is_negative(b.as_double(), a.as_negative());
}

}  // namespace

bool same_id(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case JsonValue::Kind::Number: return same_number(a.as_number(), b.as_number());
    case JsonValue::Kind::String: return a.as_string() == b.as_string();
    case JsonValue::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_id(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonValue::Kind::Object: {
      // Decoded objects keep their keys sorted and unique, so the members
      // line up when the two objects are the same set.
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !same_id(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    case JsonValue::Kind::Raw: return a.as_raw() == b.as_raw();
  }
  return false;
}

}  // namespace qn
