// The filter hook of a TCP connection (the stand-in for the socket kit's
// connection intercept): it sees every buffer the connection writes just
// before it goes to the socket, and every byte read just after it came from
// the socket, and may change them in place (keeping their length).
//
// A filter whose work on a stream's bytes depends only on where they lie in
// the stream may hand out a StreamFilter for it, so that the connection can
// filter a long stream on several threads, out of order, beside the socket
// and file work.
//
// Thread-safety: a filter belongs to one connection and is called only on the
// thread that does that connection's I/O. A StreamFilter's Apply may run on
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace twp::platform::net {

// What Send (or Receive) would do to the bytes of one stream, as a function
// of their offset from the stream's start.
class StreamFilter {
 public:
  virtual ~StreamFilter() = default;
  // Changes in place the `size` bytes that lie at `offset` in the stream.
  virtual void Apply(std::int64_t offset, std::uint8_t* data, std::size_t size) const = 0;
};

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

  // The next `count` bytes sent (received) are one stream, written (read) in
  // pieces of `piece` bytes counted from its start, each piece one buffer
  // (one unit). The answer filters them exactly as Send (Receive) would piece
  // by piece; the filter is left as if it had seen them all. Null (the
  // default): the connection calls Send (Receive) for each piece in order.
  virtual std::unique_ptr<StreamFilter> SendStream(std::int64_t /*count*/, std::size_t /*piece*/) {
    return nullptr;
  }
  virtual std::unique_ptr<StreamFilter> ReceiveStream(std::int64_t /*count*/, std::size_t /*piece*/) {
    return nullptr;
  }
};

}  // namespace twp::platform::net
