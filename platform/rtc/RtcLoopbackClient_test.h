// Test helper: a client of our server module on 127.0.0.1, with its own
// connection and session, set up as a server module with default settings
// expects (module "/TEST", a 16-byte key with the server's secure key) when
// `encrypt`, and compressing fast when `compress`. Used by the server's tests,
// the end-to-end tests of the program and the benchmarks. Header-only.
//
// Thread-safety: one thread at a time per client, as TRtcClientModule.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtc/RtcValue.h"

namespace twp::platform::rtc::nettest {

class TRtcLoopbackClient {
 public:
  // Connects from the loopback address `from` (empty: the system's choice).
  TRtcLoopbackClient(std::uint16_t port, bool encrypt, bool compress, const std::string& from = "")
      : http_(HttpSettings(port, from)), module_(http_, ModuleSettings(encrypt, compress)) {}

  // Calls `call` and answers the result (exception answers come back as values).
  TRtcValue Call(const TRtcFunctionInfo& call) { return module_.Execute(call); }
  // The session id the server gave, empty when none.
  const std::string& SessionID() const { return module_.SessionID(); }

 private:
  static TRtcHttpClientSettings HttpSettings(std::uint16_t port, const std::string& from) {
    TRtcHttpClientSettings http;
    http.ServerAddr = "127.0.0.1";
    http.ServerPort = std::to_string(port);
    http.LocalAddr = from;
    return http;
  }

  static TRtcClientModuleSettings ModuleSettings(bool encrypt, bool compress) {
    const TRtcServerModuleSettings server;
    TRtcClientModuleSettings settings;
    settings.ModuleFileName = server.ModuleFileName;
    settings.EncryptionKey = encrypt ? server.EncryptionKey : 0;
    settings.SecureKey = encrypt ? server.SecureKey : "";
    settings.ForceEncryption = encrypt;
    settings.Compression = compress ? TRtcCompressLevel::cFast : TRtcCompressLevel::cNone;
    return settings;
  }

  TRtcHttpClient http_;
  TRtcClientModule module_;  // calls through http_, so declared after it
};

}  // namespace twp::platform::rtc::nettest
