#include "platform/rtc/RtcHttpClient.h"

#include <sys/socket.h>

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/rtc/RtcHttpBody.h"

namespace twp::platform::rtc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

class TRtcHttpClient::Impl {
 public:
  explicit Impl(TRtcHttpClientSettings settings) : settings_(std::move(settings)) {}

  TRtcHttpClientSettings settings_;
  net::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;  // set while connected
  beast::flat_buffer buffer_;

  template <class Rep, class Period>
  void Expire(std::chrono::duration<Rep, Period> d) {
    if (d.count() > 0) {
      stream_->expires_after(d);
    } else {
      stream_->expires_never();
    }
  }

  // Runs the queued operations to their end.
  void RunAll() {
    ioc_.restart();
    ioc_.run();
  }

  // True when the kept connection is still usable: the server may have closed it
  // while it sat idle (its idle time-out, or an HTTP/1.0 answer).
  bool StillOpen() {
    if (!stream_ || !stream_->socket().is_open()) return false;
    if (buffer_.size() > 0) return false;  // bytes nobody asked for: start clean
    char probe;
    const ssize_t n = ::recv(stream_->socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  error_code Open() {
    Close();
    error_code ec;
    tcp::resolver resolver(ioc_);
    const std::string port = settings_.ServerPort.empty() ? std::string("80") : settings_.ServerPort;
    const auto endpoints = resolver.resolve(settings_.ServerAddr, port, ec);
    if (ec) return ec;
    stream_.emplace(ioc_);
    Expire(settings_.ConnectTimeout);
    error_code connect_ec = net::error::would_block;
    stream_->async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { connect_ec = e; });
    RunAll();
    if (connect_ec) {
      stream_.reset();
      return connect_ec;
    }
    stream_->socket().set_option(tcp::no_delay(true), ec);
    buffer_.clear();
    return {};
  }

  void Close() {
    if (!stream_) return;
    error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->close();
    stream_.reset();
    buffer_.clear();
  }

  [[noreturn]] void Lost(const std::string& what, const error_code& ec) {
    Close();
    throw ERtcConnectionError(what + ": " + ec.message(), true);
  }
};

TRtcHttpClient::TRtcHttpClient(TRtcHttpClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

TRtcHttpClient::~TRtcHttpClient() { impl_->Close(); }

bool TRtcHttpClient::Connect() {
  if (impl_->StillOpen()) return true;
  return !impl_->Open();
}

bool TRtcHttpClient::isConnected() const { return impl_->stream_.has_value() && impl_->stream_->socket().is_open(); }

void TRtcHttpClient::Disconnect() { impl_->Close(); }

const TRtcHttpClientSettings& TRtcHttpClient::Settings() const { return impl_->settings_; }

TRtcResponse TRtcHttpClient::Request(std::string_view method, std::string_view uri, const THttpHeaders& headers,
                                     std::string_view body) {
  Impl& d = *impl_;
  if (!d.StillOpen()) {
    const error_code ec = d.Open();
    if (ec) {
      throw ERtcConnectionError("Error connecting to " + d.settings_.ServerAddr + ": " + ec.message(), false);
    }
  }

  std::string head;
  head.reserve(128);
  head.append(method).append(" ").append(uri).append(d.settings_.ForceOldHTTP ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (d.settings_.ForceOldHTTP) head.append("Connection: close\r\n");
  head.append("\r\n");

  d.Expire(d.settings_.SendTimeout);
  error_code write_ec = net::error::would_block;
  const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(body.data(), body.size())};
  net::async_write(*d.stream_, buffers, [&](const error_code& e, std::size_t) { write_ec = e; });
  d.RunAll();
  if (write_ec) d.Lost("Connection lost while sending", write_ec);

  http::response_parser<RtcHttpBody> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(d.settings_.MaxHeaderSize, UINT32_MAX)));
  parser.body_limit(d.settings_.MaxBodySize);
  while (!parser.is_done()) {
    d.Expire(d.settings_.ReceiveTimeout);
    error_code read_ec = net::error::would_block;
    http::async_read_some(*d.stream_, d.buffer_, parser, [&](const error_code& e, std::size_t) { read_ec = e; });
    d.RunAll();
    if (read_ec) d.Lost("Connection lost before the answer", read_ec);
  }

  auto& message = parser.get();
  TRtcResponse answer;
  answer.StatusCode = static_cast<int>(message.result_int());
  answer.StatusText = std::string(message.reason());
  for (const auto& field : message) answer.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const bool keep = message.keep_alive() && !d.settings_.ForceOldHTTP;
  answer.Body = std::move(message.body());
  if (!keep) d.Close();
  return answer;
}

}  // namespace twp::platform::rtc
