/*
 * Builds the message for a failed start and prints it to standard error, after ruling out a
 * systemd start and a start with arguments.
 */
#include "foundation/InitErr.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/win/ServiceApp.h"

namespace twp {

namespace {

// More than the program's own name on the command line.
bool HasParameters() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument ends in a NUL, so only a second argument leaves bytes after the first NUL:
  // "prog" gives 5 < 5, false.
  const std::size_t end_of_first = cmdline.find('\0');
  return end_of_first != std::string::npos && end_of_first + 1 < cmdline.size();
}

}  // namespace

std::string InitErrorText(const std::string& aItem, const std::string& aMessage) {
  return platform::win::ProgramPath() + ": " + aItem + ": " + aMessage;
}

void ShowInitError(const std::string& aItem, const std::string& aMessage) {
  if (platform::win::StartedBySystemd() || HasParameters()) return;
  std::fprintf(stderr, "%s\n", InitErrorText(aItem, aMessage).c_str());
}

}  // namespace twp
