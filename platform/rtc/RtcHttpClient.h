// The HTTP client under the remote-function client module: one connection to one
// server, kept open between requests; each request waits for its whole answer.
//
// A request is written as the platform's clients write it: the request line, the
// caller's headers (e.g. Host), Content-Length, and, when HTTP/1.0 is forced,
// "Connection: close" (the server then closes after each answer and the next
// request connects again). A connection the server has closed meanwhile is
// noticed before sending and opened again.
//
// Thread-safety: one thread at a time per client; clients share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtc/RtcHttpMessage.h"
#include "platform/rtl/SysUtils.h"

namespace twp::platform::rtc {

struct TRtcHttpClientSettings {
  std::string ServerAddr = "localhost";  // host name or address
  std::string ServerPort;                // decimal; empty: 80
  std::string LocalAddr;                 // numeric address to connect from; empty: the system's choice
  bool ForceOldHTTP = false;             // HTTP/1.0 with "Connection: close"
  std::chrono::milliseconds ConnectTimeout{10000};  // 0: none
  // Longest pause while an answer arrives / while a request is sent; 0: none.
  std::chrono::milliseconds ReceiveTimeout{120000};
  std::chrono::milliseconds SendTimeout{120000};
  std::size_t MaxHeaderSize = 65536;     // longest answer header accepted
  std::uint64_t MaxBodySize = 256ull * 1024 * 1024;  // longest answer body accepted
};

// The connection could not be opened, or failed before the whole answer was read.
class ERtcConnectionError : public rtl::Exception {
 public:
  ERtcConnectionError(std::string message, bool connected) : Exception(std::move(message)), connected_(connected) {}
  // True when the connection had been open (the request may have reached the server).
  bool Connected() const noexcept { return connected_; }
  const char* ClassName() const noexcept override { return "ERtcConnectionError"; }

 private:
  bool connected_;
};

class TRtcHttpClient {
 public:
  explicit TRtcHttpClient(TRtcHttpClientSettings settings = {});
  ~TRtcHttpClient();
  TRtcHttpClient(const TRtcHttpClient&) = delete;
  TRtcHttpClient& operator=(const TRtcHttpClient&) = delete;

  // Opens the connection unless open; answers whether it is open (waits at most
  // ConnectTimeout).
  bool Connect();
  bool isConnected() const;
  // Drops the connection at once.
  void Disconnect();

  // Sends one request and answers the server's answer. Connects first when not
  // connected. Raises ERtcConnectionError when connecting fails, or when the
  // connection fails or times out before the answer is complete (the connection is
  // then dropped). A malformed answer raises ERtcConnectionError too.
  TRtcResponse Request(std::string_view method, std::string_view uri, const THttpHeaders& headers,
                       std::string_view body);

  const TRtcHttpClientSettings& Settings() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace twp::platform::rtc
