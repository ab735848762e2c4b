// Test helper: the resident memory of a process, now and at its peak, and its
// threads, as the kernel counts them (/proc/<pid>/status), and the child
// process that runs a program.
// Used by the end-to-end tests and benchmarks that bound the service's memory.
// Header-only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace twp::e2e {

// The number after `field` (such as "VmHWM:") in /proc/<pid>/status; 0 when unknown.
inline std::uint64_t StatusValue(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

// The peak resident memory of process `pid` in bytes; 0 when unknown.
inline std::uint64_t PeakMemory(pid_t pid) { return StatusValue(pid, "VmHWM:") * 1024; }

// The resident memory of process `pid` now, in bytes; 0 when unknown.
inline std::uint64_t ResidentMemory(pid_t pid) { return StatusValue(pid, "VmRSS:") * 1024; }

// The threads of process `pid` now; 0 when unknown.
// Waits up to `limit` for the resident memory of `pid` to come down to
// `bound` bytes or less; answers it then, or at the end of the wait.
inline std::uint64_t AwaitResidentAtMost(pid_t pid, std::uint64_t bound, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::uint64_t resident = ResidentMemory(pid);
  while (resident > bound && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resident = ResidentMemory(pid);
  }
  return resident;
}

inline std::uint64_t ThreadCount(pid_t pid) { return StatusValue(pid, "Threads:"); }

// A child of this process whose command name is `comm`; -1 when none.
inline pid_t ChildProcess(const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks, so read from its last ')'.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != comm) continue;
    const pid_t parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
    if (parent == ::getpid()) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

}  // namespace twp::e2e
