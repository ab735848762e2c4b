/*
 * Passes a non-null handle or address straight through, and turns null into an exception carrying
 * the thread's last error.
 */
#include "foundation/WinCheck.h"

#include "platform/win/WinError.h"

namespace twp {

void* CheckModuleHandle(void* aHandle) {
  if (!aHandle) platform::win::RaiseOSError(platform::win::GetLastError());
  return aHandle;
}

void* CheckProcAddress(void* aProc) {
  if (!aProc) platform::win::RaiseOSError(platform::win::GetLastError());
  return aProc;
}

}  // namespace twp
