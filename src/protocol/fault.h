// The fault-test hook: hidden commands that let a host provoke a hang, an
// abrupt exit and an oversized response, for testing its own handling.
#pragma once

#include <cstddef>

#include "json/value.h"

namespace qn {

// The hook is on exactly when this variable holds the single byte "1".
inline constexpr const char* FAULT_TEST_ENV = "QORVANE_NATIVE_FAULT_TEST";
inline constexpr int TEST_CRASH_EXIT_STATUS = 86;
inline constexpr unsigned TEST_HANG_SECONDS = 10;
inline constexpr std::size_t TEST_OVERSIZED_BYTES = 2 * 1024 * 1024;
inline constexpr const char* TEST_HANG_MESSAGE = "fault hang selesai";

// Read anew on every call.
bool fault_test_enabled();

// Sleeps the full TEST_HANG_SECONDS, resuming after interruptions by a
// signal; returns early once the request is told to stop.
void test_hang_sleep();

// {"payload":"xxx..."} with TEST_OVERSIZED_BYTES letters.
JsonValue test_oversized_document();

}  // namespace qn
