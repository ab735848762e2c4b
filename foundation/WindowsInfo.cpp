#include "foundation/WindowsInfo.h"

#include <unistd.h>

namespace twp {

std::string GetComputerHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return std::string(name);
}

}  // namespace twp
