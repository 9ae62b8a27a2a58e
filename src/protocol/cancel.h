// How a `cancel` names the request it stops: by the request's `id`, compared
// as JSON values, not as the text the host wrote.
#pragma once

#include "json/value.h"

namespace qn {

// True when two ids are the same JSON value:
//  - numbers by their mathematical value: 1, 1.0, 1e0 and 10e-1 are one id
//    (a host language that reads ids as doubles cannot tell them apart);
//    -0.0 equals 0;
//  - strings by their text after escapes are resolved ("\u0041" is "A"),
//    byte for byte, without Unicode normalisation;
//  - arrays element by element, in order;
//  - objects by their set of members, whatever order the host wrote them in
//    (a key written twice counts with its last value, as the decoder keeps
//    it);
//  - null only equals null, a boolean only the same boolean; values of
//    different kinds are never equal (1, "1" and true are three ids).
bool same_id(const JsonValue& a, const JsonValue& b);

}  // namespace qn
