/*
 * Carries one HTTP request at a time over a kept TCP connection and collects the whole answer
 * before returning. Request tests the connection with StillOpen, calls Open if it is not usable,
 * passes the head and body to SendAll, and has ReadAnswer feed a Beast parser whose message
 * becomes the TRtcResponse. The socket is non-blocking, so a send or receive that cannot go on
 * pauses in Wait under its own time-out. fd_ and pending_ describe the same connection and are
 * reset together by Close; failures while sending or reading go through Lost, which closes before
 * it throws.
 */
#include "platform/rtc/RtcHttpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/beast/http/parser.hpp>

#include "platform/rtc/RtcHttpBody.h"

namespace twp::platform::rtc {

namespace http = boost::beast::http;

// The client waits on its one socket with poll(): a blocking call has no event
// loop to share, and this costs the fewest system calls per request.
class TRtcHttpClient::Impl {
 public:
  explicit Impl(TRtcHttpClientSettings settings) : settings_(std::move(settings)) {}
  ~Impl() { Close(); }

  TRtcHttpClientSettings settings_;
  int fd_ = -1;          // the connection; -1 when none
  std::string pending_;  // bytes read past the last answer

  // Waits until the socket is ready for `events`; false on time-out or error.
  bool Wait(short events, std::chrono::milliseconds limit) {
    pollfd p{fd_, events, 0};
    for (;;) {
      // A limit of 0 becomes -1, which poll takes as no time-out; 0 itself would make it return at
      // once.
      const int r = ::poll(&p, 1, limit.count() > 0 ? static_cast<int>(limit.count()) : -1);
      // Errors and hang-ups count as ready too, because poll reports them whatever `events` asks
      // for; the next socket call gives the cause.
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  // True when the kept connection is still usable: the server may have closed it
  // while it sat idle (its idle time-out, or an HTTP/1.0 answer).
  bool StillOpen() {
    if (fd_ < 0) return false;
    if (!pending_.empty()) return false;  // bytes nobody asked for: start clean
    char probe;
    // Peeking leaves the byte in place. An open, quiet socket gives EAGAIN; 0 means the server has
    // closed, and 1 means unrequested bytes that would be taken for the next answer.
    const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Connects to the first address that answers; empty text on success, else why not.
  std::string Open() {
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = settings_.ServerPort.empty() ? std::string("80") : settings_.ServerPort;
    const int gai = ::getaddrinfo(settings_.ServerAddr.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) return ::gai_strerror(gai);
    std::string why = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd_ < 0) {
        why = std::strerror(errno);
        continue;
      }
      if (!settings_.LocalAddr.empty() && !Bind(a->ai_family)) {
        why = "cannot connect from " + settings_.LocalAddr + ": " + std::strerror(errno);
        Close();
        continue;
      }
      int err = ::connect(fd_, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
      if (err == EINPROGRESS) {
        // Stands unless Wait succeeds and SO_ERROR replaces it. Becoming writable is not proof of
        // a connection: a refused one ends the wait as well.
        err = ETIMEDOUT;
        if (Wait(POLLOUT, settings_.ConnectTimeout)) {
          socklen_t len = sizeof err;
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
      if (err == 0) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        break;
      }
      why = std::strerror(err);
      Close();
    }
    ::freeaddrinfo(found);
    return fd_ >= 0 ? std::string() : why;
  }

  // Binds the new socket to LocalAddr (of the family `family`).
  bool Bind(int family) {
    addrinfo hints{};
    // Ties LocalAddr to the family of the server address being tried: an IPv4 LocalAddr fails for
    // an IPv6 server address, and Open moves on to the next one.
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* local = nullptr;
    if (::getaddrinfo(settings_.LocalAddr.c_str(), nullptr, &hints, &local) != 0) {
      // getaddrinfo reports through its return value, while Open builds its text from errno.
      errno = EINVAL;
      return false;
    }
    const bool bound = ::bind(fd_, local->ai_addr, local->ai_addrlen) == 0;
    ::freeaddrinfo(local);
    return bound;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Left-over bytes belong to the old connection and would corrupt the first answer on a new
    // one.
    pending_.clear();
  }

  // Callers pass errno as an argument, so it is read before Close can change it; 0 stands for an
  // orderly close by the server.
  [[noreturn]] void Lost(const std::string& what, int err) {
    Close();
    throw ERtcConnectionError(what + ": " + (err != 0 ? std::strerror(err) : "connection closed"), true);
  }

  // Sends `head` and then `body` as one stream, in as few system calls as the
  // socket allows, without first copying them together.
  void SendAll(std::string_view head, std::string_view body) {
    std::array<std::string_view, 2> parts{head, body};
    std::size_t first = 0;
    for (;;) {
      while (first < parts.size() && parts[first].empty()) ++first;
      if (first == parts.size()) return;
      std::array<iovec, 2> vec{};
      std::size_t count = 0;
      for (std::size_t i = first; i < parts.size(); ++i) {
        vec[count++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
      }
      msghdr msg{};
      msg.msg_iov = vec.data();
      msg.msg_iovlen = count;
      // MSG_NOSIGNAL turns a write to a closed connection into the error EPIPE, handled below,
      // instead of a SIGPIPE that by default ends the process.
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        // With a head of 100 bytes and a body of 50, a send of 120 empties the head and leaves 30
        // bytes of body; the next round skips the empty head.
        auto sent = static_cast<std::size_t>(n);
        for (std::size_t i = first; i < parts.size() && sent > 0; ++i) {
          const std::size_t taken = std::min(sent, parts[i].size());
          parts[i].remove_prefix(taken);
          sent -= taken;
        }
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT, settings_.SendTimeout)) Lost("Connection lost while sending", ETIMEDOUT);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        Lost("Connection lost while sending", n < 0 ? errno : 0);
      }
    }
  }

  // Reads until `parser` holds a whole answer.
  void ReadAnswer(http::response_parser<RtcHttpBody>& parser) {
    boost::beast::error_code ec;
    char chunk[65536];
    for (;;) {
      if (!pending_.empty()) {
        const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        // Not a failure: the parser has used what it could, and the unused rest stays in pending_
        // until recv adds to it.
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          Lost("Bad answer", EPROTO);
        }
        if (parser.is_done()) return;
        // Parses again only after progress; an incomplete line of which nothing was used would
        // otherwise spin here without reading more.
        if (used > 0 && !pending_.empty()) continue;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        pending_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        if (!parser.got_some()) Lost("Connection lost before the answer", 0);
        parser.put_eof(ec);  // an answer without length ends with the connection
        if (ec || !parser.is_done()) Lost("Connection lost before the answer", 0);
        return;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN, settings_.ReceiveTimeout)) Lost("Connection lost before the answer", ETIMEDOUT);
      } else if (errno != EINTR) {
        Lost("Connection lost before the answer", errno);
      }
    }
  }
};

TRtcHttpClient::TRtcHttpClient(TRtcHttpClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
TRtcHttpClient::~TRtcHttpClient() = default;

bool TRtcHttpClient::Connect() {
  if (impl_->StillOpen()) return true;
  return impl_->Open().empty();
}

// Tells only that a descriptor is held; a close by the server is noticed at the next StillOpen.
bool TRtcHttpClient::isConnected() const { return impl_->fd_ >= 0; }

void TRtcHttpClient::Disconnect() { impl_->Close(); }

const TRtcHttpClientSettings& TRtcHttpClient::Settings() const { return impl_->settings_; }

TRtcResponse TRtcHttpClient::Request(std::string_view method, std::string_view uri, const THttpHeaders& headers,
                                     std::string_view body) {
  Impl& d = *impl_;
  if (!d.StillOpen()) {
    const std::string why = d.Open();
    // Connected() is false here: nothing has been sent, so the server cannot have acted on the
    // request.
    if (!why.empty()) throw ERtcConnectionError("Error connecting to " + d.settings_.ServerAddr + ": " + why, false);
  }

  std::string head;
  head.reserve(128);
  head.append(method).append(" ").append(uri).append(d.settings_.ForceOldHTTP ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (d.settings_.ForceOldHTTP) head.append("Connection: close\r\n");
  head.append("\r\n");
  d.SendAll(head, body);

  http::response_parser<RtcHttpBody> parser;
  parser.eager(true);
  // The parser's limit is 32 bits wide; without the clamp a setting of 4294967296 would wrap to 0.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(d.settings_.MaxHeaderSize, UINT32_MAX)));
  parser.body_limit(d.settings_.MaxBodySize);
  d.ReadAnswer(parser);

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
