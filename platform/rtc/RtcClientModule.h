// The remote-function client module: calls functions of a server module over
// one TRtcHttpClient, the way the platform's clients do. It keeps the session
// the server names, runs the encryption handshake before the first call when it
// encrypts, compresses long calls, and recovers by itself from what servers
// answer: a lost or expired session (410) is dropped and the call sent again in a
// new one, a refused key (417) restarts the handshake, a key error (409) or an
// answer lost with the connection re-sends the call with ACTION=RESET, all within
// AutoRepost re-sends.
//
// Thread-safety: one thread at a time per module (and its client).
#pragma once

#include <memory>
#include <string>

#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtc/RtcValue.h"

namespace twp::platform::rtc {

// The secure key text the management-service client and its server share by default.
inline constexpr char kRtcClientSecureKeyDefault[] = "Pq7mWzRb3NxLc9VdK2sTe8HfJ4yGa6Uo";

struct TRtcClientModuleSettings {
  std::string ModuleFileName = "/rtc";
  // Sent as the Host header when not empty.
  std::string ModuleHost;
  // Random key bytes this side contributes to the handshake; 0: no encryption.
  int EncryptionKey = 32;
  std::string SecureKey = kRtcClientSecureKeyDefault;
  // Give up when the server does not encrypt (instead of calling in the clear).
  bool ForceEncryption = false;
  TRtcCompressLevel Compression = TRtcCompressLevel::cFast;
  // How often one call may be sent again after a failure the module recovers from.
  int AutoRepost = 2;
};

// Raised by a module that must encrypt (ForceEncryption) when the server
// answers the handshake without encryption: no call has been sent.
class ERtcEncryptionRefused : public rtl::Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERtcEncryptionRefused"; }
};

class TRtcClientModule {
 public:
  // `client` must outlive the module.
  explicit TRtcClientModule(TRtcHttpClient& client, TRtcClientModuleSettings settings = {});
  ~TRtcClientModule();
  TRtcClientModule(const TRtcClientModule&) = delete;
  TRtcClientModule& operator=(const TRtcClientModule&) = delete;

  // Calls a function and answers its result. An exception answer of the server
  // comes back as a value of the exception kind. Raises ERtcConnectionError when
  // the server cannot be reached or the connection keeps failing,
  // ERtcEncryptionRefused when it must encrypt and the server does not, and
  // rtl::Exception for a refused request ("Error response #412: Encryption
  // required.") or an answer that cannot be read.
  TRtcValue Execute(const TRtcFunctionInfo& call);
  // Sends any value as Execute sends a call (a record or an array holding
  // calls, say): the server runs the calls inside it and answers the value
  // with their results in their places.
  TRtcValue Execute(const TRtcValue& value);

  // The session id the server gave, empty when none.
  const std::string& SessionID() const;
  // True once the handshake is done and calls are encrypted.
  bool Encrypted() const;
  // Forgets the session and the encryption state; the next call starts anew.
  void ResetSession();

  const TRtcClientModuleSettings& Settings() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace twp::platform::rtc
