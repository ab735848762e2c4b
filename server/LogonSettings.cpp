/*
 * Reads the logon's settings anew on each call, through one helper that opens the settings key.
 * LoadLogonSettings puts a check of the store around its reads, while ReadAdminGroup and
 * ReadSecureKey replace a missing or empty value by a default.
 */
#include "server/LogonSettings.h"

#include <memory>

#include "foundation/WideRegistry.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/WinReg.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

// Raises when the store behind the settings cannot be read.
void CheckStore() {
  std::string problem;
  if (GetSettingsStoreStatus(&problem) != 0) {
    throw rtl::Exception("The service settings cannot be read" +
                         (problem.empty() ? std::string() : ": " + problem));
  }
}

// The value's text when it exists, else `fallback`.
std::string ReadSetting(const std::string& name, const std::string& fallback, bool* exists = nullptr) {
  // Lives until the return, so that opening, testing and reading all run under the service's
  // identity.
  win::TServiceIdentityScope as_service;
  auto reg = TTWWideRegistry::Create32(win::KEY_READ);
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  // The order matters: the value is looked for only once the key is open.
  const bool found = reg->OpenKeyReadOnly(kSettingsKeyPath) && HasTextSetting(*reg, name);
  if (exists != nullptr) *exists = found;
  return found ? reg->ReadString(name) : fallback;
}

}  // namespace

TLogonSettings LoadLogonSettings() {
  CheckStore();
  TLogonSettings settings;
  try {
    settings.Config.Load();
    (void)ReadSetting("LocalHash", "", &settings.HasLocalHash);
  } catch (const rtl::Exception&) {
    // If the store itself has failed, its error replaces the caught one; otherwise the caught one
    // goes on.
    CheckStore();  // a store that broke meanwhile says so
    throw;
  }
  return settings;
}

std::string ReadAdminGroup() {
  const std::string group = ReadSetting("AdminGroup", "");
  return group.empty() ? std::string("sudo") : group;
}

std::string ReadSecureKey() {
  const std::string key = ReadSetting("SecureKey", "");
  return key.empty() ? std::string(platform::rtc::kRtcServerSecureKeyDefault) : key;
}

}  // namespace twp
