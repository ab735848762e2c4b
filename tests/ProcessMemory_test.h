// Test helper: the peak resident memory of a process, as the kernel counts it
// (VmHWM in /proc/<pid>/status). Used by the end-to-end tests and benchmarks
// that bound the service's memory. Header-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace twp::e2e {

// The peak resident memory of process `pid` in bytes; 0 when unknown.
inline std::uint64_t PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace twp::e2e
