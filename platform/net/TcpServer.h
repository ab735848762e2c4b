// A TCP server that serves each connection on a thread of its own (the
// stand-in for the socket kit's TCP server): when a connection opens it calls
// OnConnect once, then OnExecute again and again on the connection's thread
// for as long as the connection stays open. An exception that leaves either
// handler ends the connection (it is swallowed there); so does the peer
// closing it, and a read or write that waits longer than the idle time.
//
// Bound to IPv4 on every local address. Connection threads start as the
// service identity. Start/Stop are called from one thread; Stop aborts every
// connection and waits for its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/net/TcpConnection.h"

namespace twp::platform::net {

class TcpServer {
 public:
  using Handler = std::function<void(TcpConnection&)>;

  TcpServer();
  ~TcpServer();  // stops
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Set before Start. Port 0 takes any free port.
  void SetPort(std::uint16_t port);
  void SetIdleTimeout(std::chrono::milliseconds limit);
  void SetHandlers(Handler on_connect, Handler on_execute);

  // Binds and starts accepting. Raises rtl::Exception "Could not bind socket.
  // ..." when the port cannot be bound. Nothing when already active.
  void Start();
  // Stops accepting, aborts every connection and joins its thread. Idempotent.
  void Stop();
  bool Active() const;
  // The bound port while active, else 0.
  std::uint16_t LocalPort() const;
  // Connections open now.
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace twp::platform::net
