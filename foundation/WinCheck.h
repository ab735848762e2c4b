// Turns a missing module handle or procedure address into the platform's
// operating-system error, for code that binds a library routine by name.
//
// Thread-safety: stateless; the error raised is the calling thread's last error.
#pragma once

namespace twp {

// `aHandle` when it is not null; else raises EOSError for the calling thread's
// last Windows error.
void* CheckModuleHandle(void* aHandle);
// The same for a procedure address.
void* CheckProcAddress(void* aProc);

}  // namespace twp
