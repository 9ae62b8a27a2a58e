#include "protocol/fault.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qn {

bool fault_test_enabled() {
  const char* v = std::getenv(FAULT_TEST_ENV);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void test_hang_sleep() {
  timespec left{static_cast<time_t>(TEST_HANG_SECONDS), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

JsonValue test_oversized_document() {
  JsonValue d = JsonValue::object();
  d.set("payload", JsonValue::string(std::string(TEST_OVERSIZED_BYTES, 'x')));
  return d;
}

}  // namespace qn
