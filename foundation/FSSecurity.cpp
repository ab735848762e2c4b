/*
 * Wraps the platform's security calls so that each outcome comes back as a value plus error text.
 * GetNTFSSecurity reads a descriptor with GetFileSecurity and turns it into SDDL, while
 * SetNTFSSecurity parses SDDL into a descriptor and hands it to SetFileSecurity. Either chain
 * stops at the first step that yields no descriptor and returns that step's text. Descriptors pass
 * between steps as unique_ptr, so an early return frees them.
 */
#include "foundation/FSSecurity.h"

#include "foundation/FilenameUtils.h"
#include "platform/win/WinError.h"
#include "platform/win/WinSecurity.h"

namespace twp {

namespace win = platform::win;
using win::DWORD;

void TFSSecurity::SetupSecurity() {
  static constexpr const char* kPrivileges[] = {
      "SeSecurityPrivilege",           "SeRestorePrivilege",      "SeBackupPrivilege",
      "SeIncreaseBasePriorityPrivilege", "SeChangeNotifyPrivilege", "SeTakeOwnershipPrivilege",
      "SeCreateGlobalPrivilege",       "SeCreateSymbolicLinkPrivilege", "SeShutdownPrivilege",
  };
  std::string ignored;
  // Each refusal only overwrites `ignored`, so one privilege the process may not hold does not
  // stop those after it.
  for (const char* p : kPrivileges) NTSetPrivelage(p, ignored);
}

bool TFSSecurity::NTSetPrivelage(const std::string& privilege, std::string& err_msg) {
  // The outcome is read from the last error, not from this call: Windows' AdjustTokenPrivileges
  // can report success and still leave 1300 (not all assigned). No other system call may come
  // between these two lines.
  win::AdjustTokenPrivilege(privilege);
  const DWORD err = win::GetLastError();
  err_msg = err == 0 ? std::string() : win::SysErrorMessage(err);
  return err == 0;
}

std::unique_ptr<TSecurityDescriptor> TFSSecurity::GetFileSecurity(const std::string& file_name,
                                                                  DWORD requested,
                                                                  std::uint32_t& size,
                                                                  std::string& err_msg) {
  err_msg.clear();
  auto sd = std::make_unique<TSecurityDescriptor>();
  if (!win::GetFileSecurityW(TFilenameUtils::WideFilename(file_name), requested, *sd)) {
    err_msg = win::SysErrorMessage(win::GetLastError());
    return nullptr;
  }
  // Reached only on success; after a failure the caller's `size` keeps its old value.
  size = win::SelfRelativeLength(*sd);
  return sd;
}

bool TFSSecurity::SetFileSecurity(const std::string& file_name, DWORD bits,
                                  const TSecurityDescriptor& sd, std::string& err_msg) {
  err_msg.clear();
  if (win::SetFileSecurityW(TFilenameUtils::WideFilename(file_name), bits, sd)) return true;
  err_msg = win::SysErrorMessage(win::GetLastError());
  return false;
}

std::string TFSSecurity::GetSecurityAsString(const TSecurityDescriptor& sd, DWORD bits,
                                             std::string& err_msg) {
  err_msg.clear();
  return win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, bits);
}

std::unique_ptr<TSecurityDescriptor> TFSSecurity::SetSecurityFromString(const std::string& sddl,
                                                                        std::string& err_msg) {
  err_msg.clear();
  auto sd = std::make_unique<TSecurityDescriptor>();
  if (win::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, *sd)) return sd;
  err_msg = win::SysErrorMessage(win::GetLastError());
  return nullptr;
}

std::string TFSSecurity::GetNTFSSecurity(const std::string& file_name, std::int32_t bits,
                                         std::string& sddl) {
  // Cleared before the first step that can fail, so a failed read never leaves the caller's
  // earlier text behind.
  sddl.clear();
  std::string err;
  std::uint32_t size = 0;
  const auto sd = GetFileSecurity(file_name, static_cast<DWORD>(bits), size, err);
  if (!sd) return err;
  sddl = GetSecurityAsString(*sd, static_cast<DWORD>(bits), err);
  return err;
}

std::string TFSSecurity::SetNTFSSecurity(const std::string& file_name, std::int32_t bits,
                                         const std::string& sddl) {
  std::string err;
  // Parsing finishes before the file is opened for change, which is what keeps a malformed text
  // from altering it.
  const auto sd = SetSecurityFromString(sddl, err);
  if (!sd) return err;
  // The bool can be dropped because SetFileSecurity empties `err` on success and fills it on
  // failure.
  SetFileSecurity(file_name, static_cast<DWORD>(bits), *sd, err);
  return err;
}

bool TFSSecurity::EnableProcessRedirectionTrustPolicy(bool /*on*/) { return false; }

bool TFSSecurity::QueryProcessRedirectionTrustPolicy() { return false; }

}  // namespace twp
