// One HTTP request as the server hands it to the components that answer it, and
// the answer they build.
//
// Plain values: no sockets, no parser. A request is filled by the HTTP server
// before it is handed to a handler and is not changed afterwards; a handler owns
// the response it fills. Neither type is synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twp::platform::rtc {

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

class TRtcRequest {
 public:
  std::string Method;       // as sent ("POST", "GET", ...)
  std::string URI;          // the request target as sent
  std::string FileName;     // path before '?', not URL-decoded, scheme and authority removed
  std::string Query;        // text after '?', empty when none
  bool Http10 = false;      // the request line said HTTP/1.0
  bool Close = false;       // HTTP/1.0 without keep-alive, or "Connection: close"
  THttpHeaders Headers;     // in the order received
  std::string Body;         // complete body bytes (empty while only the header is known)
  std::string PeerAddr;     // client IP address as text
  std::uint16_t PeerPort = 0;

  // The value of the first header named `name` (compared without regard to ASCII
  // case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // Header(name) or an empty text.
  std::string HeaderText(std::string_view name) const;
  // "Content-Type" of the request, empty when none.
  std::string ContentType() const { return HeaderText("Content-Type"); }
  // "X-Forwarded-For" of the request, empty when none.
  std::string ForwardedFor() const { return HeaderText("X-Forwarded-For"); }
  // The value of the first query parameter whose name equals `name` without regard
  // to ASCII case; the value is taken as sent (not URL-decoded). nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;

  // Splits `uri` into FileName and Query; with `remove_prefix` an absolute URI
  // ("http://host:port/path?q") loses its scheme and authority first.
  void SetURI(std::string uri, bool remove_prefix);
};

class TRtcResponse {
 public:
  int StatusCode = 200;
  std::string StatusText = "OK";
  // Headers in the order they are sent, after Content-Length (and, when the
  // connection closes, "Connection: close"). The server writes Content-Length itself.
  THttpHeaders Headers;
  std::string Body;

  // Sets the status code and the exact reason phrase.
  void SetStatus(int code, std::string text) {
    StatusCode = code;
    StatusText = std::move(text);
  }
  // Replaces the value of header `name` (ASCII case ignored) or appends it.
  void SetHeader(std::string_view name, std::string value);
  // The value of header `name`, or nullptr.
  const std::string* Header(std::string_view name) const;
};

// True when the two texts are equal without regard to ASCII letter case (HTTP
// header and query parameter names).
bool SameAsciiNoCase(std::string_view a, std::string_view b) noexcept;

}  // namespace twp::platform::rtc
