// The client of the management service (TWMS): a short-lived object made for
// one exchange (connect, one or a few calls, free) over the remote-function
// client of platform/rtc, module "/rtc". It asks TWMS whether a user name and
// password are valid, which service version is the newest, and for the parts
// of the newest installer. The unit also describes the machine to TWMS: its
// host name and the hardware address of its first network adapter.
//
// Everything TWMS answers is checked for its kind before it is read; a wrong
// kind raises "Expecting %s. Unknown result type: %s". The password travels
// only inside the enciphered call and is never logged: with Encrypt on (the
// default), a peer that answers without encryption is refused with "Error
// connecting to TWMS!" and the reason, before any call is sent.
//
// Thread-safety: one thread at a time per client object; objects share
// nothing, so exchanges on different threads run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtc/RtcValue.h"
#include "platform/rtl/Classes.h"

namespace twp::platform::rtc {
class TRtcHttpClient;
class TRtcClientModule;
}  // namespace twp::platform::rtc

namespace twp {

struct TTWMSConfigRTCSettings {
  bool Encrypt = false;         // encrypt with the client's secure key
  bool Compress = false;        // compress the calls
  bool RTCTimeouts = false;     // connection time-outs of 300 seconds
  bool SocketTimeouts = false;  // send and receive time-outs of 120 seconds
  bool ForceOldHTTP = false;    // HTTP/1.0 requests
  bool IsName = false;          // no port given: the HTTP default
  std::string Hostname;         // TWMS host name or address
  std::int32_t Port = 0;        // TWMS port
  bool Blocking = false;        // kept for the settings' sake: our client always blocks
  bool Proxy = false;           // no proxy layer here: ignored
  bool WinHTTP = false;         // no WinHTTP here: ignored
  bool MultiThreaded = false;   // kept for the settings' sake
  std::int32_t ConnectTimeout = 0;  // seconds that Connect waits
  // The secure key text used when Encrypt is on (the `TWMSSecureKey` setting).
  std::string SecureKey;
};

class TTWMSClientDM {
 public:
  // The defaults: encrypted, compressed, with time-outs, blocking and
  // multi-threaded, a 10-second connect time-out, the configured secure key.
  static TTWMSConfigRTCSettings PrepareRTCSettings(const std::string& aTWMSHostName, std::int32_t aTWMSPort);

  // The client with the settings applied; not connected.
  explicit TTWMSClientDM(const TTWMSConfigRTCSettings& aSettings);
  // Drops the connection at once and forgets the session.
  ~TTWMSClientDM();
  TTWMSClientDM(const TTWMSClientDM&) = delete;
  TTWMSClientDM& operator=(const TTWMSClientDM&) = delete;

  // Connects unless connected, waiting at most the connect time-out; answers
  // whether connected.
  bool Connect();
  bool isConnected() const;
  // Drops the connection at once.
  void Disconnect();

  // "Verify": True when TWMS accepts the user; `isAdmin` is set to whether
  // TWMS names the user an administrator. An answer whose text is not a JSON
  // object holding "Item" gives False and leaves `isAdmin` as it was. Raises
  // on an exception answer, a wrong kind or a failed connection. When given,
  // `aAnswerProblem` is set to what makes the answer differ from the one TWMS
  // sends ({"Item":{"Success":true|false,"isAdmin":true|false}}), or emptied:
  // a malformed answer is told apart from a refused password.
  bool VerifyUser(const std::string& aUser, const std::string& aPassword, const std::string& aUniqueID,
                  const std::string& aDescription, bool& isAdmin, std::string* aAnswerProblem = nullptr);
  // "CheckTWFSVersion": fills the newest version. Raises on failure, also when
  // the answer names no version; the result carries nothing.
  bool CheckTWFSVersion(std::int32_t& aMajor, std::int32_t& aMinor, std::int32_t& aRelease, std::int32_t& aBuild);
  // "UploadTWFSInstaller" for part `aPartNum` (from 1) of `aPartSize` bytes:
  // appends the part's bytes to `aOutStream` and answers whether there were
  // any. Empties `aMD5Hash` first; a null answer gives False and sets nothing
  // else. Otherwise sets the installer's size, the bytes after this part and
  // the installer's MD5 from the answer, and `aSignature` (when given) to the
  // installer's detached signature when the answer carries one.
  bool GetNewTWFSVersion(platform::rtl::TStream& aOutStream, std::int64_t aPartNum, std::int64_t aPartSize,
                         std::int64_t& aFileSize, std::int64_t& aRemaining, std::string& aMD5Hash,
                         std::string* aSignature = nullptr);

  // One complete verification: connect, "Verify" with this machine's unique
  // id and host name, disconnect (also when a step raised). Raises
  // "Error connecting to TWMS!" when TWMS cannot be reached, and that text
  // with the reason when it will not encrypt. `aAnswerProblem` as for
  // VerifyUser.
  static bool LoginOnTWMS(const std::string& aTWMSHostname, std::int32_t aTWMSPort, const std::string& aUsername,
                          const std::string& aPassword, bool& isAdmin, std::string* aAnswerProblem = nullptr);

  // The hardware address of network adapter `aAdapter` (counting from 0, the
  // loopback left out) as six lowercase hexadecimal pairs joined by ":";
  // "NIC MAC not found" when there is no such adapter.
  static std::string GetMACAddress(int aAdapter);
  // GetMACAddress of the first adapter.
  static std::string GetFirstMACAddress();

 private:
  // Executes one call; raises on an exception answer. The answer is the caller's.
  platform::rtc::TRtcValue Execute(const platform::rtc::TRtcFunctionInfo& call);

  std::int32_t FConnectTimeout = 0;
  std::unique_ptr<platform::rtc::TRtcHttpClient> RtcClient;
  std::unique_ptr<platform::rtc::TRtcClientModule> ClientModule;  // uses RtcClient
};

}  // namespace twp
