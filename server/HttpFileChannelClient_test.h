// Test helper: a client of the HTTP file channel as the client programs are:
// one HTTP connection, request values in headers, the file name as Base64 of
// its UTF-8 bytes, bodies enciphered with the server's secure key. Used by the
// server's tests, the end-to-end tests and the transfer benchmark.
// Header-only.
//
// Thread-safety: one thread at a time per client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/TWFSCommon.h"
#include "platform/rtc/RtcHttpClient.h"
#include "platform/rtl/NetEncoding.h"

namespace twp::testing {

class TFileChannelClient {
 public:
  // `key`: the server's secure key, empty when it does not encrypt.
  TFileChannelClient(std::uint16_t port, std::string sid, std::string key)
      : http_(Settings(port)), sid_(std::move(sid)), key_(std::move(key)) {}

  // One "/DOWNLOADEX" request; the answer's body is deciphered.
  platform::rtc::TRtcResponse Download(const std::string& path, std::int64_t part, std::int64_t size,
                                       int hash = 0, int ntfssectype = 0) {
    platform::rtc::THttpHeaders headers = Common(path);
    headers.emplace_back("part", std::to_string(part));
    headers.emplace_back("size", std::to_string(size));
    headers.emplace_back("hash", std::to_string(hash));
    headers.emplace_back("ntfssectype", std::to_string(ntfssectype));
    return Send("/DOWNLOADEX", std::move(headers), "");
  }

  // One "/UPLOADEX" request with `data` enciphered.
  platform::rtc::TRtcResponse Upload(const std::string& path, std::int64_t pos, std::string data,
                                     const std::string& hash = "", int hashmethod = 0) {
    platform::rtc::THttpHeaders headers = Common(path);
    headers.emplace_back("pos", std::to_string(pos));
    headers.emplace_back("hash", hash);
    headers.emplace_back("hashmethod", std::to_string(hashmethod));
    if (!key_.empty()) EncryptChannelData(data, key_);
    return Send("/UPLOADEX", std::move(headers), data);
  }

  // Any request, headers as given; the body is deciphered when not empty.
  platform::rtc::TRtcResponse Send(const std::string& uri, platform::rtc::THttpHeaders headers,
                                   const std::string& body) {
    headers.emplace_back("Host", "localhost");
    platform::rtc::TRtcResponse response = http_.Request("POST", uri, headers, body);
    if (!response.Body.empty() && !key_.empty()) DecryptChannelData(response.Body, key_);
    return response;
  }

  // The decoded "exception" header, empty when there is none.
  static std::string ExceptionOf(const platform::rtc::TRtcResponse& response) {
    const std::string* text = response.Header("exception");
    std::string decoded;
    if (text != nullptr) platform::rtl::Base64Decode(*text, decoded);
    return decoded;
  }

  const std::string& Sid() const { return sid_; }

 private:
  static platform::rtc::TRtcHttpClientSettings Settings(std::uint16_t port) {
    platform::rtc::TRtcHttpClientSettings s;
    s.ServerAddr = "127.0.0.1";
    s.ServerPort = std::to_string(port);
    return s;
  }
  platform::rtc::THttpHeaders Common(const std::string& path) const {
    return {{"sid", sid_}, {"filename", platform::rtl::Base64Encode(path)}};
  }

  platform::rtc::TRtcHttpClient http_;
  std::string sid_;
  std::string key_;
};

}  // namespace twp::testing
