// Types the service shares with its client programs: enumerations sent as
// their ordinal numbers, the outcome record of multi-step file operations
// (TIOResultDetails), a peer's version description (TTWFSVersionInfo), and
// the two routines that encipher the HTTP file channel's bodies.
//
// The ordinals and record keys are part of the wire contract: never reorder.
// The records are plain values; one object needs external synchronisation
// when written. The channel routines are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace twp::platform::rtc {
class TRtcRecord;
class TRtcValue;
}  // namespace twp::platform::rtc

namespace twp {

enum EVSSState : std::uint8_t {
  EVSS_Undefined = 0, EVSS_Init = 1, EVSS_Creating = 2, EVSS_Created = 3, EVSS_Error = 4,
  EVSS_NA = 5,
};

// A session without a stored mode counts as ESC_OnDemand.
enum EShadowCopyMode : std::uint8_t { ESC_Always = 0, ESC_OnDemand = 1, ESC_Never = 2 };

enum EHashMethod : std::uint8_t { EHM_None = 0, EHM_MD5 = 1, EHM_SHA1 = 2, EHM_SHA256 = 3 };

enum EHasherState : std::uint8_t {
  EHS_Ready = 0, EHS_HasValue = 1, EHS_Hashing = 2, EHS_OtherFile = 3, EHS_Error = 4,
};

enum EDeltaMethod : std::uint8_t {
  EDM_None = 0, EDM_CreateHash = 1, EDM_CreatePatch = 2, EDM_DoPatch = 3,
};

enum EDeltaState : std::uint8_t {
  EDS_Ready = 0, EDS_CreatingHash = 1, EDS_CreatingPatch = 2, EDS_Patching = 3,
  EDS_Aborted = 4, EDS_Done = 5, EDS_Error = 6,
};

enum ELoginMethod : std::uint8_t {
  ELM_Password = 0, ELM_TWMS = 1, ELM_Impersonation = 2, ELM_TWMSWithImpersonation = 3,
};

enum ECommonDirectories : std::uint8_t {
  ECD_Home = 0, ECD_Temp, ECD_Documents, ECD_SharedDocuments, ECD_Library, ECD_CachePath,
  ECD_PublicPath, ECD_PicturesPath, ECD_SharedPicturesPath, ECD_CameraPath,
  ECD_SharedCameraPath, ECD_MusicPath, ECD_SharedMusicPath, ECD_MoviesPath,
  ECD_SharedMoviesPath, ECD_AlarmsPath, ECD_SharedAlarmsPath, ECD_DownloadsPath,
  ECD_SharedDownloadsPath, ECD_RingtonesPath, ECD_SharedRingtonesPath,
};

// The operating-system platform of a peer, one byte on the wire.
enum TOSPlatform : std::uint8_t {
  pfWindows = 0, pfMacOS = 1, pfiOS = 2, pfAndroid = 3, pfWinRT = 4, pfLinux = 5,
};

// Outcome of the secondary steps of a file operation. Invariant: a flag's
// bit is set in ErrorsMask whenever its text was stored; 0 means success.
struct TIOResultDetails {
  static constexpr std::int32_t kRename = 1;
  static constexpr std::int32_t kSetAttrib = 2;
  static constexpr std::int32_t kSetNTFS = 4;
  static constexpr std::int32_t kCreateHash = 8;
  static constexpr std::int32_t kDateCreated = 16;
  static constexpr std::int32_t kDateModified = 32;
  static constexpr std::int32_t kDateAccessed = 64;
  static constexpr std::int32_t kCreateDir = 128;

  std::int32_t ErrorsMask = 0;
  std::string RenameError;
  std::string SetAttribError;
  std::string SetNTFSError;
  std::string CreateHashError;
  std::string DateCreatedError;
  std::string DateModifiedError;
  std::string DateAccessedError;
  std::string CreateDirError;

  // Mask 0, every text empty.
  void Clear();
  // Adds `flag` to the mask; when it is exactly one of the eight flags, also
  // stores `text` as that flag's text. Other values change only the mask.
  void SetError(std::int32_t flag, std::string_view text);
  // Adds `flag` to the mask, no text.
  void AddErrorFlag(std::int32_t flag) { ErrorsMask |= flag; }
  // Writes "errors" (integer) and the eight texts (wide strings) under
  // "rename", "setcreated", "setmodified", "setaccessed", "setattrib",
  // "setntfs", "createhash", "createdir", in that order, empty or not.
  void ToRecord(platform::rtc::TRtcRecord& rec) const;
  // The reverse of ToRecord; absent keys read as 0 / empty.
  void FromRecord(const platform::rtc::TRtcRecord& rec);

  bool HasRenameError() const { return (ErrorsMask & kRename) != 0; }
  bool HasSetAttribError() const { return (ErrorsMask & kSetAttrib) != 0; }
  bool HasSetNTFSError() const { return (ErrorsMask & kSetNTFS) != 0; }
  bool HasCreateHashError() const { return (ErrorsMask & kCreateHash) != 0; }
  bool HasDateCreatedError() const { return (ErrorsMask & kDateCreated) != 0; }
  bool HasDateModifiedError() const { return (ErrorsMask & kDateModified) != 0; }
  bool HasDateAccessedError() const { return (ErrorsMask & kDateAccessed) != 0; }
  bool HasCreateDirError() const { return (ErrorsMask & kCreateDir) != 0; }
};

// A peer's version description, read from its version-info record.
struct TTWFSVersionInfo {
  TOSPlatform Platform = pfWindows;
  std::string PlatformName;
  std::string VersionAsString;
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Release = 0;
  std::int32_t Build = 0;
  std::string GCMID;
  std::string UniqueID;
  std::int32_t TCPTransfersPort = 0;
  ELoginMethod LoginMethod = ELM_Password;

  // Fills every field from the record `value` holds ("platform", "platformname",
  // "versionasstring", "major", "minor", "release", "build", "gcmid",
  // "uniqueid", "tcptransfersport", "loginmethod"); absent keys give 0 / empty.
  // A null value reads as an empty record; any other kind raises EConvertError.
  void FromValue(const platform::rtc::TRtcValue& value);

  // True when (Major, Minor, Release) is at least the threshold; Build is
  // never compared. The platform-bound tests are false on other platforms.
  bool IsAtLeast1_0_12() const;
  bool IsWindowsAtLeast1_0_25() const;
  bool IsAtLeast1_1_1() const;
  bool IsAtLeast1_2_4() const;
  bool IsAtLeast1_3_10() const;
  bool IsAtLeast1_0_25() const;
  bool IsAtLeast1_0_30() const;
  bool IsAndroidAtLeast1_3_11() const;
  bool IsWindowsAtLeast1_3_11() const;
  bool IsAtLeast1_3_21() const;
  bool IsAtLeast1_5_0() const;
  bool IsAtLeast1_7_0() const;

 private:
  bool IsAtLeast(std::int32_t minor, std::int32_t release) const;
};

// An integer from a client as one of the one-byte enumerations above; a value
// outside 0..255 becomes 255, which no enumeration holds, instead of wrapping
// onto a valid one.
template <typename E>
E ToEnum(std::int32_t value) {
  return static_cast<E>(value >= 0 && value <= 255 ? static_cast<std::uint8_t>(value)
                                                   : std::uint8_t{255});
}

// Enciphers / deciphers one HTTP file channel body in place with a fresh
// cipher keyed with `key_text` (an empty key leaves the data unchanged).
void EncryptChannelData(std::vector<std::uint8_t>& data, std::string_view key_text);
void DecryptChannelData(std::vector<std::uint8_t>& data, std::string_view key_text);
void EncryptChannelData(std::string& data, std::string_view key_text);
void DecryptChannelData(std::string& data, std::string_view key_text);

}  // namespace twp
