// Types the service shares with its client programs: enumerations sent as
// their ordinal numbers, the outcome record of multi-step file operations
// (TIOResultDetails), a peer's version description (TTWFSVersionInfo), the
// two routines that encipher the HTTP file channel's bodies, and the TCP file
// channel's cipher filter (TTWFSIntercept).
//
// The ordinals and record keys are part of the wire contract: never reorder.
// The records are plain values; one object needs external synchronisation
// when written. The channel routines are pure and thread-safe. A filter
// belongs to one connection and is used by that connection's thread only;
// the stream filters it hands out may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace twp::platform::rtc {
class TRtcRecord;
class TRtcValue;
}  // namespace twp::platform::rtc
namespace twp::platform::crypto {
class TAes256Ctr;
}  // namespace twp::platform::crypto

#include "platform/net/ConnectionIntercept.h"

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

// The built-in texts of the TCP file channel's cipher; the clients use the
// same values. The service reads both from its settings, with these defaults.
inline constexpr const char* kTCPStartKeyDefault = "9E4D27C0B83F5A61D2E9047BC815F6A2";
inline constexpr const char* kTCPIVTextDefault = "harborlanternsswaytonightquayro!";

// The TCP file channel's cipher filter. Clear until a key is set; then every
// buffer is enciphered (sent) or deciphered (received) with AES-256 in counter
// mode under a key made by PBKDF2-HMAC-SHA1 (empty salt, 2048 iterations, 32
// bytes) from the key text, the initial counter block being bytes 16 to 31 of
// the IV text.
//
// Outside a stream transfer each buffer starts its own key stream at the IV.
// Inside one (InitStreamTransfer) the key stream runs over the stream's bytes
// whatever the pieces; each direction counts its own position, and when it
// reaches the stream's size the run ends and the next byte starts a new run
// at the IV (a buffer that reaches past the end is split there).
class TTWFSIntercept : public platform::net::ConnectionIntercept {
 public:
  // Clear state. `start_key`: the key text of StartCrypto; `iv_text`: the
  // IV text, of which bytes 16 to 31 are used (missing bytes count as 0).
  explicit TTWFSIntercept(std::string start_key = kTCPStartKeyDefault,
                          std::string iv_text = kTCPIVTextDefault);
  ~TTWFSIntercept() override;
  TTWFSIntercept(const TTWFSIntercept&) = delete;
  TTWFSIntercept& operator=(const TTWFSIntercept&) = delete;

  // True while buffers pass unchanged (no key was set yet).
  bool NoEncryption() const { return FNoEncryption; }

  // SetKey with the start key text.
  void StartCrypto();
  // New ciphers for both directions, keyed from `key_text` (its UTF-8
  // bytes); both restart at the IV. Encryption is on from now.
  void SetKey(std::string_view key_text);
  // Drops both ciphers; NoEncryption is not changed. Never raises.
  void FreeKey() noexcept;

  // The next `size` bytes of each direction form one key stream (size 0 or
  // less: buffers stay on their own).
  void InitStreamTransfer(std::int64_t size);
  // Back to one key stream per buffer.
  void ResetStreamTransfer();

  // Enciphers one buffer about to be written, in place.
  void Send(std::uint8_t* data, std::size_t size) override;
  // Deciphers bytes just read, in place.
  void Receive(std::uint8_t* data, std::size_t size, bool continues) override;

  // Every byte's key stream position follows from its place in the stream,
  // so a stream can be ciphered in parallel. Null while the channel is clear.
  std::unique_ptr<platform::net::StreamFilter> SendStream(std::int64_t count, std::size_t piece) override;
  std::unique_ptr<platform::net::StreamFilter> ReceiveStream(std::int64_t count, std::size_t piece) override;

 private:
  struct Direction {
    std::unique_ptr<platform::crypto::TAes256Ctr> cipher;  // null until a key is set
    std::int64_t pos = 0;  // bytes ciphered in the current stream run
  };
  void Apply(Direction& d, std::uint8_t* data, std::size_t size, bool continues);
  std::unique_ptr<platform::net::StreamFilter> Stream(Direction& d, std::int64_t count, std::size_t piece);

  std::string FStartKey;
  std::uint8_t FIV[16];
  Direction FCryptoEncr;
  Direction FCryptoDecr;
  std::int64_t FStreamSize = -1;  // -1 outside a stream transfer
  bool FNoEncryption = true;
};

}  // namespace twp
