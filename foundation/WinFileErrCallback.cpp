#include "foundation/WinFileErrCallback.h"

namespace twp {

const void* CodeAddressHere() noexcept { return __builtin_return_address(0); }

void ReportWinFileErr(const TWinFileErrCallback& callback, const void* caller, DWORD win_err,
                      const std::string& filename, const std::string& msg1) {
  if (!callback) return;
  try {
    callback(caller, win_err, filename, msg1, std::string());
  } catch (...) {
    // A diagnostic that fails must not turn into a failure of the operation.
  }
}

}  // namespace twp
