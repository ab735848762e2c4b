#include "server/ServiceSettings.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "foundation/DateTimeUtils.h"
#include "foundation/FixedCriticalSection.h"
#include "foundation/HashingAlg.h"
#include "foundation/TWFSCommon.h"
#include "foundation/WindowsFS.h"
#include "platform/rtc/RtcClientModule.h"
#include "platform/win/Identity.h"
#include "platform/win/PathMapper.h"
#include "platform/win/RegScript.h"
#include "platform/win/RegistryStore.h"
#include "platform/win/StateFolder.h"
#include "platform/win/Unicode.h"
#include "platform/win/WinError.h"

namespace twp {

using namespace platform::win;

namespace {

// SettingsLock: the one process-wide lock that Load holds, made when the
// program starts and freed when it ends.
TFixedCriticalSection& SettingsLock() {
  static const std::unique_ptr<TFixedCriticalSection> lock = std::make_unique<TFixedCriticalSection>();
  return *lock;
}
const bool g_settings_lock_made = (SettingsLock(), true);

// The values Load read last, with the store and its change stamp at the time:
// while the store reports the same stamp they are still what the store holds,
// and Load answers them without reading the store or switching identity.
struct TConfigCache {
  std::mutex mutex;
  std::shared_ptr<RegistryStore> store;  // null: nothing cached
  std::uint64_t stamp = 0;
  std::string twms_address;
  std::int32_t twms_port = 0;
  std::string local_password;
  std::int32_t twfs_port = 0;
  std::int64_t max_hash_cache_size = 0;

  ~TConfigCache() { OPENSSL_cleanse(local_password.data(), local_password.size()); }
};

TConfigCache& ConfigCache() {
  static TConfigCache cache;
  return cache;
}

[[noreturn]] void RaiseStoreFailure(const char* what, DWORD code) {
  std::string problem;
  RegStoreStatus(HKEY_LOCAL_MACHINE, &problem);
  if (problem.empty()) problem = ErrorCodeText(code);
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

// What the service reads a setting as.
enum class TSettingType {
  kText,      // REG_SZ (REG_EXPAND_SZ is read unexpanded; an empty value of any type reads as "")
  kDword,     // REG_DWORD
  kDateTime,  // REG_BINARY of 8 bytes
};

std::string NeededTypeText(TSettingType type, const std::string& name) {
  switch (type) {
    case TSettingType::kText: return "text (REG_SZ, written \"" + name + "\"=\"...\")";
    case TSettingType::kDword: return "a 32-bit integer (REG_DWORD, written \"" + name + "\"=dword:00000001)";
    case TSettingType::kDateTime: return "8 bytes of binary (REG_BINARY), a date-time that the service writes itself";
  }
  return {};
}

std::string HeldTypeText(DWORD type, std::size_t size) {
  switch (type) {
    case REG_SZ: return "text (REG_SZ)";
    case REG_EXPAND_SZ: return "expandable text (REG_EXPAND_SZ)";
    case REG_DWORD: return "a 32-bit integer (REG_DWORD)";
    case REG_QWORD: return "a 64-bit integer (REG_QWORD)";
    case REG_MULTI_SZ: return "several texts (REG_MULTI_SZ)";
    case REG_BINARY: return std::to_string(size) + " bytes of binary (REG_BINARY)";
    default: return "a value of type " + std::to_string(type);
  }
}

// The settings whose value of the wrong type was reported, each with a digest
// of that value (type and bytes): a value is reported once, and again only
// when it changes, or after it was mended or removed. Process-wide, like the
// settings themselves.
class TWrongTypeReports {
 public:
  // True when this value of `name` was not reported yet (it is noted now).
  bool First(const std::string& name, DWORD type, const std::vector<std::uint8_t>& data) {
    std::string bytes(reinterpret_cast<const char*>(&type), sizeof type);
    bytes.append(data.begin(), data.end());
    const std::size_t digest = std::hash<std::string>()(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> hold(mutex_);
    const auto [it, added] = reported_.try_emplace(name, digest);
    any_.store(true);
    if (!added && it->second == digest) return false;
    it->second = digest;
    return true;
  }
  // `name` holds no value of the wrong type (any more).
  void Clear(const std::string& name) {
    // Every read of a sound value comes here: without a report there is
    // nothing to take back, and no lock to take.
    if (!any_.load()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    reported_.erase(name);
    any_.store(!reported_.empty());
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> reported_;  // guarded by mutex_
  std::atomic<bool> any_{false};                 // reported_ is not empty; written under mutex_
};

TWrongTypeReports& WrongTypeReports() {
  static TWrongTypeReports reports;
  return reports;
}

// Whether the setting exists with the type the service reads it as. A value
// of another type is reported in the event log (the registry's log) once per
// setting and value, naming the type it needs; then, with `raise`, it raises
// what reading it would (EWrongSettingType, "Invalid data type for '<name>'"),
// else it answers false, as for a missing value. A store that cannot be read
// raises its failure.
bool Typed(TTWWideRegistry& reg, const std::string& name, TSettingType type, bool raise = true) {
  DWORD held = REG_NONE;
  std::vector<std::uint8_t> data;
  const LSTATUS rc = RegQueryValueBytes(reg.CurrentKey(), name, &held, &data);
  if (rc == ERROR_FILE_NOT_FOUND) {
    WrongTypeReports().Clear(name);
    return false;
  }
  if (rc != 0) RaiseStoreFailure("read", static_cast<DWORD>(rc));
  bool fits = false;
  switch (type) {
    case TSettingType::kText: fits = data.empty() || held == REG_SZ || held == REG_EXPAND_SZ; break;
    case TSettingType::kDword: fits = held == REG_DWORD && data.size() == 4; break;
    case TSettingType::kDateTime: fits = held == REG_BINARY && data.size() == 8; break;
  }
  const bool first = !fits && WrongTypeReports().First(name, held, data);
  OPENSSL_cleanse(data.data(), data.size());
  if (fits) {
    WrongTypeReports().Clear(name);
    return true;
  }
  if (first) {
    LogRegistryProblem("The setting \"" + name + "\" holds " + HeldTypeText(held, data.size()) +
                           ", but the service reads it only as " + NeededTypeText(type, name) +
                           ": the value is not used until it is mended",
                       true);
  }
  if (raise) throw EWrongSettingType("Invalid data type for '" + name + "'");
  return false;
}

bool HasText(TTWWideRegistry& reg, const char* name) { return Typed(reg, name, TSettingType::kText); }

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

}  // namespace

void TTWFSConfigRecord::Load() {
  // The stamp is taken before the values are read: a change in between gives
  // a new stamp next time, so the values are read again then.
  const auto store = RegistryStore::ForRoot("HKEY_LOCAL_MACHINE");
  std::uint64_t stamp = 0;
  const bool readable = store->ChangeStamp(stamp) == 0;
  TConfigCache& cache = ConfigCache();
  if (readable) {
    std::lock_guard<std::mutex> hold(cache.mutex);
    if (cache.store == store && cache.stamp == stamp) {
      TWMS_Address = cache.twms_address;
      TWMS_Port = cache.twms_port;
      LocalPassword = cache.local_password;
      TWFS_Port = cache.twfs_port;
      MaxHashCacheSize = cache.max_hash_cache_size;
      DeviceID.clear();
      return;
    }
  }
  LoadFromStore();
  if (!readable) return;
  std::lock_guard<std::mutex> hold(cache.mutex);
  cache.store = store;
  cache.stamp = stamp;
  cache.twms_address = TWMS_Address;
  cache.twms_port = TWMS_Port;
  OPENSSL_cleanse(cache.local_password.data(), cache.local_password.size());
  cache.local_password = LocalPassword;
  cache.twfs_port = TWFS_Port;
  cache.max_hash_cache_size = MaxHashCacheSize;
}

void TTWFSConfigRecord::LoadFromStore() {
  std::lock_guard<TFixedCriticalSection> lock(SettingsLock());
  TServiceIdentityScope as_service;
  TWMS_Address.clear();
  TWMS_Port = 8100;
  LocalPassword.clear();
  TWFS_Port = 8080;
  MaxHashCacheSize = 0;
  DeviceID.clear();
  const auto reg = OpenForRead();
  if (!reg) return;
  if (HasText(*reg, "TWMS_Hostname")) TWMS_Address = reg->ReadString("TWMS_Hostname");
  if (HasText(*reg, "TWMS_Port")) TWMS_Port = ParseInt32(reg->ReadString("TWMS_Port"), 8100);
  if (HasText(*reg, "LocalHash")) LocalPassword = reg->ReadString("LocalHash");
  if (HasText(*reg, "TWFS_Port")) TWFS_Port = ParseInt32(reg->ReadString("TWFS_Port"), 8080);
  if (HasText(*reg, "MaxHashCacheSize"))
    MaxHashCacheSize = ParseWhole(reg->ReadString("MaxHashCacheSize"), std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(), 0);
}

void TServerLimits::Load() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  if (!reg) return;
  // A value of another type is reported once and leaves its default.
  const auto read = [&](const char* name, std::uint32_t& value) {
    if (Typed(*reg, name, TSettingType::kText, /*raise=*/false)) {
      value = static_cast<std::uint32_t>(
          ParseWhole(reg->ReadString(name), 0, std::numeric_limits<std::uint32_t>::max(), value));
    }
  };
  read("MaxInFlightMB", MaxInFlightMB);
  read("MaxConnections", MaxConnections);
  read("MaxConnectionsPerAddress", MaxConnectionsPerAddress);
  read("MinBodyRate", MinBodyRate);
  read("BodyRateGrace", BodyRateGrace);
  read("MaxSessions", MaxSessions);
  read("MaxSessionsPerAddress", MaxSessionsPerAddress);
  read("PreLogonSessionLive", PreLogonSessionLive);
  read("PreLogonMaxCallSize", PreLogonMaxCallSize);
  read("PreLogonMaxValues", PreLogonMaxValues);
  read("MaxCallValues", MaxCallValues);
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
  std::u16string units = Utf8ToUtf16(text);
  std::vector<std::uint8_t> ascii;
  ascii.reserve(units.size());
  for (char16_t unit : units) ascii.push_back(unit > 127 ? '?' : static_cast<std::uint8_t>(unit));
  OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
  std::string hash = TMD5Hash::Hash(std::span<const std::uint8_t>(ascii));
  OPENSSL_cleanse(ascii.data(), ascii.size());
  return hash;
}

std::string GetDataFolder() {
  // The state folder's data folder stands in for the shared downloads folder;
  // like that folder's look-up, a folder without a Windows name gives empty text.
  std::string folder;
  if (!NativeToWindowsName(DataFolderPath(), folder)) return {};
  if (folder.back() != '\\') folder += '\\';
  return folder + "Velmorix\\TWFS\\";
}

bool PrepareDataFolder() {
  TServiceIdentityScope as_service;
  const std::string folder = GetDataFolder();
  // The state folder's rules make (and check) the data folder itself; the
  // service's folders below it are made through the file-system layer, by the
  // name the service reports. Nothing is made inside a data folder that is refused.
  if (!folder.empty() && !TWindowsFS::DirectoryExists(folder, nullptr) && EnsureDataFolder())
    TWindowsFS::ForceDirectories(folder, false, nullptr);
  const auto reg = OpenForWrite();
  if (!HasText(*reg, "Password_Clear")) return false;
  std::string clear = reg->ReadString("Password_Clear");
  const bool taken = !clear.empty();
  if (taken) {
    const std::string hash = PasswordHash(clear);
    OPENSSL_cleanse(clear.data(), clear.size());
    Put(*reg, "LocalHash", hash);
  }
  // The store writes a new file and renames it over the old one: no copy of
  // the clear password is left behind.
  Remove(*reg, "Password_Clear");
  return taken;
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
  const bool impersonate = HasText(*reg, "Impersonate") && reg->ReadString("Impersonate") == "1";
  admins = HasText(*reg, "ImpersonateAdmins") && reg->ReadString("ImpersonateAdmins") == "1";
  return impersonate;
}

bool ReadServiceAccount(std::string& name, std::string& password) {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  if (!reg) return false;
  const bool found = HasText(*reg, "ServAccName");
  if (found) name = reg->ReadString("ServAccName");
  if (HasText(*reg, "ServAccPass")) password = reg->ReadString("ServAccPass");
  return found;
}

void DeleteServiceAccount() {
  TServiceIdentityScope as_service;
  {
    // Nothing to delete: the store is left untouched (and not made).
    const auto reg = OpenForRead();
    if (!reg || (!Has(*reg, "ServAccName") && !Has(*reg, "ServAccPass"))) return;
  }
  const auto reg = OpenForWrite();
  // The password first: it is the secret.
  if (Has(*reg, "ServAccPass")) Remove(*reg, "ServAccPass");
  if (Has(*reg, "ServAccName")) Remove(*reg, "ServAccName");
}

void GetFileChannelCipherTexts(std::string& startKey, std::string& ivText) {
  TServiceIdentityScope as_service;
  startKey.clear();
  ivText.clear();
  const auto reg = OpenForRead();
  if (reg && HasText(*reg, "TCPStartKey")) startKey = reg->ReadString("TCPStartKey");
  if (reg && HasText(*reg, "TCPIVText")) ivText = reg->ReadString("TCPIVText");
  if (startKey.empty()) startKey = kTCPStartKeyDefault;
  if (ivText.empty()) ivText = kTCPIVTextDefault;
}

std::int32_t GetFileChannelIdleTimeout() {
  constexpr std::int32_t kDefault = 300;
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  if (!reg || !HasText(*reg, "TCPIdleTimeout")) return kDefault;
  const std::int32_t seconds = ParseInt32(reg->ReadString("TCPIdleTimeout"), kDefault);
  return seconds < 0 ? kDefault : seconds;
}

std::int64_t GetMaxDownloadPartSize() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  if (!reg || !HasText(*reg, "MaxDownloadPartSize")) return kDefaultMaxDownloadPartSize;
  const std::string text = reg->ReadString("MaxDownloadPartSize");
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return kDefaultMaxDownloadPartSize;
  return value;
}

std::int64_t GetDeltaSignatureMemory() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  if (!reg || !HasText(*reg, "DeltaSignatureMemoryMB")) return kDefaultDeltaSignatureMemory;
  const std::string text = reg->ReadString("DeltaSignatureMemoryMB");
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Past this a product in bytes would overflow; nobody means that much.
  constexpr std::int64_t kMaxMB = std::int64_t{1} << 40;
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > kMaxMB) {
    return kDefaultDeltaSignatureMemory;
  }
  return value * 1024 * 1024;
}

std::string GetSandboxFolder() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  return reg && HasText(*reg, "SandboxFolder") ? reg->ReadString("SandboxFolder") : std::string();
}

void GetMarkerFile(std::string& fileName, std::string& hash) {
  TServiceIdentityScope as_service;
  fileName.clear();
  hash.clear();
  const auto reg = OpenForRead();
  if (!reg) return;
  if (HasText(*reg, "MarkerFile")) fileName = reg->ReadString("MarkerFile");
  if (HasText(*reg, "MarkerFileHash")) hash = reg->ReadString("MarkerFileHash");
}

bool SetMarkerFile(const std::string& fileName, const std::string& hash) {
  TServiceIdentityScope as_service;
  const auto reg = OpenForWrite();
  const std::vector<RegValue> values = {{"MarkerFile", REG_SZ, regscript::TextToRegSz(fileName)},
                                        {"MarkerFileHash", REG_SZ, regscript::TextToRegSz(hash)}};
  const LSTATUS rc = RegSetValuesW(reg->CurrentKey(), values);
  if (rc != 0) RaiseStoreFailure("written", static_cast<DWORD>(rc));
  return true;
}

TDateTime GetLastUpdateCheck(bool& noUpdate) {
  TServiceIdentityScope as_service;
  noUpdate = false;
  TDateTime result = -1;
  const auto reg = OpenForRead();
  if (!reg) return result;
  try {
    if (Typed(*reg, "LastUpdateCheck", TSettingType::kDateTime)) result = reg->ReadDateTime("LastUpdateCheck");
    if (Typed(*reg, "NoUpdate", TSettingType::kDword)) noUpdate = reg->ReadInteger("NoUpdate") != 0;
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
  // The same moment as the local time of the current time-zone rules, in the
  // process's default date and time format; nobody reads it back.
  Put(*reg, "LastUpdateCheckLocal",
      TDateTimeUtils::TWDateTimeToStr(TDateTimeUtils::GMTTimeToLocalTime(utc), "", false, false));
  return true;
}

std::string GetTWMSSecureKey() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  const std::string key = reg && HasText(*reg, "TWMSSecureKey") ? reg->ReadString("TWMSSecureKey") : std::string();
  return key.empty() ? std::string(platform::rtc::kRtcClientSecureKeyDefault) : key;
}

void GetTWMSProbeAccount(std::string& user, std::string& password) {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  user = reg && HasText(*reg, "TWMSProbeUser") ? reg->ReadString("TWMSProbeUser") : std::string();
  if (user.empty()) user = "pinguser";
  password = reg && HasText(*reg, "TWMSProbePassword") ? reg->ReadString("TWMSProbePassword") : std::string();
  if (password.empty()) password = "dowsetar";
}

std::string GetUpdatePublicKey() {
  TServiceIdentityScope as_service;
  const auto reg = OpenForRead();
  return reg && HasText(*reg, "UpdatePublicKey") ? reg->ReadString("UpdatePublicKey") : std::string();
}

DWORD GetSettingsStoreStatus(std::string* problem) {
  TServiceIdentityScope as_service;
  return static_cast<DWORD>(RegStoreStatus(HKEY_LOCAL_MACHINE, problem));
}

bool HasTextSetting(TTWWideRegistry& reg, const std::string& name) {
  return Typed(reg, name, TSettingType::kText);
}

bool ReadServicePort(std::int32_t& port, std::string& problem) {
  TServiceIdentityScope as_service;
  port = 8080;
  const auto reg = OpenForRead();
  if (!reg || !HasText(*reg, "TWFS_Port")) return true;
  const std::string text = reg->ReadString("TWFS_Port");
  constexpr std::int64_t kNotANumber = -1;
  const std::int64_t value = ParseWhole(text, 1, 65535, kNotANumber);
  if (value == kNotANumber) {
    problem = "TWFS_Port \"" + text + "\" is not a port number from 1 to 65535";
    return false;
  }
  port = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace twp
