#include "server/ServiceSettings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/win/Identity.h"
#include "platform/win/StateFolder.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp {

using namespace platform::win;

namespace {

// SettingsLock: the one process-wide lock that Load holds. (The cache-line
// critical section of the foundation library can take its place.)
std::mutex g_settings_lock;

[[noreturn]] void RaiseStoreFailure(const char* what, DWORD code) {
  std::string problem;
  RegStoreStatus(HKEY_LOCAL_MACHINE, &problem);
  if (problem.empty()) problem = "error " + std::to_string(code);
  throw ERegistryException(std::string("The settings cannot be ") + what + ": " + problem);
}

// The settings key for reading, or null when it does not exist (the defaults
// apply). A store that cannot be read is an error, never a missing key.
std::unique_ptr<TTWWideRegistry> OpenForRead() {
  auto reg = TTWWideRegistry::Create32(KEY_READ);
  reg->SetRootKey(HKEY_LOCAL_MACHINE);
  if (reg->OpenKey(kSettingsKeyPath, false)) return reg;
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) return nullptr;
  RaiseStoreFailure("read", code);
}

// The settings key for writing, created when missing.
std::unique_ptr<TTWWideRegistry> OpenForWrite() {
  auto reg = TTWWideRegistry::Create32(KEY_ALL_ACCESS);
  reg->SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg->OpenKey(kSettingsKeyPath, true)) RaiseStoreFailure("written", GetLastError());
  return reg;
}

bool Has(TTWWideRegistry& reg, const char* name) {
  if (reg.ValueExists(name)) return true;
  if (GetLastError() != ERROR_FILE_NOT_FOUND) RaiseStoreFailure("read", GetLastError());
  return false;
}

// The settings raise the platform's registry error for every failed read or
// write, whatever class the registry class uses for it.
void Put(TTWWideRegistry& reg, const char* name, const std::string& value) {
  try {
    reg.WriteString(name, value);
  } catch (const EExRegistryException& e) {
    throw ERegistryException(e.Message());
  }
}

void Remove(TTWWideRegistry& reg, const char* name) {
  if (!reg.DeleteValue(name)) throw ERegistryException(std::string("Failed to delete value '") + name + "'");
}

// A whole number as the runtime's StrToIntDef reads it: leading blanks, a sign,
// decimal digits and nothing after; out of range or anything else gives `def`.
std::int64_t ParseWhole(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t def) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return def;
  // Accumulated as a negative number, which reaches the 64-bit minimum.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return def;
    const int digit = text[i] - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return def;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return def;
    value = -value;
  }
  return value < min || value > max ? def : value;
}

std::int32_t ParseInt32(const std::string& text, std::int32_t def) {
  return static_cast<std::int32_t>(
      ParseWhole(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), def));
}

// The local time of a UTC date-time as text ("yyyy-mm-dd hh:nn:ss").
std::string LocalDateTimeText(TDateTime utc) {
  constexpr double kUnixEpoch = 25569.0;  // 1970-01-01 as a date-time
  const std::time_t seconds = static_cast<std::time_t>(std::floor((utc - kUnixEpoch) * 86400.0 + 0.5));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) ::chmod(path.c_str(), 0755);
}

}  // namespace

void TTWFSConfigRecord::Load() {
  std::lock_guard<std::mutex> lock(g_settings_lock);
  TServiceIdentityScope as_service;
  TWMS_Address.clear();
  TWMS_Port = 8100;
  LocalPassword.clear();
  TWFS_Port = 8080;
  MaxHashCacheSize = 0;
  DeviceID.clear();
  const auto reg = OpenForRead();
  if (!reg) return;
  if (Has(*reg, "TWMS_Hostname")) TWMS_Address = reg->ReadString("TWMS_Hostname");
  if (Has(*reg, "TWMS_Port")) TWMS_Port = ParseInt32(reg->ReadString("TWMS_Port"), 8100);
  if (Has(*reg, "LocalHash")) LocalPassword = reg->ReadString("LocalHash");
  if (Has(*reg, "TWFS_Port")) TWFS_Port = ParseInt32(reg->ReadString("TWFS_Port"), 8080);
  if (Has(*reg, "MaxHashCacheSize"))
    MaxHashCacheSize = ParseWhole(reg->ReadString("MaxHashCacheSize"), std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(), 0);
}

bool TTWFSConfigRecord::Save() const {
  TServiceIdentityScope as_service;
  const auto reg = OpenForWrite();
  Put(*reg, "TWMS_Hostname", TWMS_Address);
  if (TWMS_Port > 0) Put(*reg, "TWMS_Port", std::to_string(TWMS_Port));
  if (TWFS_Port > 0) Put(*reg, "TWFS_Port", std::to_string(TWFS_Port));
  if (MaxHashCacheSize >= 0) Put(*reg, "MaxHashCacheSize", std::to_string(MaxHashCacheSize));
  if (!LocalPassword.empty() || ResetPasswordToBlank) Put(*reg, "LocalHash", LocalPassword);
  return true;
}

std::string PasswordHash(const std::string& text) {
  if (text.empty()) return {};
  std::string ascii;
  for (char16_t unit : Utf8ToUtf16(text)) ascii.push_back(unit > 127 ? '?' : static_cast<char>(unit));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(ascii.data(), ascii.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw platform::rtl::Exception("MD5 is not available");
  OPENSSL_cleanse(ascii.data(), ascii.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string GetDataFolder() { return DataFolderPath() + "/Velmorix/TWFS/"; }

void PrepareDataFolder() {
  TServiceIdentityScope as_service;
  if (EnsureDataFolder()) {
    MakeFolder(DataFolderPath() + "/Velmorix");
    MakeFolder(DataFolderPath() + "/Velmorix/TWFS");
  }
  const auto reg = OpenForWrite();
  if (!Has(*reg, "Password_Clear")) return;
  std::string clear = reg->ReadString("Password_Clear");
  if (!clear.empty()) {
    const std::string hash = PasswordHash(clear);
    OPENSSL_cleanse(clear.data(), clear.size());
    Put(*reg, "LocalHash", hash);
  }
  // The store writes a new file and renames it over the old one: no copy of
  // the clear password is left behind.
  Remove(*reg, "Password_Clear");
}

bool IsPRTPWanted() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  return !reg || !Has(*reg, "DisablePRTP");
}

bool GetImpersonateSettings(bool& admins) {
  TServiceIdentityScope as_service;
  admins = false;
  const auto reg = OpenForRead();
  if (!reg) return false;
  const bool impersonate = Has(*reg, "Impersonate") && reg->ReadString("Impersonate") == "1";
  admins = Has(*reg, "ImpersonateAdmins") && reg->ReadString("ImpersonateAdmins") == "1";
  return impersonate;
}

bool TakeServiceAccount(std::string& name, std::string& password) {
  TServiceIdentityScope as_service;
  const auto reg = OpenForWrite();
  bool found = false;
  if (Has(*reg, "ServAccName")) {
    name = reg->ReadString("ServAccName");
    Remove(*reg, "ServAccName");
    found = true;
  }
  if (Has(*reg, "ServAccPass")) {
    password = reg->ReadString("ServAccPass");
    Remove(*reg, "ServAccPass");
  }
  return found;
}

std::string GetSandboxFolder() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  return reg && Has(*reg, "SandboxFolder") ? reg->ReadString("SandboxFolder") : std::string();
}

void GetMarkerFile(std::string& fileName, std::string& hash) {
  TServiceIdentityScope as_service;
  fileName.clear();
  hash.clear();
  const auto reg = OpenForRead();
  if (!reg) return;
  if (Has(*reg, "MarkerFile")) fileName = reg->ReadString("MarkerFile");
  if (Has(*reg, "MarkerFileHash")) hash = reg->ReadString("MarkerFileHash");
}

bool SetMarkerFile(const std::string& fileName, const std::string& hash) {
  TServiceIdentityScope as_service;
  const auto reg = OpenForWrite();
  Put(*reg, "MarkerFile", fileName);
  Put(*reg, "MarkerFileHash", hash);
  return true;
}

TDateTime GetLastUpdateCheck(bool& noUpdate) {
  TServiceIdentityScope as_service;
  noUpdate = false;
  TDateTime result = -1;
  const auto reg = OpenForRead();
  if (!reg) return result;
  try {
    if (Has(*reg, "LastUpdateCheck")) result = reg->ReadDateTime("LastUpdateCheck");
    if (Has(*reg, "NoUpdate")) noUpdate = reg->ReadInteger("NoUpdate") != 0;
  } catch (const EExRegistryException& e) {
    throw ERegistryException(e.Message());
  }
  return result;
}

bool SetLastUpdateCheck(TDateTime utc) {
  TServiceIdentityScope as_service;
  const auto reg = OpenForWrite();
  try {
    reg->WriteDateTime("LastUpdateCheck", utc);
  } catch (const EExRegistryException& e) {
    throw ERegistryException(e.Message());
  }
  Put(*reg, "LastUpdateCheckLocal", LocalDateTimeText(utc));
  return true;
}

DWORD GetSettingsStoreStatus(std::string* problem) {
  TServiceIdentityScope as_service;
  return static_cast<DWORD>(RegStoreStatus(HKEY_LOCAL_MACHINE, problem));
}

}  // namespace twp
