// Test helper: a plain blocking TCP client on 127.0.0.x that sends raw bytes and
// reads raw HTTP answers, so tests see exactly what the server writes; and, for
// tests that stand between a client and a server, a listener on 127.0.0.1 and
// a reader of whole HTTP messages from any socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace twp::platform::rtc::nettest {

struct RawAnswer {
  std::string head;  // status line and headers, without the blank line
  std::string status_line;
  std::string body;
  bool complete = false;  // a whole answer was read
};

class RawSocket {
 public:
  // Connects to 127.0.0.1:port, optionally from local address `from` (e.g.
  // "127.0.0.2"), with a receive buffer of `receive_buffer` bytes (0: the
  // system's, which grows as the client reads).
  explicit RawSocket(std::uint16_t port, const char* from = nullptr, int timeout_ms = 5000, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool Send(const std::string& bytes) { return SendAll(fd_, bytes); }

  // Reads one answer (head, then Content-Length bytes, or up to the close when
  // there is no length).
  RawAnswer ReadAnswer() {
    RawAnswer answer;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return answer;
    }
    answer.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    answer.status_line = answer.head.substr(0, answer.head.find("\r\n"));
    const std::optional<std::size_t> length = ContentLength(answer.head);
    if (length) {
      while (buffer_.size() < *length) {
        if (!Fill()) return answer;
      }
      answer.body = buffer_.substr(0, *length);
      buffer_.erase(0, *length);
    } else {
      while (Fill()) {
      }
      answer.body = std::move(buffer_);
      buffer_.clear();
    }
    answer.complete = true;
    return answer;
  }

  // True when the peer closes (or resets) within `timeout_ms`; bytes read meanwhile are kept.
  bool WaitClosed(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (::poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buffer_.append(tmp, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Reads until `count` bytes are pending (or the peer closes); true when they are.
  bool ReadAtLeast(std::size_t count) {
    while (buffer_.size() < count) {
      if (!Fill()) return false;
    }
    return true;
  }

  const std::string& Pending() const { return buffer_; }
  int fd() const { return fd_; }

  // Sends all of `bytes` on the socket `fd`; false when the peer is gone.
  static bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::optional<std::size_t> ContentLength(const std::string& head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      const std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
      if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
        return static_cast<std::size_t>(std::stoull(line.substr(15)));
      }
    }
    return std::nullopt;
  }

 private:
  bool Fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buffer_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// Reads one whole HTTP message (head and Content-Length body) from the socket
// `fd` into `message`; `pending` keeps what was read beyond it for the next
// call. False when the peer closes first.
inline bool ReadHttpMessage(int fd, std::string& pending, std::string& message) {
  std::size_t end;
  char buf[65536];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t total = end + 4 + RawSocket::ContentLength(pending.substr(0, end)).value_or(0);
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  message = pending.substr(0, total);
  pending.erase(0, total);
  return true;
}

// A listening TCP socket on 127.0.0.1 at a port the system picks. Accept()
// may wait on one thread while Shut() is called on another.
class RawListener {
 public:
  explicit RawListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // The next client's socket, which the caller closes; -1 once shut.
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  // Ends a waiting Accept() and every later one.
  void Shut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace twp::platform::rtc::nettest
