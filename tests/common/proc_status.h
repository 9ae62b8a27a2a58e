// The resident memory of a running process, as the kernel reports it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qn::testing {

// VmRSS of `pid` in KiB; -1 when it cannot be read.
inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace qn::testing
