// TfrmDesktopErr: what the program shows when it is started by hand instead of
// as a service. The desktop form becomes one message on standard error, and the
// program ends with exit code 1.
//
// Thread-safety: Show writes one line with one call; it may be called from any
// thread.
#pragma once

#include <cstdio>

namespace twp {

class TfrmDesktopErr {
 public:
  static constexpr const char* kCaption = "Tidewell Perch Service";
  static constexpr const char* kMessage =
      "This program should be installed and run as a Windows Service and not as an application.";

  // Writes the message to `out`; answers the exit code 1.
  static int Show(std::FILE* out);
};

}  // namespace twp
