// What the logon, the checks around every call and the path rules read from
// the service's settings: the TWMS host and port, the local password hash and
// whether one was ever set, the impersonation switches, the sandbox folder
// and the administrators' group.
//
// Every read goes to the settings store anew (callers keep what they must
// keep). A store that cannot be read raises: the logon must never take an
// unreadable store for one without a password or without a sandbox.
//
// Thread-safety: every function may be called from any thread; the reads run
// as the service identity whatever the calling thread impersonates.
#pragma once

#include <cstdint>
#include <string>

namespace twp {

struct TLogonSettings {
  std::string TWMSAddress;        // empty: no TWMS
  std::int32_t TWMSPort = 8100;
  std::string LocalHash;          // MD5 of the local password, upper-case hex, or empty
  bool HasLocalHash = false;      // a LocalHash value exists (even an empty one)
};

// Raises rtl::Exception when the settings store cannot be read.
TLogonSettings LoadLogonSettings();

// The stored form of a password: MD5 of its 7-bit ASCII bytes (other
// characters count as "?") as 32 upper-case hex digits; "" for "".
std::string LogonPasswordHash(const std::string& password);

// The switches `Impersonate` and `ImpersonateAdmins` ("1" means on).
bool ReadImpersonateSwitches(bool& admins);

// The configured sandbox folder as written (empty: none).
std::string ReadSandboxFolder();

// The group whose members administer the service (`AdminGroup`, default "sudo").
std::string ReadAdminGroup();

}  // namespace twp
