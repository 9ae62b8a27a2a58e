// Joins texts into one string by appending each in turn.
//
// Tests use it where they would write `"literal" + some_function()`: GCC 12
// inlines that operator as an insert at the front of the temporary and then
// warns, wrongly, that the copy may overlap itself (-Wrestrict). Appending
// never inserts, so the build stays quiet without switching the warning off.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qn::testing_support {

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace qn::testing_support
