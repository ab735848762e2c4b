// A TCP server that serves each connection's commands on a thread of the
// connection's own (the stand-in for the socket kit's TCP server): when input
// arrives on a connection, a thread calls OnConnect (the first time only),
// then OnExecute for each command, as long as commands come; once none has
// come for a moment (a second), the thread ends and the connection waits for
// its next command without one. So a connection that sends nothing costs a
// socket and a few hundred bytes, never a thread or a buffer.
//
// When commands begin with a line (a line time is set), a command is handed
// to a thread only once its line has come whole: until then the line is
// read as it comes on the I/O thread, and a connection that trickles it in
// holds no thread. A handler whose command waits for another line of the
// peer asks for it (TcpConnection::AfterNextLine) and returns; the server
// runs the rest once that line is whole. As for the next command, the
// thread waits a moment for the line, and no thread waits for it after
// that. A handler that makes its peer wait before its next command is read
// (TcpConnection::PauseBeforeNext) gives its thread back at once: the pause
// is a timer on the server's loop. The first line a connection sends is
// read before OnConnect runs: a filter that OnConnect installs must pass
// bytes unchanged until the peer asks for more (the file channel's cipher
// starts in clear).
//
// An exception that leaves either handler ends the connection (it is
// swallowed there); so does the peer closing it, a read or write that waits
// longer than the idle time, a wait for a command longer than the idle time
// (for the first command, the first-command time), and a line that does not
// come whole within the line time.
//
// Bounds: connections in all and per client address (one over them is closed
// at once), and the stream limits handed to every connection. A connection
// whose thread cannot be started is closed and the server serves on. Each
// bound that bites, and each thread that could not be started, is reported
// through the limit report, at most once every 10 s per kind, with the count
// of those left out.
//
// Bound to IPv4 on every local address. Connection threads start as the
// service identity. Setters are called before Start; Start and Stop from one
// thread. Stop aborts every connection and waits for its thread. The other
// methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/TcpConnection.h"

namespace twp::platform::net {

class TcpServer {
 public:
  using Handler = std::function<void(TcpConnection&)>;
  using Report = std::function<void(const std::string&)>;

  TcpServer();
  ~TcpServer();  // stops
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Port 0 takes any free port.
  void SetPort(std::uint16_t port);
  // What the port serves, named where it cannot be bound ("the TCP file
  // channel's port"); empty: not named.
  void SetPortName(std::string name);
  // The longest wait for progress within a command, and for the next
  // command; 0: no limit.
  void SetIdleTimeout(std::chrono::milliseconds limit);
  // The longest wait for a new connection's first command (when shorter
  // than the idle time), counted from its connect; 0: the idle time.
  void SetFirstCommandTimeout(std::chrono::milliseconds limit);
  // Commands begin with a line, which is due whole within `limit` of its
  // first byte (the first command also within the first-command time); a
  // line a handler asks for (AfterNextLine) is due whole within `limit` of
  // the asking. 0 (the default): a command is handed to a thread at its
  // first byte, and a line asked for is due within the idle time.
  void SetLineTimeout(std::chrono::milliseconds limit);
  // Connections open at once, in all and per client address; 0: no bound.
  void SetConnectionLimits(std::size_t total, std::size_t per_address);
  // The memory budget and minimum rate of every connection's streams.
  void SetStreamLimits(StreamLimits limits);
  // Where bounds that bit and threads that could not be started are told.
  void SetLimitReport(Report report);
  void SetHandlers(Handler on_connect, Handler on_execute);

  // Binds and starts accepting. Raises rtl::Exception "Could not bind socket.
  // Port <port> (<port name>): <reason>" when the port cannot be bound, and
  // when the server's thread cannot be started. Nothing when already active.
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
