// A client of the end-to-end tests as the Tidewell clients are (encrypted,
// compressed, module "/TEST"), connecting from a loopback address of its own,
// and answers in brief for comparing them.
//
// Thread-safety: a client belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtc/RtcServerModule.h"

namespace twp::e2e {

// The answer of a call in brief: "E:<text>" for an exception, "null",
// "true"/"false", or the value's kind.
inline std::string Brief(const platform::rtc::TRtcValue& v) {
  using platform::rtc::TRtcValueTypes;
  if (v.isType() == TRtcValueTypes::rtc_Exception) return "E:" + v.asException();
  if (v.isNull()) return "null";
  if (v.isType() == TRtcValueTypes::rtc_Boolean) return v.asBoolean() ? "true" : "false";
  return "value";
}

class TClient {
 public:
  explicit TClient(std::uint16_t port, const std::string& from = "127.0.0.1")
      : http_(HttpSettings(port, from)), module_(http_, ModuleSettings()) {}
  platform::rtc::TRtcValue Call(const platform::rtc::TRtcFunctionInfo& call) { return module_.Execute(call); }
  const std::string& SessionID() const { return module_.SessionID(); }
  // Opens the session and agrees on its keys.
  void Greet() { (void)Call(platform::rtc::TRtcFunctionInfo("getversioninfo")); }
  // "logon" with the action "LOGIN"; its answer in brief ("failed: ..."
  // when no answer came).
  std::string LogOn(const std::string& user, const std::string& password) {
    platform::rtc::TRtcFunctionInfo call("logon");
    call.setWideString("action", "LOGIN");
    call.setWideString("username", user);
    call.setWideString("password", password);
    try {
      return Brief(Call(call));
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }

 private:
  static platform::rtc::TRtcHttpClientSettings HttpSettings(std::uint16_t port, const std::string& from) {
    platform::rtc::TRtcHttpClientSettings http;
    http.ServerAddr = "127.0.0.1";
    http.ServerPort = std::to_string(port);
    http.LocalAddr = from;
    return http;
  }
  static platform::rtc::TRtcClientModuleSettings ModuleSettings() {
    const platform::rtc::TRtcServerModuleSettings server;
    platform::rtc::TRtcClientModuleSettings settings;
    settings.ModuleFileName = server.ModuleFileName;
    settings.EncryptionKey = server.EncryptionKey;
    settings.SecureKey = server.SecureKey;
    settings.ForceEncryption = true;
    settings.Compression = platform::rtc::TRtcCompressLevel::cFast;
    return settings;
  }

  platform::rtc::TRtcHttpClient http_;
  platform::rtc::TRtcClientModule module_;  // calls through http_, so declared after it
};

}  // namespace twp::e2e
