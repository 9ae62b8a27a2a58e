// Operating-system error text as it reaches the host.
#pragma once

#include <string>

namespace qn {

// "<strerror text> (os error <n>)".
std::string os_error_text(int errnum);

// The text given for a path that holds a NUL byte: no error number exists.
inline constexpr const char* NUL_IN_PATH_TEXT = "file name contained an unexpected NUL byte";

}  // namespace qn
