#include "foundation/WindowsInfo.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <fstream>

namespace twp {

std::string GetComputerHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return std::string(name);
}

long long GetFreeMemoryKB() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit) {
    if (key == "MemAvailable:") return value;
  }
  struct sysinfo info{};
  if (sysinfo(&info) != 0) return -1;
  return static_cast<long long>(info.freeram) * info.mem_unit / 1024;
}

long long GetWorkingSetKB() {
  std::ifstream statm("/proc/self/statm");
  long long size_pages = 0;
  long long resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return -1;
  return resident_pages * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace twp
