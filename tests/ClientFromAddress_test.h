// A client of the end-to-end tests as the Tidewell clients are (encrypted,
// compressed, module "/TEST"), connecting from a loopback address of its own,
// answers in brief for comparing them, a watch of how long a logged-on
// client's listings wait, and a rush of clients that keep sending a call.
//
// Thread-safety: a client belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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
  // Sends any value (a record of calls, say); its calls are answered in their places.
  platform::rtc::TRtcValue Call(const platform::rtc::TRtcValue& value) { return module_.Execute(value); }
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

// A logged-on client that calls "list" over and over on a thread of its own
// while a window lasts, and answers the longest any call took (a call still
// out at the window's end counts until its answer comes).
class TListWatch {
 public:
  using Millis = std::chrono::milliseconds;
  TListWatch(TClient& client, std::string path) : client_(client), path_(std::move(path)) {}
  // Calls until `window` has passed; answers the longest wait and the number
  // of calls. Every answer must be a listing.
  std::pair<Millis, int> Run(Millis window) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + window;
    Millis longest(0);
    int calls = 0;
    platform::rtc::TRtcFunctionInfo call("list");
    call.setWideString("path", path_);
    call.setInteger("ntfssectype", 0);
    while (Clock::now() < end) {
      const auto start = Clock::now();
      std::string answer;
      try {
        answer = Brief(client_.Call(call));
      } catch (const std::exception& e) {
        answer = std::string("E:no answer: ") + e.what();
      }
      longest = std::max(longest, std::chrono::duration_cast<Millis>(Clock::now() - start));
      ++calls;
      EXPECT_EQ(answer.rfind("E:", 0), std::string::npos) << answer;
    }
    return {longest, calls};
  }

 private:
  TClient& client_;
  const std::string path_;
};

// Clients on `count` threads at once, until halted, each round a new
// client from the address `from` gives that opens its session (so that only
// what `round` sends is timed), then runs `round`.
class TClientRush {
 public:
  TClientRush(std::uint16_t port, int count, std::function<std::string()> from,
              std::function<void(TClient&)> round)
      : from_(std::move(from)), round_(std::move(round)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port] {
        while (!stop_.load()) {
          TClient client(port, from_());
          try {
            client.Greet();
          } catch (const std::exception&) {
            continue;
          }
          ++sent_;
          round_(client);
          ++answered_;
        }
      });
    }
  }
  ~TClientRush() {
    Halt();
    Join();
  }
  TClientRush(const TClientRush&) = delete;
  TClientRush& operator=(const TClientRush&) = delete;
  // No round starts from now on.
  void Halt() { stop_.store(true); }
  // Waits for the rounds under way to end. REQUIRES: Halt() first.
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Rounds started, and ended, so far.
  int Sent() const { return sent_.load(); }
  int Answered() const { return answered_.load(); }

 private:
  const std::function<std::string()> from_;  // thread-safe
  const std::function<void(TClient&)> round_;  // thread-safe
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

}  // namespace twp::e2e
