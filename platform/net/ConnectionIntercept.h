// The filter hook of a TCP connection (the stand-in for the socket kit's
// connection intercept): it sees every buffer the connection writes just
// before it goes to the socket, and every byte read just after it came from
// the socket, and may change them in place (keeping their length).
//
// Thread-safety: a filter belongs to one connection and is called only on the
// thread that does that connection's I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace twp::platform::net {

class ConnectionIntercept {
 public:
  virtual ~ConnectionIntercept() = default;

  // One buffer about to be written: a line with its CR LF, an 8-byte
  // integer, or one piece of a stream.
  virtual void Send(std::uint8_t* data, std::size_t size) = 0;

  // Bytes just read. The connection hands them over in the units the peer
  // wrote them (a line up to its LF, an 8-byte integer, a piece of a stream):
  // `continues` is false for the first bytes of a unit and true for further
  // bytes of the same unit that arrived in a later read.
  virtual void Receive(std::uint8_t* data, std::size_t size, bool continues) = 0;
};

}  // namespace twp::platform::net
