// Loopback port probes for the tests that start a server of their own (the
// service's tests and the end-to-end tests of the program): a port that is free
// to give it, a port held by the test so the server finds it taken, and whether
// something listens there yet. Header-only; every function is safe from any
// thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace twp::testing {

// True when a TCP socket can be bound to `port` on every local address now.
inline bool CanBind(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A TCP port that was free a moment ago, and so was the next one (the
// service's file channel listens there). Picked below the system's range of
// ephemeral ports, so that the tests' own outgoing connections never take
// either of them meanwhile.
inline std::uint16_t FreePort() {
  static std::atomic<unsigned> turn{static_cast<unsigned>(getpid()) * 7919u};
  for (;;) {
    const auto port = static_cast<std::uint16_t>(20000 + (turn.fetch_add(2) % 12000));
    if (CanBind(port) && CanBind(static_cast<std::uint16_t>(port + 1))) return port;
  }
}

// True when a TCP connection to 127.0.0.1:`port` is accepted.
inline bool CanConnect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A port taken by the test for its life: a listening TCP socket, or a bound
// UDP socket, on every address, as a server that holds it would.
class HeldPort {
 public:
  explicit HeldPort(int type = SOCK_STREAM) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (type == SOCK_STREAM) listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Text() const { return std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace twp::testing
