// Questions about the machine the service runs on. Pure functions, thread-safe.
#pragma once

#include <string>

namespace twp {

// The host name as gethostname gives it, characters above 127 shown as "?";
// empty when it cannot be read.
std::string GetComputerHostName();

}  // namespace twp
