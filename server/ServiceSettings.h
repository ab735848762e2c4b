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
  // that cannot be read.
  void Load();
  // Writes TWMS_Hostname always, the ports when above 0, MaxHashCacheSize when
  // 0 or above, LocalHash when LocalPassword is not empty or
  // ResetPasswordToBlank is set. True; raises ERegistryException on failure.
  bool Save() const;
};

// The bounds on what clients may make the server hold, read when the server
// is made. Each is a registry value holding a whole number; a missing or
// unreadable one gives the default, 0 turns the bound off.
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
// empty) and deletes it. Raises ERegistryException when the store cannot be
// read or written.
void PrepareDataFolder();

// False when DisablePRTP exists (any type), else True (also without the key).
bool IsPRTPWanted();

// Impersonate is "1"; `admins`: ImpersonateAdmins is "1". Both False when absent.
bool GetImpersonateSettings(bool& admins);

// Reads and deletes ServAccName and ServAccPass (each when present); True when
// ServAccName existed. The password is for the service manager only.
bool TakeServiceAccount(std::string& name, std::string& password);

// SandboxFolder, empty when absent.
std::string GetSandboxFolder();

// MarkerFile and MarkerFileHash, empty when absent.
void GetMarkerFile(std::string& fileName, std::string& hash);
// Writes both; True.
bool SetMarkerFile(const std::string& fileName, const std::string& hash);

// LastUpdateCheck (UTC), -1 when absent; `noUpdate`: NoUpdate is not 0.
TDateTime GetLastUpdateCheck(bool& noUpdate);
// Writes LastUpdateCheck and LastUpdateCheckLocal (the same moment in local
// time as the date-time utilities write it: short date and long time of the
// process's format settings, the time left out at midnight); True.
bool SetLastUpdateCheck(TDateTime utc);

// 0 when the settings store can be read (a missing store is an empty one);
// otherwise the Windows code (1015 corrupt, 1016 unreadable, 5 unsafe) with the
// reason in `problem`. The logon refuses logons while this is not 0.
DWORD GetSettingsStoreStatus(std::string* problem = nullptr);

}  // namespace twp
