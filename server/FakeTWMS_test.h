// A management service (TWMS) for tests, made of our own server code: an HTTP
// server on 127.0.0.1 with a remote-function module at "/rtc" (encrypted with
// the default secure key, as TWMS is, unless made without encryption to play
// a peer that reads calls as they stand) and the three functions the service
// calls. What it answers, and the faults it shows, are set by the test.
//
//   Verify               JSON {"Item":{"Success":..,"isAdmin":..}} for the users it knows
//   CheckTWFSVersion     JSON {"Item":{"major":..,"minor":..,"release":..,"build":..}}
//   UploadTWFSInstaller  the installer in parts, with its size, the bytes
//                        remaining, its MD5 and (when set) its signature
//
// TInstallerSigner signs installers as their publisher would;
// TNewerInstallerOffer is a TWMS that offers a signed installer newer than
// any own version.
//
// Thread-safety: set the answers before the service calls; the counters may
// be read at any time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/HashingAlg.h"
#include "platform/crypto/SigningKey_test.h"
#include "platform/rtc/RtcClientModule.h"
#include "platform/rtc/RtcFunctionGroup.h"
#include "platform/rtc/RtcHttpServer.h"
#include "platform/rtc/RtcServerModule.h"
#include "platform/rtc/RtcValue.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/FileVersion.h"

namespace twp::testing {

namespace rtc = platform::rtc;
namespace rtl = platform::rtl;

class TFakeTWMSServer {
 public:
  // What the installer parts show, from part FaultPart on.
  enum class TFault { None, NullPart, WrongKind, Raise, BadDigest, Drop, Oversize, Endless };

  struct TUser {
    std::string password;
    bool admin = false;
  };

  // `encrypt` false: calls are taken, and answered, in the clear.
  explicit TFakeTWMSServer(bool encrypt = true) : module_(ModuleSettings(encrypt)), server_(HttpSettings()) {
    Add("Verify", [this](rtc::TRtcFunctionInfo& param, rtc::TRtcValue& result) {
      ++verify_calls_;
      std::lock_guard<std::mutex> hold(lock_);
      last_verify_ = param.Copy();
      if (!VerifyAnswer.empty()) {
        result.setWideString(VerifyAnswer);
        return;
      }
      const auto user = Users.find(param.asWideString("username"));
      const bool ok = user != Users.end() && user->second.password == param.asWideString("password");
      const bool admin = ok && user->second.admin;
      result.setWideString(std::string("{\"Item\":{\"Success\":") + (ok ? "true" : "false") +
                           ",\"isAdmin\":" + (admin ? "true" : "false") + "}}");
    });
    Add("CheckTWFSVersion", [this](rtc::TRtcFunctionInfo&, rtc::TRtcValue& result) {
      ++version_queries_;
      if (!VersionAnswer.empty()) {
        result.setWideString(VersionAnswer);
        return;
      }
      result.setWideString("{\"Item\":{\"major\":" + std::to_string(Version[0]) + ",\"minor\":" +
                           std::to_string(Version[1]) + ",\"release\":" + std::to_string(Version[2]) +
                           ",\"build\":" + std::to_string(Version[3]) + "}}");
    });
    Add("UploadTWFSInstaller", [this](rtc::TRtcFunctionInfo& param, rtc::TRtcValue& result) {
      const std::int64_t part = param.asLargeInt("PartNum");
      const std::int64_t size = param.asLargeInt("PartSize");
      ++parts_;
      if (OnPart) OnPart(part);
      if (part >= FaultPart) {
        switch (Fault) {
          case TFault::NullPart: return;
          case TFault::WrongKind: result.setWideString("no record"); return;
          case TFault::Raise: throw rtl::Exception("Installer not available");
          case TFault::Drop: server_.Disconnect(); throw rtl::Exception("dropped");
          default: break;
        }
      }
      const bool faulty = part >= FaultPart;
      const std::int64_t total = static_cast<std::int64_t>(Installer.size());
      std::int64_t from = (part - 1) * size;
      std::int64_t len = std::max<std::int64_t>(0, std::min(size, total - from));
      if (faulty && Fault == TFault::Oversize) len = std::min(size + 1, total - from);
      // A TWMS that keeps sending one byte and never counts down.
      if (faulty && Fault == TFault::Endless) from = 0, len = 1;
      rtc::TRtcRecord& rec = result.newRecord();
      rec.setByteStream("data", Installer.substr(static_cast<std::size_t>(std::max<std::int64_t>(from, 0)),
                                                 static_cast<std::size_t>(len)));
      rec.setLargeInt("filesize", total);
      rec.setLargeInt("remaining", faulty && Fault == TFault::Endless ? total : std::max<std::int64_t>(0, total - from - len));
      const std::vector<std::uint8_t> bytes(Installer.begin(), Installer.end());
      rec.setText("MD5hash", faulty && Fault == TFault::BadDigest ? std::string(32, '0') : TMD5Hash::Hash(bytes));
      if (!Signature.empty()) rec.setByteStream("signature", Signature);
    });
    module_.SetFunctionGroup(&group_);
    server_.AddHandler(module_);
    server_.Listen();
  }

  std::uint16_t Port() const { return server_.LocalPort(); }
  int VersionQueries() const { return version_queries_.load(); }
  int VerifyCalls() const { return verify_calls_.load(); }
  int Parts() const { return parts_.load(); }
  // The parameters of the last "Verify" call.
  rtc::TRtcFunctionInfo LastVerify() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_verify_.Copy();
  }

  std::map<std::string, TUser> Users;
  std::string VerifyAnswer;   // when set, "Verify" answers this text
  int Version[4] = {2, 0, 0, 1};
  std::string VersionAnswer;  // when set, "CheckTWFSVersion" answers this text
  std::string Installer;
  std::string Signature;
  TFault Fault = TFault::None;
  std::int64_t FaultPart = 1;
  // Called with each part number before it is answered (on a server thread).
  std::function<void(std::int64_t)> OnPart;

 private:
  using Handler = std::function<void(rtc::TRtcFunctionInfo&, rtc::TRtcValue&)>;
  static rtc::TRtcServerModuleSettings ModuleSettings(bool encrypt) {
    rtc::TRtcServerModuleSettings s;
    s.ModuleFileName = "/rtc";
    s.SecureKey = encrypt ? rtc::kRtcClientSecureKeyDefault : "";
    s.EncryptionKey = encrypt ? s.EncryptionKey : 0;
    s.ForceEncryption = encrypt;
    return s;
  }
  static rtc::TRtcHttpServerSettings HttpSettings() {
    rtc::TRtcHttpServerSettings s;
    s.ServerAddr = "127.0.0.1";
    s.ServerPort = 0;
    s.IoThreads = 1;
    s.Threads = 4;
    return s;
  }
  void Add(const char* name, Handler handler) {
    functions_.push_back(std::make_unique<rtc::TRtcFunction>(
        name, [handler](rtc::TRtcRequestContext&, rtc::TRtcFunctionInfo& param, rtc::TRtcValue& result) {
          handler(param, result);
        }));
    functions_.back()->SetParentGroup(&group_);
  }

  std::mutex lock_;
  rtc::TRtcFunctionInfo last_verify_;  // guarded by lock_
  std::atomic<int> version_queries_{0};
  std::atomic<int> verify_calls_{0};
  std::atomic<int> parts_{0};
  rtc::TRtcFunctionGroup group_;
  std::vector<std::unique_ptr<rtc::TRtcFunction>> functions_;
  rtc::TRtcServerModule module_;
  rtc::TRtcHttpServer server_;  // last: stops before what it calls into goes
};

// An Ed25519 key that signs installers; its PublicPem() is what the setting
// `UpdatePublicKey` takes.
using TInstallerSigner = TSigningKey;

// A TWMS that offers version 65535.0.0.1, newer than any own version, as an
// installer script signed by its publisher, which writes the arguments it is
// run with to the file `ran`: a test sees that, and how, the update ran.
class TNewerInstallerOffer {
 public:
  explicit TNewerInstallerOffer(std::string ran) : ran_(std::move(ran)) {
    twms_.Version[0] = 65535;
    twms_.Version[3] = 1;
    twms_.Installer = "#!/bin/sh\n# " + std::string(platform::win::kFileVersionMarker) +
                      "65535.0.0.1\necho \"$@\" > '" + ran_ + "'\n";
    twms_.Signature = signer_.Sign(twms_.Installer);
  }

  // The settings that send the service's update checks here and trust the
  // installer's publisher.
  std::map<std::string, std::string> Settings() const {
    return {{"TWMS_Hostname", "127.0.0.1"},
            {"TWMS_Port", std::to_string(twms_.Port())},
            {"UpdatePublicKey", signer_.PublicPem()}};
  }
  // The arguments the installer was run with once it has run (10 s at the
  // most); empty when it has not.
  std::string AwaitRun() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::ifstream in(ran_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text.empty() || std::chrono::steady_clock::now() >= limit) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  const std::string ran_;
  TFakeTWMSServer twms_;
  TInstallerSigner signer_;
};

}  // namespace twp::testing
