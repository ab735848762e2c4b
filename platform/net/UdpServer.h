// A UDP listener that hands each datagram to a handler on its own thread (the
// stand-in for the socket kit's UDP server).
//
// Bound to IPv4 on every local address with broadcast reception on. The
// handler runs on the listener thread, one datagram at a time, and may answer
// through the reply function it is given (sent from the receiving socket, so
// the answer comes from the listening port). Start/Stop are not thread-safe
// against each other; Stop waits for a running handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace twp::platform::net {

struct UdpPeer {
  std::string address;  // dotted IPv4 text
  std::uint16_t port = 0;
};

class UdpServer {
 public:
  using Reply = std::function<void(std::string_view bytes)>;
  using Handler = std::function<void(std::string_view datagram, const UdpPeer& peer, const Reply& reply)>;

  UdpServer(std::uint16_t port, Handler handler);
  ~UdpServer();  // stops
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Binds and starts the listener thread. Throws twp::platform::rtl::Exception
  // (with the system's text) when the port cannot be bound, or when the
  // system refuses the thread (the port is then given back).
  void Start();
  // Stops receiving and joins the listener thread. Idempotent.
  void Stop();
  bool Active() const;
  // The bound port (useful when 0 was asked for).
  std::uint16_t LocalPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace twp::platform::net
