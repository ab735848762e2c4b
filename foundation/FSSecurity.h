// TFSSecurity: the process privileges a backup-style file service needs, file
// security as SDDL text for the remote functions, and the process redirection
// trust policy.
//
// No operation raises: security failures come back as the system message of
// the Windows error (empty on success), which the remote functions forward to
// the client. The SECURITY_INFORMATION bits are the client's "ntfssectype"
// value, passed through unchanged.
//
// Privileges are Linux capabilities (platform/win/WinSecurity.h); they are
// enabled once, at program start, by SetupSecurity. The redirection trust
// policy is a Windows mitigation with no Linux counterpart: it is never on
// and cannot be switched on, so both of its calls answer false.
//
// The class has no instances and no state: every operation may run on any
// thread; file security is read and written with the calling thread's
// file-system identity (an impersonated client's rights while it impersonates).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/Sddl.h"
#include "platform/win/WinTypes.h"

namespace twp {

using TSecurityDescriptor = platform::win::SecurityDescriptor;

class TFSSecurity {
 public:
  TFSSecurity() = delete;

  // Enables, ignoring every failure: the security, restore, backup,
  // increase-base-priority, change-notify, take-ownership, create-global,
  // create-symbolic-link and shutdown privileges. Call once at program start,
  // before any other thread runs, so every thread inherits them.
  static void SetupSecurity();
  // Enables one privilege by name ("SeBackupPrivilege"). False with the system
  // message of 1300 when the process may not hold it, of 1313 for an unknown
  // name; true with an empty text otherwise.
  static bool NTSetPrivelage(const std::string& privilege, std::string& err_msg);

  // The parts of the file's descriptor that `requested` selects, or null with
  // `err_msg` set. `size` (0: start with 1024) comes back as the descriptor's
  // length in Windows' self-relative form.
  static std::unique_ptr<TSecurityDescriptor> GetFileSecurity(const std::string& file_name,
                                                              platform::win::DWORD requested,
                                                              std::uint32_t& size,
                                                              std::string& err_msg);
  // Sets the parts `bits` selects; false with `err_msg` set.
  static bool SetFileSecurity(const std::string& file_name, platform::win::DWORD bits,
                              const TSecurityDescriptor& sd, std::string& err_msg);
  // The SDDL text (revision 1) of the parts `bits` selects; never fails here,
  // `err_msg` is emptied.
  static std::string GetSecurityAsString(const TSecurityDescriptor& sd, platform::win::DWORD bits,
                                         std::string& err_msg);
  // Parses SDDL text (revision 1); null with `err_msg` set when malformed.
  static std::unique_ptr<TSecurityDescriptor> SetSecurityFromString(const std::string& sddl,
                                                                    std::string& err_msg);

  // The file's security as SDDL text in `sddl` (empty on failure); answers
  // the error text of the step that failed, empty on success.
  static std::string GetNTFSSecurity(const std::string& file_name, std::int32_t bits,
                                     std::string& sddl);
  // Parses `sddl` and sets the parts `bits` selects; a malformed text leaves
  // the file untouched. Answers the error text of the step that failed.
  static std::string SetNTFSSecurity(const std::string& file_name, std::int32_t bits,
                                     const std::string& sddl);

  // The redirection trust policy: there is none on Linux. Both answer false
  // and change nothing.
  static bool EnableProcessRedirectionTrustPolicy(bool on);
  static bool QueryProcessRedirectionTrustPolicy();
};

}  // namespace twp
