// The service's settings: the registry values under HKEY_LOCAL_MACHINE
// "Software\Velmorix\TWFS\" (32-bit view), the record TTWFSConfigRecord that
// holds the ones read at each use, and the accessors for the rest, including the
// conversion of a clear password left by the installer into its stored hash and
// the service's data folder.
//
// The values live in the registry store (platform/win/RegistryStore.h). A key
// that does not exist gives the defaults; a store that cannot be read (corrupt,
// unreadable, unsafe modes) raises ERegistryException with the reason and is
// never taken for an empty one, so the service never runs on defaults (a blank
// password) because its settings were damaged. GetSettingsStoreStatus tells the
// logon code whether the settings can be trusted at all.
//
// Every settings access runs as the service identity, whatever the calling
// thread impersonates. Thread-safety: all functions may be called from any
// thread; Load holds the process-wide settings lock, the others take none (the
// store serialises its own file access).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/WideRegistry.h"

namespace twp {

// The settings key below HKEY_LOCAL_MACHINE.
inline constexpr const char* kSettingsKeyPath = "Software\\Velmorix\\TWFS\\";

// A setting holds a value of another type than the service reads it as. The
// message is the registry error the read gives ("Invalid data type for
// '<name>'"); the setting, its type and the type it needs have been reported
// in the event log (the registry's log) already, once per setting and value,
// so a caller that meets it again and again need not report it again.
class EWrongSettingType : public platform::win::ERegistryException {
 public:
  using ERegistryException::ERegistryException;
};

struct TTWFSConfigRecord {
  std::string TWMS_Address;        // TWMS_Hostname
  std::int32_t TWMS_Port = 0;      // TWMS_Port
  std::string LocalPassword;       // LocalHash: the hash, never the clear password
  std::int32_t TWFS_Port = 0;      // TWFS_Port
  std::int64_t MaxHashCacheSize = 0;
  bool ResetPasswordToBlank = false;  // not stored; makes Save write an empty LocalHash
  std::string DeviceID;               // not stored by this service
  bool KeepScreenOn = false;
  bool StopOnExit = false;
  std::string ExternalSDCardUri;
  std::string NetworkName1;
  std::string NetworkName2;

  // Sets the defaults (TWMS address empty, TWMS port 8100, empty hash, HTTP
  // port 8080, cache limit 0, DeviceID empty), then reads the values that
  // exist; a number that does not parse gives its default. Holds the settings
  // lock. Raises ERegistryException for a value of the wrong type or a store
  // that cannot be read. Values read before are answered again, without a
  // look at the store, while the store reports no change.
  void Load();
  // Writes TWMS_Hostname always, the ports when above 0, MaxHashCacheSize when
  // 0 or above, LocalHash when LocalPassword is not empty or
  // ResetPasswordToBlank is set. True; raises ERegistryException on failure.
  bool Save() const;

 private:
  void LoadFromStore();
};

// The bounds on what clients may make the server hold, read when the server
// is made. Each is a registry value holding a whole number as text; a
// missing or unreadable one, or one of another type (reported once), gives
// the default; 0 turns the bound off.
struct TServerLimits {
  std::uint32_t MaxInFlightMB = 1024;             // request memory held at once, MiB
  std::uint32_t MaxConnections = 10000;           // client connections in all
  std::uint32_t MaxConnectionsPerAddress = 1000;  // per client address
  std::uint32_t MinBodyRate = 500;                // bytes a second a request body must keep up
  std::uint32_t BodyRateGrace = 20;               // seconds before that rate is asked
  std::uint32_t MaxSessions = 100000;             // sessions in all
  std::uint32_t MaxSessionsPerAddress = 1000;     // per client address
  std::uint32_t PreLogonSessionLive = 120;        // seconds a session without a logon lives unused
  std::uint32_t PreLogonMaxCallSize = 1048576;    // bytes of a call before a logon, raw or inflated
  std::uint32_t PreLogonMaxValues = 10000;        // values of a call before a logon
  std::uint32_t MaxCallValues = 1000000;          // values of any call

  // Reads the values that exist (as the service identity). Raises
  // ERegistryException when the store cannot be read.
  void Load();
};

// MD5 of the text as 7-bit ASCII (every character above 127 becomes "?"), in
// 32 uppercase hexadecimal digits; empty text gives empty text.
std::string PasswordHash(const std::string& text);

// The data folder: "Velmorix\TWFS\" below the state folder's data folder
// (the stand-in for the shared downloads folder), as a Windows name ending with
// "\" ("C:\var\lib\tidewellperch\data\Velmorix\TWFS\"). Empty text when
// no drive or share holds the state folder, so it has no Windows name.
std::string GetDataFolder();

// Creates the data folder with its missing parents when it does not exist
// (none when it has no name); turns Password_Clear into LocalHash (when not
// empty) and deletes it. Answers whether a new local password was taken, so
// that the start can say so. Raises ERegistryException when the store cannot
// be read or written.
bool PrepareDataFolder();

// False when DisablePRTP exists (any type), else True (also without the key).
bool IsPRTPWanted();

// Impersonate is "1"; `admins`: ImpersonateAdmins is "1". Both False when absent.
bool GetImpersonateSettings(bool& admins);

// The service account an installation takes: reads ServAccName and
// ServAccPass (each when present); True when ServAccName exists. The password
// is for the service manager only. The values stay until
// DeleteServiceAccount, which the installation calls only once the service is
// installed, so a failed installation leaves them for the next attempt.
bool ReadServiceAccount(std::string& name, std::string& password);
// Deletes ServAccName and ServAccPass (each when present).
void DeleteServiceAccount();

// The TCP file channel's cipher texts: TCPStartKey (the start key text) and
// TCPIVText (the IV text), each the built-in default when absent or empty.
// The clients must use the same texts.
void GetFileChannelCipherTexts(std::string& startKey, std::string& ivText);

// TCPIdleTimeout in seconds: a channel connection that sends nothing for this
// long is closed; 300 when absent or not a number, 0 meaning never.
std::int32_t GetFileChannelIdleTimeout();

// MaxDownloadPartSize: the largest part, in bytes, that one download call or
// request may ask for, so that a client cannot make the service allocate what
// it likes. 64 MiB when absent or not a positive decimal.
inline constexpr std::int64_t kDefaultMaxDownloadPartSize = 64ll * 1024 * 1024;
std::int64_t GetMaxDownloadPartSize();

// DeltaSignatureMemoryMB: the most memory, in MiB, that the signatures of
// uploaded hash files may take at once over all delta jobs (each patch job
// holds its signature in memory while it runs). 1024 (1 GiB) when absent or
// not a positive decimal.
inline constexpr std::int64_t kDefaultDeltaSignatureMemory = 1024ll * 1024 * 1024;
std::int64_t GetDeltaSignatureMemory();

// SandboxFolder, empty when absent.
std::string GetSandboxFolder();

// MarkerFile and MarkerFileHash, empty when absent.
void GetMarkerFile(std::string& fileName, std::string& hash);
// Writes both in one change, so a reader never pairs a name with another
// marker's digest; True.
bool SetMarkerFile(const std::string& fileName, const std::string& hash);

// LastUpdateCheck (UTC), -1 when absent; `noUpdate`: NoUpdate is not 0.
TDateTime GetLastUpdateCheck(bool& noUpdate);
// Writes LastUpdateCheck and LastUpdateCheckLocal (the same moment in local
// time as the date-time utilities write it: short date and long time of the
// process's format settings, the time left out at midnight); True.
bool SetLastUpdateCheck(TDateTime utc);

// The secure key text that enciphers the handshake with the management
// service (`TWMSSecureKey`; default, also for an empty value, the built-in
// text that the management service shares).
std::string GetTWMSSecureKey();

// The account with which `setsettings` probes a management service before
// storing its address: `TWMSProbeUser` (default "pinguser") and
// `TWMSProbePassword` (default, also for an empty value, the password the
// management services share for it).
void GetTWMSProbeAccount(std::string& user, std::string& password);

// The public key that downloaded installers must be signed with
// (`UpdatePublicKey`: PEM, or the Base64 of its DER form on one line); empty
// when none is set, and then no downloaded installer is ever run.
std::string GetUpdatePublicKey();

// Whether the setting `name` exists in `reg` (the settings key, open) as
// text, for the readers of settings outside this unit: a value of another
// type is reported (once per setting and value) and raises EWrongSettingType,
// as reading it as text would fail.
bool HasTextSetting(TTWWideRegistry& reg, const std::string& name);

// 0 when the settings store can be read (a missing store is an empty one);
// otherwise the Windows code (1015 corrupt, 1016 unreadable, 5 unsafe) with the
// reason in `problem`. The logon refuses logons while this is not 0.
DWORD GetSettingsStoreStatus(std::string* problem = nullptr);

// The HTTP port the service listens on, read strictly for its start: 8080 when
// TWFS_Port is absent, else its text must be a whole number from 1 to 65535
// (Load takes "abc" as 8080 and "0" as 0, which a starting service must not).
// False with `problem` for the log; raises ERegistryException when the store
// cannot be read or the value is not text.
bool ReadServicePort(std::int32_t& port, std::string& problem);

}  // namespace twp
