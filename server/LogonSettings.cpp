#include "server/LogonSettings.h"

#include <openssl/evp.h>

#include <memory>

#include "foundation/WideRegistry.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Identity.h"
#include "platform/win/WinReg.h"

namespace twp {

namespace rtl = platform::rtl;
namespace win = platform::win;

namespace {

constexpr char kSettingsKey[] = "Software\\Velmorix\\TWFS\\";

// Raises when the store behind the settings cannot be read.
void CheckStore() {
  std::string message;
  if (win::RegStoreStatus(win::HKEY_LOCAL_MACHINE, &message) != 0) {
    throw rtl::Exception("The service settings cannot be read" +
                         (message.empty() ? std::string() : ": " + message));
  }
}

// The settings key opened for reading; null when it does not exist.
std::unique_ptr<TTWWideRegistry> OpenSettings() {
  CheckStore();
  auto reg = TTWWideRegistry::Create32(win::KEY_READ);
  reg->SetRootKey(win::HKEY_LOCAL_MACHINE);
  if (!reg->OpenKeyReadOnly(kSettingsKey)) {
    CheckStore();  // a store that broke meanwhile is not a missing key
    return nullptr;
  }
  return reg;
}

std::string ReadText(TTWWideRegistry* reg, const std::string& name, const std::string& fallback) {
  if (reg == nullptr || !reg->ValueExists(name)) return fallback;
  return reg->ReadString(name);
}

}  // namespace

TLogonSettings LoadLogonSettings() {
  win::TServiceIdentityScope as_service;
  TLogonSettings settings;
  const auto reg = OpenSettings();
  if (!reg) return settings;
  settings.TWMSAddress = ReadText(reg.get(), "TWMS_Hostname", "");
  try {
    settings.TWMSPort = std::stoi(ReadText(reg.get(), "TWMS_Port", "8100"));
  } catch (const std::exception&) {
    settings.TWMSPort = 8100;
  }
  settings.HasLocalHash = reg->ValueExists("LocalHash");
  settings.LocalHash = ReadText(reg.get(), "LocalHash", "");
  return settings;
}

std::string LogonPasswordHash(const std::string& password) {
  if (password.empty()) return {};
  // Characters beyond 7-bit ASCII count as "?", one per character.
  std::string ascii;
  for (std::size_t i = 0; i < password.size(); ++i) {
    const auto c = static_cast<unsigned char>(password[i]);
    if (c < 0x80) {
      ascii += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      // A lead byte: one UTF-16 unit, or two for a supplementary character.
      ascii += c >= 0xF0 ? "??" : "?";
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(ascii.data(), ascii.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw rtl::Exception("MD5 is not available");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

bool ReadImpersonateSwitches(bool& admins) {
  win::TServiceIdentityScope as_service;
  const auto reg = OpenSettings();
  admins = ReadText(reg.get(), "ImpersonateAdmins", "") == "1";
  return ReadText(reg.get(), "Impersonate", "") == "1";
}

std::string ReadSandboxFolder() {
  win::TServiceIdentityScope as_service;
  const auto reg = OpenSettings();
  return ReadText(reg.get(), "SandboxFolder", "");
}

std::string ReadAdminGroup() {
  win::TServiceIdentityScope as_service;
  const auto reg = OpenSettings();
  const std::string group = ReadText(reg.get(), "AdminGroup", "");
  return group.empty() ? std::string("sudo") : group;
}

}  // namespace twp
