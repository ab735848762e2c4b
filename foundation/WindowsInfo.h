// Questions about the machine the service runs on. Pure functions, thread-safe.
#pragma once

#include <string>

namespace twp {

// The host name as gethostname gives it, characters above 127 shown as "?";
// empty when it cannot be read.
std::string GetComputerHostName();

// The memory the system can still hand out, in KB (available memory,
// counting caches it can drop); -1 when it cannot be read.
long long GetFreeMemoryKB();

// The resident memory (working set) of this process, in KB; -1 when it cannot
// be read.
long long GetWorkingSetKB();

}  // namespace twp
