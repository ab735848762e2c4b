// One TCP connection with the line and stream I/O of the socket kit: 7-bit
// text lines ended by CR LF, 64-bit integers as 8 bytes big-endian, streams
// moved in pieces of at most 32768 bytes, an optional filter
// (ConnectionIntercept) between the I/O and the socket, and an idle time-out.
//
// Reads are buffered. Bytes are handed to the filter only when they are taken
// out of the buffer, in the units the peer wrote: a line up to its LF, an
// 8-byte integer, a stream piece of 32768 bytes counted from the stream's
// start. So bytes that arrived before a filter changed its state are read
// under the state in force when they are consumed.
//
// Buffers cost memory only while they are used: the line buffer from the
// first line read until ReleaseBuffers, a stream's buffers from the start of
// its transfer (ReserveStream) to its end. A stream's buffers are charged to
// the memory budget its StreamLimits name; while they wait for the stream to
// begin, the peer's reply is due within their reply time, and once it has
// begun the stream must keep up their minimum rate.
//
// A line may be read ahead without waiting (ReadLnAhead), a piece at a time
// as it comes, so that a server can wait for a whole line without a thread;
// ReadLn then answers it.
//
// Failures raise (all of them EConnectionEnded): EConnClosed when the peer closed or the connection was
// aborted, ELineTooLong for a line over 16384 characters, ETimeout when the
// idle time passed with no progress or a reply that a stream's buffers wait
// for did not come in time, ETooSlow when a stream fell below its minimum
// rate, rtl::Exception for other socket errors.
// After any of them the connection is unusable. ENoStreamMemory (not one of
// them) refuses a stream before any of its bytes moved.
//
// Thread-safety: one thread does the I/O; Abort() may be called from any
// thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/ConnectionIntercept.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace twp::platform::net {

// The connection cannot serve on: the peer is gone, the line it sent broke
// the protocol's limit, or it kept silent too long.
class EConnectionEnded : public rtl::Exception {
 public:
  using Exception::Exception;
};

class EConnClosed : public EConnectionEnded {
 public:
  EConnClosed() : EConnectionEnded("Connection Closed Gracefully.") {}
  const char* ClassName() const noexcept override { return "EIdConnClosedGracefully"; }
};

class ELineTooLong : public EConnectionEnded {
 public:
  ELineTooLong() : EConnectionEnded("Max line length exceeded.") {}
  const char* ClassName() const noexcept override { return "EIdReadLnMaxLineLengthExceeded"; }
};

class ETimeout : public EConnectionEnded {
 public:
  ETimeout() : EConnectionEnded("Read timed out.") {}
  const char* ClassName() const noexcept override { return "EIdReadTimeout"; }
};

// A stream moved fewer bytes a second than its minimum rate.
class ETooSlow : public EConnectionEnded {
 public:
  explicit ETooSlow(std::uint32_t min_rate)
      : EConnectionEnded("The transfer moved too slowly (the minimum is " + std::to_string(min_rate) +
                         " bytes a second)."),
        min_rate_(min_rate) {}
  const char* ClassName() const noexcept override { return "ETooSlow"; }
  std::uint32_t MinRate() const { return min_rate_; }

 private:
  std::uint32_t min_rate_;
};

// The memory budget had no room for a stream's buffers: the stream is refused
// before any of its bytes moved, and the connection can serve on.
class ENoStreamMemory : public rtl::Exception {
 public:
  ENoStreamMemory() : Exception("The service has no memory free for the transfer now; try again later.") {}
  const char* ClassName() const noexcept override { return "ENoStreamMemory"; }
};

// What a connection's streams may take and must keep up.
struct StreamLimits {
  // Takes `bytes` of a memory budget before a stream's buffers are allocated
  // (it may wait a little for room); false refuses the stream. Null: no budget.
  std::function<bool(std::uint64_t bytes)> acquire;
  // Gives back bytes that `acquire` took.
  std::function<void(std::uint64_t bytes)> release;
  // A stream must move this many bytes a second on average, counted from its
  // start, once `grace` has passed; 0: no minimum.
  std::uint32_t min_rate = 0;
  std::chrono::milliseconds grace{0};
  // While a stream's buffers are taken and the stream has not begun (they
  // wait for the peer's go-ahead), every wait for the peer ends this long
  // after they were taken, however the peer trickles; 0: only the idle time.
  std::chrono::milliseconds reply_time{0};
  // Told the system's reason when a stream's helper thread could not be
  // started (the stream then goes on without helper threads); may be null.
  std::function<void(const std::string& reason)> helper_refused;
};

class TcpConnection {
 public:
  static constexpr std::size_t kMaxLineLength = 16384;
  static constexpr std::size_t kPieceSize = 32768;
  // Stream bytes moved per socket and stream call: whole pieces, many at a
  // time, so that a stream costs few system calls and wake-ups.
  static constexpr std::size_t kBatchSize = 16 * kPieceSize;
  // The most that Close() reads and drops, and for how long, before it
  // resets the connection anyway.
  static constexpr std::size_t kMaxDrain = 64u << 20;
  static constexpr std::chrono::seconds kDrainTime{5};

  // Takes over the connected socket `fd` (closed by the destructor).
  // `peer_addr`: the peer's address as text.
  TcpConnection(int fd, std::string peer_addr);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Connects to `host`:`port` (a numeric address or a name). Raises
  // rtl::Exception when it cannot.
  static std::unique_ptr<TcpConnection> Connect(const std::string& host, std::uint16_t port);

  const std::string& PeerAddr() const { return peer_addr_; }

  // No read or write may wait longer than this for progress; 0: no limit.
  void SetIdleTimeout(std::chrono::milliseconds limit) { idle_timeout_ = limit; }
  // The budget and the minimum rate of every stream from now on.
  void SetStreamLimits(StreamLimits limits) { limits_ = std::move(limits); }
  // The socket's descriptor, for waiting on it elsewhere; the connection keeps it.
  int Handle() const { return fd_; }

  // Installs the filter (replacing one installed before); null removes it.
  void SetIntercept(std::unique_ptr<ConnectionIntercept> intercept) { intercept_ = std::move(intercept); }
  ConnectionIntercept* Intercept() const { return intercept_.get(); }

  // A line without its end (LF, and a CR before it); a byte above 127 reads
  // as "?". Raises ELineTooLong when more than 16384 characters come first.
  // `continues`: the line is the rest of the unit whose first bytes the last
  // read took (a peer that answered a line where an integer was expected).
  // A line read ahead in part is read on.
  std::string ReadLn(bool continues = false);
  // Reads the next line ahead, as far as the socket holds it now, without
  // waiting. True once the line is whole (ReadLn then answers it at once).
  // Raises as ReadLn does, and EConnClosed when the peer has closed.
  bool ReadLnAhead();
  // When the first byte of a line still incomplete came; nullopt when no
  // line is read in part.
  std::optional<std::chrono::steady_clock::time_point> LineBegun() const;
  // Writes `line` (UTF-8) and CR LF as one buffer, as 7-bit text: each
  // character above 127 goes as one "?", a character counted as the peer's
  // strings count it, in UTF-16 code units (one outside the BMP is two).
  void WriteLn(std::string_view line);

  // A signed 64-bit integer from / as 8 bytes, big-endian.
  std::int64_t ReadInt64();
  void WriteInt64(std::int64_t value);

  // Takes the buffers for a stream of `count` bytes now, charged to the
  // budget of the stream limits, so that a refusal (ENoStreamMemory) comes
  // before the peer is told the transfer goes ahead. ReadStream and
  // WriteStream take them themselves when not taken before, and free them
  // when the stream ends.
  void ReserveStream(std::int64_t count);

  // Reads `count` bytes into `sink` (WriteBuffer semantics); the filter gets
  // them in pieces of 32768 bytes counted from the stream's start. A long
  // stream is written to `sink` by a helper thread (under the calling
  // thread's file-system identity) while the socket is read, and deciphered
  // between the two by a filter thread when the filter offers a StreamFilter.
  void ReadStream(rtl::TStream& sink, std::int64_t count);
  // Writes `count` bytes of `source` from its position, each piece of at most
  // 32768 bytes one buffer for the filter. Raises EReadError when the source
  // ends early. `sent` (when given) counts the bytes handed to the socket. A
  // long stream is read from `source` by a helper thread and enciphered by
  // a filter thread (as above).
  void WriteStream(rtl::TStream& source, std::int64_t count, std::int64_t* sent = nullptr);

  // Waits up to `limit` for input (or the peer's end); true when it came,
  // or when bytes read before are still to be taken.
  bool AwaitInput(std::chrono::milliseconds limit);

  // For a handler under TcpServer whose command waits for another line of
  // the peer: the server runs `next` on the connection, in place of its next
  // command, once that line has come whole (within the server's line time);
  // no thread waits for the line beyond a moment. The handler calls it last,
  // then returns.
  void AfterNextLine(std::function<void(TcpConnection&)> next) { after_line_ = std::move(next); }
  // The step AfterNextLine asked for, once; null when none.
  std::function<void(TcpConnection&)> TakeAfterNextLine();
  // For a handler under TcpServer: the connection's next command (or the
  // line its AfterNextLine step waits for) is read no sooner than `pause`
  // from now. The server waits the pause out on its loop: no thread waits
  // through it, nor for the next command after it beyond a moment. The
  // handler calls it last, then returns.
  void PauseBeforeNext(std::chrono::milliseconds pause) { pause_end_ = std::chrono::steady_clock::now() + pause; }
  // When the pause PauseBeforeNext asked for ends, once; nullopt when none.
  std::optional<std::chrono::steady_clock::time_point> TakePause() { return std::exchange(pause_end_, std::nullopt); }
  // Frees the line buffer when it holds nothing, and any stream buffers
  // still taken: a connection between commands holds no buffers. The socket
  // then counts as readable from its first byte on.
  void ReleaseBuffers();

  // Ends the connection after what was written: nothing more is sent, and
  // what the peer still sends is read and dropped until it closes its side,
  // sends nothing for a moment, or kMaxDrain bytes or kDrainTime have gone,
  // so that it reads the last answer instead of a reset. Later I/O on this
  // side raises EConnClosed.
  void Close();
  // Ends the connection in both directions at once; the peer sees it closed.
  // Safe from any thread; later I/O on this side raises EConnClosed.
  void Abort();
  bool Aborted() const { return aborted_.load(std::memory_order_relaxed); }

 private:
  std::size_t Buffered() const { return in_end_ - in_pos_; }
  // Reads whatever the socket has (at least one byte) into the buffer.
  void Fill();
  // Moves buffered bytes into the line being read, up to its LF; true once
  // it is whole. `continues` as for ReadLn.
  bool TakeLineBytes(bool continues);
  // Reads exactly `size` bytes as one unit of the peer.
  void ReadUnit(std::uint8_t* out, std::size_t size);
  // recv into `out`, waiting as the idle time allows; answers the bytes read.
  // `due`: how many of the `size` bytes the peer surely sends next (a
  // stream's rest), so that a wait may sleep until they are all there.
  std::size_t RecvSome(std::uint8_t* out, std::size_t size, std::size_t due = 1);
  void SendAll(const std::uint8_t* data, std::size_t size);
  // Up to `want` bytes into `out` (one socket read at most), unfiltered.
  void ReadRaw(std::uint8_t* out, std::size_t want, std::size_t& got);
  // Up to `want` stream bytes into `out` (one socket read at most), handed to
  // the filter; `done`: the stream's bytes before them.
  void ReadChunk(std::uint8_t* out, std::size_t want, std::int64_t done, std::size_t& got);
  // Enciphers `data` piece by piece and sends it.
  void SendChunk(std::uint8_t* data, std::size_t size, std::int64_t* sent);
  // How a wait on the socket ended.
  enum class Woken { kReady, kIdle, kTooSlow };
  // Waits for `events` on the socket within the idle time and, inside a
  // stream, the minimum rate's deadline.
  Woken Poll(short events);
  // Waits for `events` on the socket; raises ETimeout or ETooSlow when the
  // wait runs out.
  void Wait(short events);
  [[noreturn]] void RaiseWaitOver(Woken why) const;
  // Frees a stream's buffers and gives their charge back.
  void ReleaseStream();
  // The stream moves bytes without helper threads, each buffer filtered by
  // `filter` when given, else by the intercept piece by piece.
  void ReadStreamInline(rtl::TStream& sink, std::int64_t count, const StreamFilter* filter);
  void WriteStreamInline(rtl::TStream& source, std::int64_t count, const StreamFilter* filter, std::int64_t* sent);
  // The stream moves with helper threads; false when they could not be
  // started (then nothing has moved).
  bool ReadStreamPiped(rtl::TStream& sink, std::int64_t count, const StreamFilter* filter);
  bool WriteStreamPiped(rtl::TStream& source, std::int64_t count, const StreamFilter* filter, std::int64_t* sent);
  // How many bytes the socket must hold before a wait for input ends.
  void SetRecvLowWater(std::size_t bytes);

  // The clock of the stream in progress, for its minimum rate.
  struct StreamClock {
    bool running = false;
    std::chrono::steady_clock::time_point start;
    std::uint64_t moved = 0;  // bytes through the socket since start
  };
  friend class StreamScope;

  int fd_;
  std::string peer_addr_;
  std::chrono::milliseconds idle_timeout_{0};
  StreamLimits limits_;
  std::unique_ptr<ConnectionIntercept> intercept_;
  std::atomic<bool> aborted_{false};
  // Raw bytes as read, not yet filtered, kLineBuffer bytes; null until a
  // line is read and again after ReleaseBuffers.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::size_t recv_low_water_ = 1;  // the socket's SO_RCVLOWAT
  // The line being read: its characters so far, 7-bit, with its CR and LF
  // once whole; `line_begun_`: when its first byte came.
  std::string line_;
  bool line_whole_ = false;
  std::chrono::steady_clock::time_point line_begun_;
  std::function<void(TcpConnection&)> after_line_;  // see AfterNextLine
  std::optional<std::chrono::steady_clock::time_point> pause_end_;  // see PauseBeforeNext
  // The buffers of the stream being moved or about to be: null outside a
  // transfer; `stream_charge_` bytes of them are taken from the budget.
  std::unique_ptr<std::uint8_t[]> stream_;
  std::size_t stream_size_ = 0;
  std::uint64_t stream_charge_ = 0;
  // Set while the stream's buffers are taken and it has not begun: when the
  // peer's reply is due by (StreamLimits::reply_time).
  std::optional<std::chrono::steady_clock::time_point> reply_due_;
  StreamClock clock_;
};

}  // namespace twp::platform::net
