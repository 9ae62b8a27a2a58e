#include "json/value.h"

#include <algorithm>

namespace qn {

bool JsonNumber::operator==(const JsonNumber& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Unsigned: return u_ == o.u_;
    case Kind::Negative: return i_ == o.i_;
    case Kind::Double: return d_ == o.d_;
  }
  return false;
}

namespace {
// std::string's ordering is memcmp-based, i.e. unsigned byte order with a
// prefix sorting first: exactly the order the output needs.
struct KeyLess {
  bool operator()(const std::pair<std::string, JsonValue>& e, std::string_view k) const {
    return std::string_view(e.first) < k;
  }
};
}  // namespace

void JsonValue::set(std::string key, JsonValue v) {
  Object& obj = as_object();
  // Commands mostly insert in ascending order; check the end first.
  if (obj.empty() || obj.back().first < key) {
    obj.emplace_back(std::move(key), std::move(v));
    return;
  }
  auto it = std::lower_bound(obj.begin(), obj.end(), std::string_view(key), KeyLess{});
  if (it != obj.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    obj.emplace(it, std::move(key), std::move(v));
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object& obj = as_object();
  auto it = std::lower_bound(obj.begin(), obj.end(), key, KeyLess{});
  if (it != obj.end() && it->first == key) return &it->second;
  return nullptr;
}

}  // namespace qn
